// What the host knows about a target: its symbols and types, its memory and
// the task window that the plug-in fills. The DEBUGGER_API callbacks
// (host_session.h) are served from a Target.
#ifndef VELTO_HOST_TARGET_H
#define VELTO_HOST_TARGET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "host/task_window.h"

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

class MemorySource {
  public:
    virtual ~MemorySource() = default;
    // Copies the readable prefix of [address, address + out.size()) into
    // out and returns its length: 0 when the first byte is not readable.
    // Never invents bytes for addresses it does not know.
    virtual size_t Read(uint32_t address, std::span<uint8_t> out) = 0;
};

class Target {
  public:
    virtual ~Target() = default;
    virtual const SymbolSource& Symbols() const = 0;
    virtual MemorySource& Memory() = 0;
    virtual TaskWindow& Window() = 0;
};

// A target assembled from a symbol source and a memory source, with its own
// task window.
class BasicTarget final : public Target {
  public:
    BasicTarget(std::unique_ptr<SymbolSource> symbols, std::unique_ptr<MemorySource> memory)
        : symbols_(std::move(symbols)), memory_(std::move(memory)) {}

    const SymbolSource& Symbols() const override { return *symbols_; }
    MemorySource& Memory() override { return *memory_; }
    TaskWindow& Window() override { return window_; }

  private:
    std::unique_ptr<SymbolSource> symbols_;
    std::unique_ptr<MemorySource> memory_;
    TaskWindow window_;
};

}  // namespace velto

#endif
