// SPDX-License-Identifier: Apache-2.0
// The fault a stop is in: read once per stop, when the running task's
// registers or `monitor velto fault` first need it. Only a CPU in a fault
// handler costs more than one register read: its registers and the fault
// status go to the fault reader, whose registers from before the exception
// the running task then shows.
#include <algorithm>

#include "host/proxy/session.h"
#include "host/text.h"

namespace velto::proxy {
namespace {

// A Cortex-M's IPSR in a fault handler: NMI, HardFault, MemManage,
// BusFault, UsageFault, SecureFault.
bool InFaultHandler(uint32_t xpsr) {
    const uint32_t number = xpsr & 0x1FF;
    return number >= 2 && number <= 7;
}

}  // namespace

const FaultView* Session::FaultAtStop() {
    if (!options_.faults || !up_)
        return nullptr;
    if (fault_ && fault_->first == up_->generation())
        return fault_->second ? &*fault_->second : nullptr;
    // A crash dump answers at once; a live CPU only costs more when its
    // status register says it runs a fault handler. The read halts a
    // target that runs: the stop is the one after it.
    auto xpsr = up_->ReadRegister("xpsr");
    fault_.emplace(up_->generation(), std::nullopt);
    std::map<std::string, uint32_t, std::less<>> cpu;
    if (xpsr && xpsr->available() && InFaultHandler(static_cast<uint32_t>(xpsr->AsU64()))) {
        auto all = up_->ReadAllRegisters();
        if (!all) {
            Log("cannot read the CPU's registers for the fault: " + all.error().message);
            return nullptr;
        }
        const gdb::TargetDescription& desc = up_->description();
        for (const gdb::RegisterValue& value : *all) {
            const auto reg = std::find_if(desc.registers.begin(), desc.registers.end(),
                                          [&](const auto& r) { return r.regnum == value.regnum; });
            if (reg == desc.registers.end() || !value.available())
                continue;
            const std::string name = ToLower(reg->name);
            if (value.bytes.size() == 4) {
                cpu[name] = static_cast<uint32_t>(value.AsU64());
            } else if (value.bytes.size() == 8 && name.starts_with('d')) {
                if (const auto d = ParseInteger<uint32_t>(std::string_view(name).substr(1))) {
                    cpu["s" + std::to_string(*d * 2)] = static_cast<uint32_t>(value.AsU64());
                    cpu["s" + std::to_string(*d * 2 + 1)] =
                        static_cast<uint32_t>(value.AsU64() >> 32);
                }
            }
        }
        for (const char* name : {"msp", "psp"}) {
            if (cpu.count(name) == 0) {
                if (auto v = up_->ReadRegister(name); v && v->available())
                    cpu[name] = static_cast<uint32_t>(v->AsU64());
            }
        }
    }
    auto view = options_.faults(*cache_, cpu);
    if (!view) {
        Log("cannot read the fault: " + view.error().message);
        return nullptr;
    }
    fault_->second = std::move(*view);
    return &*fault_->second;
}

bool Session::RunningInFault() {
    const FaultView* fault = FaultAtStop();
    return fault != nullptr && !fault->before.empty();
}

}  // namespace velto::proxy
