// SPDX-License-Identifier: Apache-2.0
#include "host/dump/dump_stub.h"

#include <fmt/format.h>

#include <array>

#include "host/gdb/arm_registers.h"
#include "host/gdb/codec.h"
#include "host/gdb/packets.h"
#include "host/text.h"

namespace velto::dump {
namespace {

// Answers GDB remote protocol requests from a Dump held in memory, with no running target behind
// it. DumpServer::Send passes each payload to DumpReplies::Reply, which picks a handler by the
// packet's first characters; the replies queue in pending_ until Receive takes them one at a time.
// ReadInPlace skips the text form and shares ReadBytes with the 'm' request. Register numbers, the
// 'g' block and the target description all rest on the register set that SetOf picks, so a change
// there reaches all three. After Close, sending and receiving fail with kClosed.
constexpr uint32_t kPacketSize = 0x1000;  // what the stub offers, as QEMU does
// Memory travels as two hex digits a byte, so a reply of 0x1000 characters has room for 2048
// bytes.
constexpr uint32_t kMaxRead = kPacketSize / 2;
constexpr uint8_t kNotInDump = 0x14;  // the error code of a read outside the dump
// The leading "E." marks an error reply that carries text. Refuse cuts these two characters off
// for the log, so a refusal text has to start with them.
constexpr std::string_view kCannotRun = "E.a crash dump cannot run or step";
constexpr std::string_view kNoBreakpoints = "E.a crash dump takes no breakpoints or watchpoints";
constexpr std::string_view kNoWrites = "E.a crash dump cannot be written";
constexpr std::string_view kNoMonitor =
    "this GDB server serves a crash dump and has no monitor commands of its own; "
    "see 'monitor velto help'\n";

// A port outside the M profile gets kArm whatever stackPointers says.
gdb::ArmSet SetOf(const CpuPort& port, bool stackPointers) {
    if (!port.mProfile)
        return gdb::ArmSet::kArm;
    if (stackPointers)
        return port.fpu ? gdb::ArmSet::kMProfileFpuStacks : gdb::ArmSet::kMProfileStacks;
    return port.fpu ? gdb::ArmSet::kMProfileFpu : gdb::ArmSet::kMProfile;
}

// Register regnum of the dump's description.
std::optional<gdb::ArmRegister> RegisterAt(const Dump& dump, uint32_t regnum) {
    for (const gdb::ArmRegister& r : gdb::ArmRegisters(SetOf(dump.port, dump.stackPointers))) {
        if (r.regnum == regnum)
            return r;
    }
    return std::nullopt;
}

}  // namespace

std::string TargetXml(const CpuPort& port, bool stackPointers) {
    return gdb::ArmTargetXml(SetOf(port, stackPointers));
}

// Without registers in the dump each word stays an empty optional, so a missing value is not
// mistaken for zero. A 64-bit name must be one letter and a decimal number, since the parsed
// result is used unchecked.
std::string DumpReplies::RegisterHex(std::string_view name, uint32_t bits) const {
    const CpuRegisters* regs = dump_->registers ? &*dump_->registers : nullptr;
    auto word = [&](std::string_view n) -> std::optional<uint32_t> {
        if (regs == nullptr) {
            return std::nullopt;
        }
        return n == "xpsr" || n == "cpsr" ? regs->Psr() : regs->Find(n);
    };
    if (bits == 64) {
        // A double register is put together from two single ones, the lower-numbered first: d3
        // gives s6 and s7.
        const uint32_t d = *ParseInteger<uint32_t>(name.substr(1));
        const std::array halves = {word(fmt::format("s{}", d * 2)),
                                   word(fmt::format("s{}", d * 2 + 1))};
        return gdb::WordsHex(halves);
    }
    const std::array value = {word(name)};
    return gdb::WordsHex(value);
}

std::string DumpReplies::ReadRegisters() const {
    // 'g': the core registers (the status register last), as QEMU gives them.
    std::string hex;
    // The stack pointers are left out even when the dump holds them; 'p' still reaches them by
    // number.
    for (const gdb::ArmRegister& r : gdb::ArmRegisters(SetOf(dump_->port, false))) {
        if (r.feature == gdb::ArmFeature::kCore)
            hex += RegisterHex(r.name, r.bitsize);
    }
    return hex;
}

std::string DumpReplies::ReadRegister(std::string_view args) const {
    // The number is hexadecimal: "p19" asks for register 25, the status register. A number outside
    // the description gives E01, but a described register without a value does not.
    const auto regnum = gdb::ParseHexU32(args);
    const auto reg = regnum ? RegisterAt(*dump_, *regnum) : std::nullopt;
    if (!reg) {
        return "E01";
    }
    return RegisterHex(reg->name, reg->bitsize);
}

gdb::InPlaceRead DumpReplies::ReadBytes(uint32_t address, std::size_t length) {
    // A longer request is cut, not refused: asking for 4096 bytes yields at most 2048, and the
    // caller has to ask again for the rest.
    std::vector<uint8_t> bytes(std::min<std::size_t>(length, kMaxRead));
    if (bytes.empty()) {
        return {};
    }
    auto read = dump_->memory->Read(address, bytes);
    if (!read || *read == 0) {
        NoteMissingFpContext(address, bytes.size());
        return {{}, kNotInDump};  // never invented
    }
    // A read that gets only part of the range keeps those bytes and counts as a success; only a
    // read that gets nothing is an error.
    bytes.resize(*read);
    return {std::move(bytes), 0};
}

std::string DumpReplies::ReadMemory(std::string_view args) {
    const auto range = gdb::ParseAddressLength(args);
    if (!range) {
        return "E01";
    }
    auto read = ReadBytes(range->first, range->second);
    if (read.errorCode != 0) {
        return fmt::format("E{:02x}", read.errorCode);
    }
    return HexBytes(std::span<const uint8_t>(read.bytes));
}

// "qXfer:features:read:ANNEX:OFFSET,LENGTH"
std::string DumpReplies::Features(std::string_view args) const {
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos) {
        return "E00";
    }
    if (args.substr(0, colon) != "target.xml") {
        return "E00";
    }
    const auto range = gdb::ParseAddressLength(args.substr(colon + 1));
    if (!range) {
        return "E00";
    }
    // The whole description is built anew for each part. This works because port and stackPointers
    // give the same text each time, so parts cut by offset fit together.
    return gdb::XferPart(TargetXml(dump_->port, dump_->stackPointers), range->first, range->second);
}

void DumpReplies::NoteMissingFpContext(uint32_t address, size_t size) {
    constexpr uint64_t kFpccr = 0xE000EF34;  // FPCCR, then FPCAR
    constexpr uint64_t kFpContextEnd = kFpccr + 8;
    // The request must overlap the range from 0xE000EF34 up to, but not including, 0xE000EF3C.
    // Four bytes at 0xE000EF30 end just before it and log nothing; eight bytes there overlap it.
    if (!log_ || fpContextNoted_ || !dump_->port.mProfile || !dump_->port.fpu ||
        address >= kFpContextEnd || uint64_t{address} + size <= kFpccr) {
        return;
    }
    fpContextNoted_ = true;
    log_(
        "gdb reads FPCCR and FPCAR (8 bytes at 0xE000EF34) to unwind an exception frame with "
        "FPU state, and the dump does not hold them; take them with the RAM and add "
        "--mem 0xE000EF34=FILE");
}

// refused_ keeps views, not copies, so reply must be text that outlives this object, as the
// constants above do.
std::string DumpReplies::Refuse(std::string_view reply) {
    if (log_ && refused_.insert(reply).second) {
        log_("refused a request of gdb's: " + std::string(reply.substr(2)));
    }
    return std::string(reply);
}

// The tests are case-sensitive and run in order: 'm' reads while 'M' writes, and "vCont?" is
// answered before the resume test sees it. A plain 'k' does not get here from DumpServer.
std::vector<std::string> DumpReplies::Reply(std::string_view p) {
    // vCont with steps on offer: gdb then steps with vCont;s, which is
    // refused with the reason, instead of planting a breakpoint after the
    // instruction (gdb's software step), which it would report as "Cannot
    // insert breakpoint 0".
    if (p.starts_with("qSupported")) {
        return {fmt::format("PacketSize={:x};qXfer:features:read+;vContSupported+", kPacketSize)};
    }
    if (p.starts_with("qXfer:features:read:")) {
        return {Features(p.substr(20))};
    }
    if (p == "?") {
        return {"T05"};
    }
    if (p == "g") {
        return {ReadRegisters()};
    }
    if (p.starts_with("p")) {
        return {ReadRegister(p.substr(1))};
    }
    if (p.starts_with("m")) {
        return {ReadMemory(p.substr(1))};
    }
    if (p.starts_with("qRcmd,")) {
        // gdb shows an error reply to a monitor command only as a protocol
        // error: the console line says it, the reply is OK.
        return {"O" + HexBytes(kNoMonitor), "OK"};
    }
    if (p == "vCont?") {
        return {"vCont;c;C;s;S"};
    }
    // These are acknowledged without any change of state: after a detach or vKill the link stays
    // open and the dump can still be read.
    if (p.starts_with("vKill") || p == "D" || p.starts_with("D;") || p.starts_with("H") ||
        p.starts_with("T") || p == "qSymbol::") {
        return {"OK"};
    }
    if (p == "qAttached" || p.starts_with("qAttached:")) {
        // Tells gdb that it attached to something that already existed, so on quitting it detaches
        // by default instead of killing.
        return {"1"};
    }
    if (gdb::IsResume(p)) {
        return {Refuse(kCannotRun)};
    }
    if (p.starts_with("Z") || p.starts_with("z")) {
        return {Refuse(kNoBreakpoints)};
    }
    if (p.starts_with("M") || p.starts_with("X") || p.starts_with("G") || p.starts_with("P")) {
        return {Refuse(kNoWrites)};
    }
    return {""};  // not offered
}

Status DumpServer::Open() const {
    if (!open_)
        return MakeError(Errc::kClosed, "the crash dump's server has ended");
    return {};
}

Status DumpServer::Send(std::string_view payload, gdb::Deadline) {
    if (auto st = Open(); !st)
        return st;
    // Taken before Reply, which would queue an answer. Close also drops replies that were not yet
    // received.
    if (payload == "k") {
        Close();
        return {};
    }
    for (std::string& reply : replies_.Reply(payload))
        pending_.push_back(std::move(reply));
    return {};
}

Status DumpServer::SendPipelined(std::span<const std::string> payloads, gdb::Deadline deadline) {
    // Replies queue in the order of the payloads. A 'k' among them closes the link, so a payload
    // after it fails with kClosed.
    for (const std::string& payload : payloads) {
        if (auto st = Send(payload, deadline); !st)
            return st;
    }
    return {};
}

Result<std::string> DumpServer::Receive(gdb::Deadline) {
    if (auto st = Open(); !st)
        return st.error();
    if (pending_.empty())
        return MakeError(Errc::kTimeout, "timed out");
    std::string reply = std::move(pending_.front());
    pending_.pop_front();
    return reply;
}

void DumpServer::Close() {
    open_ = false;
    pending_.clear();
}

}  // namespace velto::dump
