// Target memory whose read-only part (code, constants and names in flash)
// comes from the program file instead of the target, once the target is
// known to hold that program: gdb's prologue analysis and the kernel
// awareness then read flash without a round trip to the probe.
//
// Trust is the caller's decision, on evidence: the check of the target's
// read-only contents against the program (TaskCheck::CheckContents). Until
// then, and whenever it is off, every read goes to the target. A target
// flashed with another build than the program must not be trusted: what it
// runs would be shown as the program's.
#ifndef VELTO_HOST_READONLY_MEMORY_H
#define VELTO_HOST_READONLY_MEMORY_H

#include <cstdint>
#include <span>
#include <vector>

#include "host/elf_file.h"
#include "host/memory.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto {

// The file contents of the program's loadable segments without the write
// flag: what the target's flash holds when it runs this program.
Result<std::vector<Region>> ReadOnlyContents(const ElfFile& elf);

class ReadOnlyFromProgram final : public MemorySource {
  public:
    // target must outlive this.
    ReadOnlyFromProgram(MemorySource& target, std::vector<Region> readOnly);

    void Trust(bool on) { trusted_ = on && !regions_.empty(); }
    bool trusted() const { return trusted_; }
    // True when a read of [address, address + size) is answered from the
    // program: trusted, and wholly inside one read-only segment.
    bool Serves(uint32_t address, std::size_t size) const;

    // From the program where Serves says so, else from the target.
    Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override;

  private:
    const Region* Find(uint32_t address, std::size_t size) const;

    MemorySource& target_;
    std::vector<Region> regions_;  // sorted by address, disjoint
    bool trusted_ = false;
};

}  // namespace velto

#endif
