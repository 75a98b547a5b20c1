// SPDX-License-Identifier: Apache-2.0
// What a stop reads and from where: the cache over the upstream, with the
// program's read-only contents served in place of the target's once the
// target is known to hold them; at every stop, what the stop before read,
// fetched at once as the read plan cuts it for the link; the link's
// latency and bandwidth measured at connect and then from the traffic.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/gdb/codec.h"
#include "host/proxy/session.h"

namespace velto::proxy {
namespace {

constexpr int kSmallProbes = 3;  // timed 4-byte reads at connect
// A reply that takes longer than this may not reach gdb in its own time.
constexpr double kSlowReply = 1.0;

}  // namespace

void Session::SetUpMemory() {
    cache_ = std::make_unique<gdb::MemoryCache>(*up_);
    LoadMemoryMap();
    readOnly_ = std::make_unique<gdb::ReadOnlyOverlay>(*cache_, options_.readOnly);
    stops_ = std::make_unique<gdb::StopReads>(*up_, *cache_, meter_, memory_);
    MeasureLink();
}

void Session::MeasureLink() {
    if (up_->fd() < 0)
        return;  // an upstream in this process (a crash dump) has no link
    // A few timed reads of the program's code (memory the target surely
    // has, and where reading has no effect): small ones for the latency,
    // one of a whole packet for the bandwidth.
    const ByteRange* code = nullptr;
    for (const Region& r : options_.readOnly) {
        if ((code = ProgramRange(r.address, 4)) != nullptr) {
            break;
        }
    }
    if (code != nullptr && !(options_.linkLatency && options_.linkBandwidth)) {
        bool answered = true;
        for (int i = 0; i < kSmallProbes && answered; ++i)
            answered = bool(stops_->Timed([&] { return up_->ReadPacket(code->address, 4); }));
        // The large one reads the start of the program's RAM, where the
        // kernel's variables usually lie, into the cache: the first walk of
        // the task list begins there.
        const ByteRange* ram = ProgramRam();
        const ByteRange& at = ram != nullptr ? *ram : *code;
        // As far as the program's ranges from there reach within one packet
        // (the next segment often follows a small gap: .data, then .bss).
        const uint64_t limit = uint64_t{at.address} + up_->memoryChunk();
        uint64_t end = at.End();
        for (const ByteRange& r : options_.programRanges) {
            if (r.address >= at.address && r.address < limit)
                end = std::max(end, r.End());
        }
        end = std::min(end, limit);
        const ByteRange big{at.address, static_cast<uint32_t>(end - at.address)};
        if (answered)
            (void)stops_->Timed([&] { return cache_->Prefetch(std::span(&big, 1), 1); });
    }
    Log("link to the GDB server: " + meter_.Describe());
    NoteSlowLink();
}

const ByteRange* Session::ProgramRam() const {
    for (const ByteRange& r : options_.programRanges) {
        const bool readOnly = std::any_of(
            options_.readOnly.begin(), options_.readOnly.end(),
            [&](const Region& code) { return code.address < r.End() && r.address < code.End(); });
        if (!readOnly && r.size >= 4)
            return &r;
    }
    return nullptr;
}

void Session::NoteSlowLink() {
    if (slowLinkNoted_)
        return;
    const gdb::LinkModel link = meter_.Model();
    const double seconds = link.Seconds(1, gdb::LinkModel::WireBytes(up_->memoryChunk(), 1));
    if (!(seconds > kSlowReply))
        return;
    slowLinkNoted_ = true;
    // One packet of gdb's may take several upstream requests (a walk of the
    // task list, the saved frames): room for many.
    const long wait = std::max(10L, static_cast<long>(std::ceil(seconds * 15 / 10)) * 10);
    char text[256];
    std::snprintf(text, sizeof text,
                  "velto gdbserver: the link to the GDB server is slow (%s): a reply of a whole "
                  "packet takes about %.1f s, and gdb gives up after 2 s by default; type\n"
                  "  set remotetimeout %ld\n"
                  "in gdb (or put it in .gdbinit) if it reports time-outs\n",
                  link.Describe().c_str(), seconds, wait);
    notes_ += text;
    Log("the link is slow for gdb's own time-out: gdb is told to type 'set remotetimeout " +
        std::to_string(wait) + "'");
}

void Session::AtStop() {
    // gdb asks the CPU's registers right after every stop: they come with
    // the batch, in its round trip.
    std::vector<std::string> cpu;
    const std::string g = "g";
    const bool withRegisters = !options_.cpuRegistersUnknown;
    auto batch = withRegisters ? stops_->AtStop(std::span(&g, 1), &cpu) : stops_->AtStop();
    if (!batch) {
        Log("cannot read ahead at the stop: " + batch.error().message);
        return;
    }
    if (cpu.size() == 1 && !cpu[0].empty() && cpu[0].size() % 2 == 0 &&
        !gdb::ErrorReplyCode(cpu[0])) {
        up_->KeepRegisters(cpu[0]);
        cpuRegisters_ = std::make_pair(up_->generation(), std::move(cpu[0]));
    }
    NoteSlowLink();  // the traffic measures the link too
    if (options_.trace && !batch->rounds.empty()) {
        Log("stop: read at once what the last stop read: " + batch->Describe() + "; link " +
            meter_.Model().Describe());
    }
}

void Session::TrustReadOnly() {
    if (readOnly_->trusted() || readOnly_->empty() || !provider_ ||
        provider_->ReadOnlyMatches() != true) {
        return;
    }
    // The samples matched; each segment is verified before it is served:
    // whole by the server's checksum where it has one, else block by block
    // as gdb first reads there.
    readOnly_->TrustVerified([this](uint32_t address, uint32_t length) -> std::optional<uint32_t> {
        auto reply = up_->Transact("qCRC:" + gdb::HexU32(address) + "," + gdb::HexU32(length));
        if (!reply || reply->size() < 2 || (*reply)[0] != 'C')
            return std::nullopt;
        return gdb::ParseHexU32(std::string_view(*reply).substr(1));
    });
    Log("the target holds the program's read-only contents: code and constants are read from "
        "the program file once verified (--no-trust-readonly reads them from the target)");
    TakeReadOnlyFindings();
}

void Session::TakeReadOnlyFindings() {
    for (const std::string& finding : readOnly_->TakeFindings()) {
        Log(finding);
        if (finding.starts_with("warning: "))
            notes_ += "velto gdbserver: " + finding + "\n";
    }
}

}  // namespace velto::proxy
