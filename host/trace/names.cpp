// SPDX-License-Identifier: Apache-2.0
#include "host/trace/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velto::trace {

// Finds the texts and task names behind the addresses in a trace. Learn reads what a batch of
// events refers to, Apply then follows the events one by one, and Task gives the name in force at
// that point. Learn has to see an event before Apply does: once Apply has entered a task, Learn no
// longer reads that task's record. AddText and AddRecordName fill the same tables from a file, and
// what they supply is not asked for again.
std::string Hex(uint32_t value) {
    return fmt::format("0x{:08X}", value);
}

// The end of a range is excluded: a range of 0x100 bytes at 0x1000 holds 0x10FF but not 0x1100.
bool Names::Constant(uint32_t address) const {
    return std::any_of(constant_.begin(), constant_.end(), [&](const ByteRange& r) {
        return address >= r.address && address < r.End();
    });
}

// An empty optional means there is no text to be had (no source, address 0, or memory ending
// before the terminator); an error means the read itself failed. A text with no zero byte in its
// first 64 bytes is kept, cut to those 64.
Result<std::optional<std::string>> Names::ReadText(uint32_t address, MemorySource* target) {
    std::array<uint8_t, kTextMax> bytes{};
    MemorySource* from = program_ && Constant(address) ? program_ : target;
    if (!from || address == 0) {
        return std::optional<std::string>{};
    }
    // A text near the end of readable memory is read as far as it goes.
    auto got = from->Read(address, bytes);
    if (!got) {
        return got.error();
    }
    const auto end = std::find(bytes.begin(), bytes.begin() + *got, uint8_t{0});
    if (end == bytes.begin() + *got && *got < bytes.size()) {
        return std::optional<std::string>{};  // unreadable before its end
    }
    return std::optional<std::string>{std::string(bytes.begin(), end)};
}

Result<std::optional<uint32_t>> Names::ReadWord(uint32_t address, MemorySource* target) {
    std::array<uint8_t, 4> b{};
    if (!target) {
        return std::optional<uint32_t>{};
    }
    auto got = target->Read(address, b);
    if (!got) {
        return got.error();
    }
    if (*got != 4) {
        return std::optional<uint32_t>{};
    }
    // Little-endian: the bytes 30 01 00 20 give 0x20000130.
    return std::optional<uint32_t>{uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                   uint32_t{b[3]} << 24};
}

Status Names::Learn(std::span<const Event> events, MemorySource* target) {
    std::map<uint32_t, uint32_t> named;  // tasks a create or rename of these events names
    auto want = [&](uint32_t address) -> Status {
        // tried_ also counts addresses that gave no text, so fruitless reads use up the limit too.
        if (address == 0 || tried_.count(address) || tried_.size() >= kTextsMax) {
            return {};
        }
        auto text = ReadText(address, target);
        if (!text) {
            return text.error();
        }
        // Set only after a read without error, so an address whose read failed is asked for again
        // by a later Learn.
        tried_[address] = text->has_value();
        if (*text) {
            // Copied here before the next line moves the string away; the other way round, added_
            // would receive a moved-from text.
            added_.texts.emplace_back(address, **text);
            texts_[address] = std::move(**text);
        }
        return {};
    };
    for (const Event& e : events) {
        switch (e.kind) {
            case Kind::kCreate:
            case Kind::kRename:
                // Later events of this batch then leave the task's record unread, although Apply
                // has not yet entered the name.
                named.emplace(e.value, e.arg);
                if (auto st = want(e.arg); !st) {
                    return st;
                }
                break;
            case Kind::kMarkText:
                if (auto st = want(e.value); !st) {
                    return st;
                }
                break;
            case Kind::kSwitch:
            case Kind::kReady:
            case Kind::kDelete: {
                const uint32_t task = e.value;
                if (task == 0 || nameOf_.count(task) || named.count(task) ||
                    recordTried_.count(task) || !recordName_ || recordTried_.size() >= kTextsMax) {
                    break;
                }
                // Unlike a text, a record is marked before it is read, so a failed read is not
                // repeated.
                recordTried_[task] = true;
                auto pointer = ReadWord(task + *recordName_, target);
                if (!pointer) {
                    return pointer.error();
                }
                if (*pointer) {
                    recordNames_[task] = **pointer;
                    added_.records.emplace_back(task, **pointer);
                    if (auto st = want(**pointer); !st) {
                        return st;
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    return {};
}

void Names::Apply(const Event& e) {
    if (e.kind == Kind::kCreate || e.kind == Kind::kRename) {
        // Replaces whatever name was in force, including one taken from the task record.
        nameOf_[e.value] = e.arg;
    } else if ((e.kind == Kind::kSwitch || e.kind == Kind::kReady) && e.value != 0 &&
               !nameOf_.count(e.value) && nameOf_.size() < kTextsMax) {
        auto r = recordNames_.find(e.value);
        // A task without a known name is entered with address 0, so that TaskNames still lists it;
        // Task then falls back to its hexadecimal address.
        nameOf_[e.value] = r == recordNames_.end() ? 0 : r->second;
    }
}

const std::string* Names::Text(uint32_t address) const {
    auto it = texts_.find(address);
    return it == texts_.end() ? nullptr : &it->second;
}

std::string Names::Task(uint32_t task) const {
    if (task == 0) {
        return "Idle";
    }
    auto it = nameOf_.find(task);
    if (it != nameOf_.end()) {
        if (const std::string* text = Text(it->second)) {
            return *text;
        }
    }
    return "task " + Hex(task);
}

// Does not touch added_, so a text taken from a file is not reported as new by TakeAdded. Longer
// texts are cut to kTextMax bytes.
void Names::AddText(uint32_t address, std::string text) {
    if (texts_.size() < kTextsMax) {
        text.resize(std::min<std::size_t>(text.size(), kTextMax));
        tried_[address] = true;
        texts_[address] = std::move(text);
    }
}

// Has to come before the task's first switch or ready event is applied: Apply copies the address
// into nameOf_ then and does not look here again.
void Names::AddRecordName(uint32_t task, uint32_t nameAddress) {
    if (recordNames_.size() < kTextsMax) {
        recordTried_[task] = true;
        recordNames_[task] = nameAddress;
    }
}

}  // namespace velto::trace
