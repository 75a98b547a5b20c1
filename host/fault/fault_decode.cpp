// SPDX-License-Identifier: Apache-2.0
#include "host/fault/fault_decode.h"

#include <fmt/format.h>

#include "host/fault/fault_decode_detail.h"

namespace velto::fault {
namespace {

// The kinds whose name is not already the words the CPU's manual uses.
std::string KindWords(const std::string& kind) {
    if (kind == "UndefinedInstruction") {
        return "undefined instruction";
    }
    if (kind == "PrefetchAbort") {
        return "prefetch abort";
    }
    if (kind == "DataAbort") {
        return "data abort";
    }
    if (kind == "Assertion") {
        return "assertion failed";
    }
    return kind;
}

}  // namespace

// The architecture in the context decides which decoder runs; mProfile counts just when the
// context names none. The decoder must come first, because the assertion check and the summary
// depend on the present, kind and escalatedFrom it sets.
DecodedFault Decode(const FaultContext& context, bool mProfile) {
    DecodedFault out;
    const auto arch = context.Architecture();
    const bool m =
        arch ? (*arch == Arch::kV6M || *arch == Arch::kV7M || *arch == Arch::kV8M) : mProfile;
    if (m) {
        DecodeMProfile(context, out);
    } else {
        DecodeArm(context, out);
    }
    // A decoded CPU fault takes precedence over the assertion fields. The words go in front of
    // status bits the decoder may have listed already.
    if (!out.present && (context.Has(Field::kAssertMessage) || context.Has(Field::kAssertLine))) {
        out.present = true;
        out.kind = "Assertion";
        out.reasons.insert(out.reasons.begin(), "assertion failed");
    }
    if (out.present) {
        out.summary = KindWords(out.kind);
        if (out.escalatedFrom) {
            out.summary += ", forced: escalated from " + *out.escalatedFrom;
        }
    } else if (out.summary.empty()) {
        // Reached just when the decoder left no summary of its own, such as the one naming an
        // interrupt the CPU was in.
        out.summary = "no fault";
        if (context.empty()) {
            out.summary += ": the dump holds no fault context";
        }
    }
    return out;
}

}  // namespace velto::fault
