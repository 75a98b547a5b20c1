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
// runs would be shown as the program's. A few sampled bytes cannot rule
// that out, so TrustVerified checks before serving: each segment whole by
// the server's checksum where it has one (qCRC), else each block the first
// time it is read, against the target's own bytes; a segment found to
// differ is read from the target from then on, and said once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"

namespace velto::gdb {

class ReadOnlyOverlay final : public MemorySource {
  public:
    // readOnly: the program's read-only contents (ReadOnlySegments); where
    // two overlap, the later is left out. target must outlive this.
    ReadOnlyOverlay(MemorySource& target, std::vector<Region> readOnly);

    // Trusted without a check of its own (the caller verified the whole).
    void Trust(bool on);
    // The CRC-32 of the target's [address, address + length) as gdb's
    // qCRC computes it; none when the server cannot tell.
    using TargetCrc = std::function<std::optional<uint32_t>(uint32_t address, uint32_t length)>;
    // Trusted, each segment once verified: by crc when it answers, else
    // block by block as reads come.
    void TrustVerified(const TargetCrc& crc);
    // What the checks found since the last call: a line for each segment
    // that differs from the program, and how each was verified.
    std::vector<std::string> TakeFindings() { return std::exchange(findings_, {}); }
    bool trusted() const { return trusted_; }
    bool empty() const { return segments_.empty(); }
    // True when a read of [address, address + size) may be answered from
    // the program: trusted, wholly inside one read-only segment that is not
    // known to differ (a segment checked by blocks reads the target once
    // for each block first).
    bool Serves(uint32_t address, std::size_t size) const;

    // From the program where Serves says so, else from the target.
    Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override;
    // Passes on the ranges it would not serve.
    Status WillRead(std::span<const ByteRange> ranges) override;

    // Bytes compared at once where no checksum is had.
    static constexpr uint32_t kBlock = 256;

  private:
    enum class State { kVerified, kByBlock, kDiffers };
    struct Segment {
        Region region;
        State state = State::kVerified;
        std::vector<bool> checked;  // kByBlock: the blocks compared equal
    };
    Segment* Find(uint32_t address, std::size_t size);
    const Segment* Find(uint32_t address, std::size_t size) const;
    // kByBlock: compares the blocks of the read not compared yet; false
    // (the segment differs from then on) at the first that differs.
    Result<bool> CheckBlocks(Segment& segment, uint32_t address, std::size_t size);
    void Differs(Segment& segment, uint32_t at, const char* how);

    MemorySource& target_;
    std::vector<Segment> segments_;  // sorted by address, disjoint
    bool trusted_ = false;
    std::vector<std::string> findings_;
};

// gdb's CRC-32 of qCRC: polynomial 0x04C11DB7, not reflected, starting at
// all ones, no final inversion.
uint32_t GdbCrc32(std::span<const uint8_t> bytes);

}  // namespace velto::gdb
