// SPDX-License-Identifier: Apache-2.0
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
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"

namespace velto::gdb {

class ReadOnlyOverlay final : public MemorySource {
  public:
    // readOnly: the program's read-only contents (ReadOnlySegments); where
    // two overlap, the later is left out. target must outlive this.
    ReadOnlyOverlay(MemorySource& target, std::vector<Region> readOnly);

    void Trust(bool on) { trusted_ = on && !regions_.empty(); }
    bool trusted() const { return trusted_; }
    bool empty() const { return regions_.empty(); }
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

}  // namespace velto::gdb
