// SPDX-License-Identifier: Apache-2.0
// The Velto kernel as a program's debug information lays it out, found the
// way the plug-in's discovery finds it (discovery/layout_tables.h): the task
// type and where each member of a task record lies, the kernel globals, the
// CPU port, the task-switch code and the version word. Everything on the
// host that reads the kernel itself (stack judgement, plausibility checks,
// "monitor velto why", velto top, the proxy's frame fetches, velto trace)
// reads it from here, so that no member or symbol is spelled twice.
#ifndef VELTO_HOST_KERNEL_MODEL_H
#define VELTO_HOST_KERNEL_MODEL_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/layout_tables.h"
#include "host/cpu_port.h"
#include "host/memory_source.h"
#include "host/result.h"
#include "host/target.h"

namespace velto {

// A member of the task record as the plug-in reads it: offset and size in
// bytes, the size cut to what the plug-in reads (4, the state byte 1);
// size 0 when the program lacks it.
struct Field {
    uint32_t offset = 0;
    uint32_t size = 0;
    bool present() const { return size != 0; }
    bool operator==(const Field&) const = default;
};

// The little-endian value of a field in a record's bytes; 0 when the
// field is absent or lies outside the bytes.
uint32_t ReadField(std::span<const uint8_t> record, Field field);

// A kernel symbol the discovery looks up, and what the program says of it.
struct KernelSymbol {
    const char* name;
    std::optional<Extent> extent;  // none when the program lacks it
};

class KernelModel {
  public:
    // Never fails: what the program lacks stays absent (a program without
    // the kernel gives a model with no task list).
    static KernelModel Of(const SymbolSource& symbols);

    // ---------------------------------------------------------- task type
    // OS_TASK_STRUCT where the program gives it a size, else OS_TASK.
    const std::string& TaskTypeName() const { return typeName_; }
    // The type's size; 0 when unknown.
    uint32_t TaskTypeSize() const { return typeSize_; }
    // False when the program has neither type.
    bool HasTaskType() const { return hasType_; }

    // ------------------------------------------------------------ members
    static const char* MemberName(MEMBER_ID id) { return TARGET_MEMBER_TABLE[id].member; }
    // Where the plug-in reads the member; pNext and pStack fall back to
    // the words at offsets 0 and 4, as the plug-in's do.
    Field Member(MEMBER_ID id) const { return members_[id]; }
    // The member as the program declares it (whole size); none when absent.
    std::optional<Extent> Declared(MEMBER_ID id) const { return declared_[id]; }

    // ------------------------------------------------------------ globals
    // Address and size read (at most 4 bytes); size 0 when absent. Taken
    // from OS_Global where the program has it, else from the global's own
    // symbol.
    Extent Global(GLOBAL_ID id) const { return globals_[id]; }
    bool UsesGlobalStruct() const { return useGlobalStruct_; }
    // The global as a user finds it in the program: "OS_Global.pTask" or
    // "OS_pTask".
    std::string GlobalName(GLOBAL_ID id) const;
    // Where the head of the task list lies by the program's symbols alone,
    // also without the debug information that places the member: pTask of
    // OS_Global (OS_Global itself without the member), else OS_pTask; none
    // without either.
    std::optional<uint32_t> TaskListAddress() const { return taskListAddress_; }

    // ---------------------------------------------------- port and version
    // PORT_..., the first probe the program has; PORT_UNKNOWN without one
    // (the plug-in then assumes ARM).
    uint32_t Port() const { return port_; }
    // The probe symbol that told the port; none without one.
    const std::optional<KernelSymbol>& PortProbe() const { return portProbe_; }
    CpuPort Cpu() const { return CpuPortOf(port_); }
    // OS_Version's place; none when the program lacks it.
    std::optional<Extent> Version() const { return version_; }

    // Every kernel symbol the discovery looks up, in its order: the
    // task-switch functions, OS_Switch and OS_Switch_End, OS_Global, the
    // globals' own symbols and OS_Version.
    const std::vector<KernelSymbol>& Symbols() const { return symbols_; }
    // The port probes and the task-switch functions (the port's code), each
    // with what the program says of it.
    const std::vector<KernelSymbol>& PortCode() const { return portCode_; }

    // ---------------------------------------------- reads of target memory
    // Errors are failures of the link; a value that is not there is none.

    // The member of the task record at record, as the plug-in reads it;
    // none when the program lacks it or its bytes cannot be read.
    Result<std::optional<uint32_t>> ReadMember(uint32_t record, MEMBER_ID id,
                                               MemorySource& memory) const;
    // True when every member the plug-in reads of the record can be read whole.
    Result<bool> RecordReadable(uint32_t record, MemorySource& memory) const;
    // The record's link to the next task, bit 0 cleared unless all ones;
    // none when unreadable.
    Result<std::optional<uint32_t>> NextLink(uint32_t record, MemorySource& memory) const;
    // The task's name as the plug-in shows it: the text its Name member
    // points to, up to the first zero byte and at most TASK_NAME_MAX
    // characters; none without a Name member, with a null pointer or when
    // not a byte of it can be read.
    Result<std::optional<std::string>> ReadTaskName(uint32_t record, MemorySource& memory) const;
    // A kernel global's value; none when the program lacks it or it cannot
    // be read.
    Result<std::optional<uint32_t>> ReadGlobal(GLOBAL_ID id, MemorySource& memory) const;

  private:
    std::string typeName_;
    uint32_t typeSize_ = 0;
    bool hasType_ = false;
    std::array<Field, MEMBER_COUNT> members_{};
    std::array<std::optional<Extent>, MEMBER_COUNT> declared_{};
    std::array<Extent, GLOBAL_COUNT> globals_{};
    bool useGlobalStruct_ = false;
    std::optional<uint32_t> taskListAddress_;
    uint32_t port_ = PORT_UNKNOWN;
    std::optional<KernelSymbol> portProbe_;
    std::optional<Extent> version_;
    std::vector<KernelSymbol> symbols_;
    std::vector<KernelSymbol> portCode_;
};

}  // namespace velto

#endif
