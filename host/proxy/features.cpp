// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/features.h"

#include <algorithm>
#include <cstdint>

#include "host/proxy/thread_view.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

// The name part of a qSupported feature ("PacketSize=1000" → "PacketSize").
std::string_view FeatureName(std::string_view item) {
    if (auto eq = item.find('='); eq != std::string_view::npos)
        return item.substr(0, eq);
    if (!item.empty() && (item.back() == '+' || item.back() == '-' || item.back() == '?'))
        item.remove_suffix(1);
    return item;
}

// Features about processes, non-stop mode and thread events, which the
// proxy does not translate, and no-ack mode, which it offers itself.
bool IsDroppedFeature(std::string_view name) {
    static constexpr std::string_view kDropped[] = {
        "multiprocess",  "QStartNoAckMode", "QNonStop",       "qXfer:threads:read",
        "QThreadEvents", "fork-events",     "vfork-events",   "exec-events",
        "no-resumed",    "QAgent",          "QThreadOptions",
    };
    return std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped);
}

// The feature a packet needs, by its beginning ("qXfer:OBJECT:read:" needs
// "qXfer:OBJECT:read" by the protocol's rule, see below).
struct Needs {
    std::string_view packet;
    bool exact;
    std::string_view feature;
};
constexpr Needs kNeeds[] = {
    {"bc", true, "ReverseContinue"},
    {"bs", true, "ReverseStep"},
    {"QPassSignals:", false, "QPassSignals"},
    {"QProgramSignals:", false, "QProgramSignals"},
    {"QCatchSyscalls:", false, "QCatchSyscalls"},
    {"QDisableRandomization:", false, "QDisableRandomization"},
};

// The features of a qSupported list that are offered ("NAME+", "NAME=...").
bool Offered(std::string_view list, std::string_view feature) {
    while (!list.empty()) {
        const auto semi = list.find(';');
        const std::string_view item = list.substr(0, semi);
        list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
        if (FeatureName(item) == feature && !item.ends_with('-') && !item.ends_with('?'))
            return true;
    }
    return false;
}

}  // namespace

bool UpstreamOffers(std::string_view supported, std::string_view packet) {
    for (const Needs& n : kNeeds) {
        if (n.exact ? packet == n.packet : packet.starts_with(n.packet))
            return Offered(supported, n.feature);
    }
    // qXfer:OBJECT:read:ANNEX... and qXfer:OBJECT:write:... are offered as
    // "qXfer:OBJECT:read+" and "qXfer:OBJECT:write+".
    if (packet.starts_with("qXfer:")) {
        const auto object = packet.find(':', 6);
        const auto verb = object == std::string_view::npos ? object : packet.find(':', object + 1);
        if (verb != std::string_view::npos)
            return Offered(supported, packet.substr(0, verb));
    }
    return true;
}

std::string FilterFeatures(std::string_view list, std::string_view add) {
    std::string out;
    while (!list.empty()) {
        auto semi = list.find(';');
        std::string_view item = list.substr(0, semi);
        list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
        if (item.empty() || IsDroppedFeature(FeatureName(item)))
            continue;
        if (!out.empty())
            out += ';';
        out += item;
    }
    if (!add.empty()) {
        if (!out.empty())
            out += ';';
        out += add;
    }
    return out;
}

std::string RewriteVCont(std::string_view p) {
    std::string_view actions = p.substr(6);
    std::string_view chosen;
    while (!actions.empty()) {
        const auto semi = actions.find(';');
        std::string_view action = actions.substr(0, semi);
        action = action.substr(0, action.find(':'));
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        if (chosen.empty())
            chosen = action;
        if (!action.empty() && action[0] != 't') {
            chosen = action;  // the first action that lets the CPU run
            break;
        }
    }
    return "vCont;" + std::string(chosen);
}

std::optional<uint32_t> SteppedThread(std::string_view p, uint32_t hcThread) {
    if (p.starts_with("vCont;")) {
        std::string_view actions = p.substr(6);
        while (!actions.empty()) {
            const auto semi = actions.find(';');
            const std::string_view action = actions.substr(0, semi);
            actions =
                semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
            if (action.empty() || action[0] == 't')
                continue;
            // The first action that lets the CPU run is the one it takes.
            if (action[0] != 's' && action[0] != 'S' && action[0] != 'r')
                return std::nullopt;
            const auto colon = action.find(':');
            if (colon == std::string_view::npos)
                return std::nullopt;
            const auto id = ParseThreadId(action.substr(colon + 1));
            if (!id || id->kind != ThreadId::Kind::kId)
                return std::nullopt;
            return id->id;
        }
        return std::nullopt;
    }
    if (!p.empty() && (p[0] == 's' || p[0] == 'S') && hcThread != 0)
        return hcThread;
    return std::nullopt;
}

std::string Hex2(uint8_t v) {
    return {kHexDigits[v >> 4], kHexDigits[v & 15]};
}

std::string ErrorReply(std::string_view text) {
    // gdb prints the text: what it quotes (an upstream's error, a packet)
    // must not reach its terminal raw.
    return "E." + TerminalSafe(text);
}

std::string Brief(std::string_view payload) {
    constexpr std::size_t kMax = 40;
    std::string out;
    for (char c : payload.substr(0, kMax))
        out += (c >= 0x20 && c < 0x7F) ? c : '.';
    if (payload.size() > kMax)
        out += "...";
    return out;
}

}  // namespace velto::proxy
