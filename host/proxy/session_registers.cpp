// SPDX-License-Identifier: Apache-2.0
// Register packets: a suspended task's registers come from the frame its
// switch saved, laid out as the target description has them; the running
// task's are the CPU's, forwarded upstream.
#include "host/gdb/arm_registers.h"
#include "host/gdb/codec.h"
#include "host/proxy/features.h"
#include "host/proxy/session.h"
#include "host/text.h"

namespace velto::proxy {

std::optional<std::string> Session::RefuseRegisterPacket(const std::string& p) {
    EnsurePlan();
    if (p[0] == 'p' || p[0] == 'P') {
        // A register the description does not hold is unknown to gdb's
        // layout too: answered here, never asked of a server that may fail
        // on it (QEMU ends on a 'p' past its registers).
        const auto regnum = gdb::ParseHexU32(std::string_view(p).substr(1, p.find('=') - 1));
        if (regnum && plan_.Holds(*regnum))
            return std::nullopt;
        Log("answered gdb's '" + Brief(p) +
            "' itself: the target description has no such register");
        return std::string("E01");
    }
    if (p[0] == 'G' && plan_.gBytes && p.size() - 1 != 2 * *plan_.gBytes) {
        Log("refused gdb's 'G' of " + std::to_string((p.size() - 1) / 2) +
            " bytes: the registers take " + std::to_string(*plan_.gBytes));
        return std::string("E01");
    }
    return std::nullopt;
}

bool Session::Registers(const std::string& p) {
    if (p != "g") {
        if (auto refusal = RefuseRegisterPacket(p))
            return SendToGdb(*refusal);
    }
    // The running task's registers are the CPU's: no walk for them; in a
    // fault, those it had before the exception.
    if (auto running = threads_.KnownRunning(up_->generation());
        threads_.selected == 0 || (running && threads_.selected == *running)) {
        if (!RunningInFault()) {
            if (p == "g" && cpuRegisters_ && cpuRegisters_->first == up_->generation())
                return SendToGdb(cpuRegisters_->second);
            if (auto single = RunningSingle(p))
                return *single;
            return Forward(p);
        }
        if (p[0] == 'G' || p[0] == 'P')
            return SendToGdb(ErrorReply(
                "velto gdbserver: the running task shows its registers before the fault's "
                "exception, which cannot be written"));
        return SendToGdb(p == "g" ? ReadRegisters() : ReadRegister(std::string_view(p).substr(1)));
    }
    if (!RefreshTasks(p))
        return false;
    if (threads_.selected != 0 && !threads_.view.Find(threads_.selected))
        return SendToGdb("E01");  // the task is gone since gdb chose it
    if (threads_.SelectedIsSuspended()) {
        PrefetchFrames();
        if (p[0] == 'G' || p[0] == 'P') {
            Log("refused a register write to suspended task 0x" + gdb::HexU32(threads_.selected));
            // gdb shows the text of an "E." reply with its own error.
            return SendToGdb(ErrorReply("velto gdbserver: task 0x" +
                                        gdb::HexU32(threads_.selected) +
                                        " is suspended: its registers come from the frame it "
                                        "saved and cannot be written"));
        }
        std::string reply =
            p == "g" ? ReadRegisters() : ReadRegister(std::string_view(p).substr(1));
        // lldb takes 'x' digits for a value; an error tells it "unavailable".
        if (lldbClient_ && p[0] == 'p' && reply.find('x') != std::string::npos)
            return SendToGdb("E0e");
        return SendToGdb(reply);
    }
    // The CPU's own thread (no task runs it yet, or none is known to): a
    // single register lldb's description adds is still a half of the CPU's
    // double register, never a number the upstream does not have.
    if (auto single = RunningSingle(p))
        return *single;
    return Forward(p);
}

void Session::EnsurePlan() {
    if (plan_.made)
        return;
    plan_.made = true;
    gdb::TargetDescription desc = ClientDescription();
    // What the client's description adds to the upstream's (lldb's single
    // registers) is answered here, never part of 'g'.
    const std::size_t added = desc.registers.size() - up_->description().registers.size();
    if (desc.registers.empty())
        desc = gdb::ArmDescription(gdb::ArmSet::kNoDescription);  // gdb's own layout
    std::optional<std::size_t> gBytes;
    if (cpuRegisters_)  // the 'g' reply of a stop tells the same
        gBytes = cpuRegisters_->second.size() / 2;
    else if (auto g = up_->ReadAllRegistersHex())
        gBytes = g->size() / 2;
    plan_.slots = PlanRegisters(desc, gBytes);
    for (std::size_t i = plan_.slots.size() - added; i < plan_.slots.size(); ++i)
        plan_.slots[i].inG = false;
    plan_.gBytes = gBytes;
}

std::optional<std::vector<std::optional<uint32_t>>> Session::SavedWords(
    uint32_t task, const std::vector<std::string>& names) {
    if (!provider_)
        return std::nullopt;
    auto r = provider_->Registers(task, names);
    if (!r) {
        Log("cannot read the saved registers of task 0x" + gdb::HexU32(task) + ": " +
            r.error().message);
        return std::nullopt;
    }
    if (r->size() != names.size())
        return std::nullopt;
    return std::move(*r);
}

std::optional<std::vector<std::optional<uint32_t>>> Session::ThreadWords(
    const std::vector<std::string>& names) {
    if (threads_.SelectedIsSuspended()) {
        // A Cortex-M task runs on the process stack: its PSP is the stack
        // pointer its frame was saved at, MSP the CPU's (gdb needs both to
        // unwind once the description names them).
        std::vector<std::string> asked = names;
        for (std::string& name : asked) {
            if (name == "PSP")
                name = "SP";
        }
        auto words = SavedWords(threads_.selected, asked);
        if (words) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == "MSP")
                    (*words)[i] = CpuMsp();
            }
        }
        return words;
    }
    if (!RunningInFault())
        return SavedWords(threads_.selected, names);
    std::vector<std::optional<uint32_t>> out;
    for (const std::string& name : names) {
        const auto it = FaultAtStop()->before.find(ToLower(name));
        out.push_back(it != FaultAtStop()->before.end() ? std::optional(it->second) : std::nullopt);
    }
    return out;
}

std::string Session::ReadRegisters() {
    EnsurePlan();
    std::vector<std::string> names;
    for (const auto& slot : plan_.slots) {
        if (slot.inG)
            names.insert(names.end(), slot.words.begin(), slot.words.end());
    }
    auto answers = ThreadWords(names);
    std::string hex;
    std::size_t at = 0;
    for (const auto& slot : plan_.slots) {
        if (!slot.inG)
            continue;
        std::span<const std::optional<uint32_t>> mine;
        if (answers)
            mine = std::span(*answers).subspan(at, slot.words.size());
        at += slot.words.size();
        hex += RegisterHex(slot, mine);
    }
    return hex;
}

std::string Session::ReadRegister(std::string_view args) {
    auto regnum = gdb::ParseHexU32(args);
    if (!regnum)
        return "E01";
    EnsurePlan();
    for (const auto& slot : plan_.slots) {
        if (slot.regnum != *regnum)
            continue;
        std::optional<std::vector<std::optional<uint32_t>>> answers;
        if (!slot.words.empty())
            answers = ThreadWords(slot.words);
        std::span<const std::optional<uint32_t>> mine;
        if (answers)
            mine = *answers;
        return RegisterHex(slot, mine);
    }
    return "E01";
}

std::optional<uint32_t> Session::CpuMsp() {
    if (!cpuMsp_ || cpuMsp_->first != up_->generation()) {
        std::optional<uint32_t> value;
        if (auto msp = up_->ReadRegister("msp"); msp && msp->available())
            value = static_cast<uint32_t>(msp->AsU64());
        cpuMsp_.emplace(up_->generation(), value);
    }
    return cpuMsp_->second;
}

}  // namespace velto::proxy
