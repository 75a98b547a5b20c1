// SPDX-License-Identifier: Apache-2.0
// What the host knows about a target: its symbols and types, and its
// memory. The DEBUGGER_API callbacks (host_session.h) are served from a
// Target; the task window the plug-in fills belongs to the session.
#ifndef VELTO_HOST_TARGET_H
#define VELTO_HOST_TARGET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "host/memory_source.h"

namespace velto {

// Address (globals) or offset (members), and size in bytes.
struct Extent {
    uint32_t value = 0;
    uint32_t size = 0;
    bool operator==(const Extent&) const = default;
};

class SymbolSource {
  public:
    virtual ~SymbolSource() = default;
    // A global variable or function by name.
    virtual std::optional<Extent> Global(std::string_view name) const = 0;
    // A member of a type named by a typedef or a structure tag.
    virtual std::optional<Extent> Member(std::string_view type, std::string_view member) const = 0;
    // The size of a type named by a typedef, a structure tag or a base type.
    virtual std::optional<uint32_t> TypeSize(std::string_view type) const = 0;
};

class Target {
  public:
    virtual ~Target() = default;
    virtual const SymbolSource& Symbols() const = 0;
    virtual MemorySource& Memory() = 0;
};

// A target assembled from a symbol source it owns and a memory source it
// owns or shares (with a server of the same dump).
class BasicTarget final : public Target {
  public:
    BasicTarget(std::unique_ptr<SymbolSource> symbols, std::shared_ptr<MemorySource> memory)
        : symbols_(std::move(symbols)), memory_(std::move(memory)) {}

    const SymbolSource& Symbols() const override { return *symbols_; }
    MemorySource& Memory() override { return *memory_; }

  private:
    std::unique_ptr<SymbolSource> symbols_;
    std::shared_ptr<MemorySource> memory_;
};

// A target over a symbol source and a memory source that others own and
// that outlive it.
class TargetRef final : public Target {
  public:
    TargetRef(const SymbolSource& symbols, MemorySource& memory)
        : symbols_(symbols), memory_(memory) {}

    const SymbolSource& Symbols() const override { return symbols_; }
    MemorySource& Memory() override { return memory_; }

  private:
    const SymbolSource& symbols_;
    MemorySource& memory_;
};

}  // namespace velto

#endif
