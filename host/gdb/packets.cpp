// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/packets.h"

#include <cctype>
#include <string>

namespace velto::gdb {
namespace {

// Classifies a GDB remote payload from its text alone, keeping no state between calls. Small
// grammar checks each accept or reject one piece of a packet, and the public functions pick among
// them by the first letter. IsKnownRequest judges form and hands the letters it does not list to
// IsResume, so both agree on what a well-formed resume is. LeavesTargetAlone looks only at the
// letter or a fixed name, so a true result says nothing about whether the packet is well formed.
bool IsHex(char c) {
    // The cast matters because payloads can hold bytes above 0x7F, and isxdigit is undefined for
    // negative values.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// One or more hex digits, the whole text.
bool AllHex(std::string_view s) {
    // Callers rely on empty text failing: it is what rejects "p", "m,4" and "S05;".
    if (s.empty())
        return false;
    for (char c : s) {
        if (!IsHex(c))
            return false;
    }
    return true;
}

// "" or an address.
bool OptionalAddress(std::string_view s) {
    return s.empty() || AllHex(s);
}

// "SS" or "SS;ADDR".
bool SignalAndAddress(std::string_view s) {
    if (s.size() < 2 || !IsHex(s[0]) || !IsHex(s[1]))
        return false;
    s.remove_prefix(2);
    if (s.empty())
        return true;
    return s[0] == ';' && AllHex(s.substr(1));
}

// "" or ":THREAD" (hex, -1, or pP.T).
bool OptionalThread(std::string_view s) {
    if (s.empty())
        return true;
    if (s[0] != ':')
        return false;
    s.remove_prefix(1);
    if (s == "-1")
        return true;
    if (!s.empty() && s[0] == 'p') {
        s.remove_prefix(1);
        const auto dot = s.find('.');
        if (dot == std::string_view::npos)
            return s == "-1" || AllHex(s);
        // The split is at the first dot, so "p1.-1" gives "1" and "-1", while a second dot lands
        // in the thread part and fails there.
        std::string_view pid = s.substr(0, dot), tid = s.substr(dot + 1);
        return (pid == "-1" || AllHex(pid)) && (tid == "-1" || AllHex(tid));
    }
    return AllHex(s);
}

// One vCont action; runs is set for the actions that let the target run.
bool VContAction(std::string_view a, bool& runs) {
    const auto colon = a.find(':');
    std::string_view action = a.substr(0, colon);
    // The colon stays with the thread part because OptionalThread expects it; a bare "c:" is
    // therefore rejected.
    std::string_view thread = colon == std::string_view::npos ? "" : a.substr(colon);
    if (!OptionalThread(thread) || action.empty())
        return false;
    switch (action[0]) {
        case 'c':
        case 's':
            // Set before the length is checked, so runs means something only when the result is
            // true: "cZZ" sets it and still fails.
            runs = true;
            return action.size() == 1;
        case 'C':
        case 'S':
            runs = true;
            return action.size() == 3 && IsHex(action[1]) && IsHex(action[2]);
        // Stopping leaves runs as it was, so in "vCont;c:1;t" the earlier action still counts.
        case 't':
            return action.size() == 1;
        case 'r': {
            const auto comma = action.find(',');
            runs = true;
            // The first number starts after the 'r', hence comma - 1 digits: in "r1000,1010" the
            // comma is at 5 and four digits are taken.
            return comma != std::string_view::npos && AllHex(action.substr(1, comma - 1)) &&
                   AllHex(action.substr(comma + 1));
        }
        default:
            return false;
    }
}

// A well-formed list of vCont actions; runs is set when one lets the
// target run.
bool VContActions(std::string_view p, bool& runs) {
    // The caller must have checked the "vCont;" prefix; substr throws on a payload shorter than
    // six characters.
    std::string_view actions = p.substr(6);  // after "vCont;"
    if (actions.empty())
        return false;
    while (!actions.empty()) {
        const auto semi = actions.find(';');
        if (!VContAction(actions.substr(0, semi), runs))
            return false;
        // An empty action in the middle, as in "c;;s", is caught by VContAction on the next pass;
        // only one at the very end needs the check below.
        actions = semi == std::string_view::npos ? std::string_view() : actions.substr(semi + 1);
        if (semi != std::string_view::npos && actions.empty())
            return false;  // a trailing ';'
    }
    return true;
}

bool IsVContResume(std::string_view p) {
    bool runs = false;
    return VContActions(p, runs) && runs;
}

// "ADDR,LENGTH", both hex.
bool AddressLength(std::string_view s) {
    const auto comma = s.find(',');
    return comma != std::string_view::npos && AllHex(s.substr(0, comma)) &&
           AllHex(s.substr(comma + 1));
}

// "ADDR,LENGTH:DATA" (M, X): the data is the server's to check.
bool AddressLengthData(std::string_view s) {
    const auto colon = s.find(':');
    // Only the first colon separates, since the data of an X packet is raw bytes and may contain
    // more of them.
    return colon != std::string_view::npos && AddressLength(s.substr(0, colon));
}

// A q, Q or v packet's name: letters, digits and '_' up to ':', ';', ','
// or the end (qSupported:..., vFile:open:..., qCRC:..., vCont?).
bool PacketName(std::string_view p) {
    // Starts after the family letter, which the caller has already matched, so a lone "q" has no
    // name and fails.
    std::size_t i = 1;
    while (i < p.size() && (std::isalnum(static_cast<unsigned char>(p[i])) || p[i] == '_'))
        ++i;
    if (i == 1)
        return false;
    return i == p.size() || p[i] == ':' || p[i] == ';' || p[i] == ',' || p[i] == '?';
}

// "Z0,ADDR,KIND" with optional ";..." conditions and commands after.
bool BreakpointRequest(std::string_view s) {
    if (s.size() < 2 || s[0] < '0' || s[0] > '4' || s[1] != ',')
        return false;
    s.remove_prefix(2);
    // With the type and its comma removed, "0,8000,4" becomes "8000,4", so the kind is checked as
    // if it were a length. Whatever follows the first ';' is not examined.
    return AddressLength(s.substr(0, s.find(';')));
}

}  // namespace

bool IsKnownRequest(std::string_view p) {
    if (p.empty())
        return false;
    const std::string_view rest = p.substr(1);
    switch (p[0]) {
        case '!':
        case '?':
        case 'g':
        case 'k':
            return rest.empty();
        case 'D':
            return rest.empty() || (rest[0] == ';' && AllHex(rest.substr(1)));
        case 'G':  // 'x' digits for registers whose value is unknown
            return !rest.empty() &&
                   rest.find_first_not_of("0123456789abcdefABCDEFx") == std::string_view::npos;
        case 'H':
            // Putting a colon in front lets the thread check of vCont serve here: "Hc-1" is tested
            // as ":-1". The size check keeps out "Hc" without a thread.
            return rest.size() >= 2 && (rest[0] == 'c' || rest[0] == 'g') &&
                   OptionalThread(std::string(":").append(rest.substr(1)));
        case 'm':
        case 'x':
            return AddressLength(rest);
        case 'M':
        case 'X':
            return AddressLengthData(rest);
        case 'p':
            return AllHex(rest);
        case 'P': {
            const auto eq = rest.find('=');
            return eq != std::string_view::npos && AllHex(rest.substr(0, eq)) &&
                   AllHex(rest.substr(eq + 1));
        }
        case 'v':
            if (p.starts_with("vCont;")) {
                bool runs = false;
                // The form alone counts here, so runs is dropped: "vCont;t" is a known request
                // though not a resume.
                return VContActions(p, runs);
            }
            return PacketName(p);
        case 'j':  // lldb's JSON queries
        case 'q':
        case 'Q':
            return PacketName(p);
        case 'R':
            return AllHex(rest);
        case 'T':
            return OptionalThread(std::string(":").append(rest));
        case 'z':
        case 'Z':
            return BreakpointRequest(rest);
        default:
            // Reached by c, s, C, S, i, I, b and F, and by undefined letters, which IsResume turns
            // down.
            return IsResume(p);
    }
}

bool IsResume(std::string_view p) {
    if (p.empty())
        return false;
    const std::string_view rest = p.substr(1);
    switch (p[0]) {
        case 'c':
        case 's':
            return OptionalAddress(rest);
        case 'C':
        case 'S':
            return SignalAndAddress(rest);
        case 'i':
        case 'I': {
            // i[ADDR[,COUNT]]
            const auto comma = rest.find(',');
            if (comma == std::string_view::npos)
                return OptionalAddress(rest);
            // With a comma the address is no longer optional: "i,5" is rejected, "i1000,5"
            // accepted.
            return AllHex(rest.substr(0, comma)) && AllHex(rest.substr(comma + 1));
        }
        case 'b':
            return p == "bc" || p == "bs";
        case 'F':  // Fretcode[,errno[,C]][;attachment]
            // Only the first character of the return code is checked, so "F-1,4" passes and the
            // remainder is left unexamined.
            return !rest.empty() && (rest[0] == '-' || IsHex(rest[0]));
        default:
            break;
    }
    return p.starts_with("vCont;") && IsVContResume(p);
}

bool LeavesTargetAlone(std::string_view p) {
    // An empty payload is true here, although the two functions above both return false for it.
    if (p.empty())
        return true;
    switch (p[0]) {
        case 'm':
        case 'x':
        case 'g':
        case 'p':
        case '?':
        case 'H':
        case 'T':
            return true;
        case 'q':
            return !p.starts_with("qRcmd");
        default:
            break;
    }
    // These are exact matches, so every other v packet counts as a possible change, even
    // "vCont;t".
    return p == "vCont?" || p == "vMustReplyEmpty";
}

}  // namespace velto::gdb
