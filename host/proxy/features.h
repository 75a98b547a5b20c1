// SPDX-License-Identifier: Apache-2.0
// What the proxy changes of the packets it passes on: the features gdb and
// the upstream negotiate, and vCont actions addressed to threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/memory_source.h"

namespace velto::proxy {

// A qSupported feature list (either direction) without the features the
// proxy does not translate (processes, non-stop mode, thread events) or
// offer (no-ack mode), with `add` appended.
std::string FilterFeatures(std::string_view list, std::string_view add);

// False for a packet of a feature that the upstream's qSupported reply does
// not offer ("bc" needs ReverseContinue+, "qXfer:auxv:read:..." needs
// qXfer:auxv:read+): gdb sends some of them unasked, and a server may fail
// on what it never offered (QEMU aborts on 'bc'). True for other packets.
bool UpstreamOffers(std::string_view supported, std::string_view packet);

// "vCont;s:1f;c" → "vCont;s": only the CPU runs, so the first action that
// lets it run (the one for the thread gdb resumes) applies to it.
std::string RewriteVCont(std::string_view packet);

// The one thread a resume single-steps: a step ('s', 'S', or a range step
// 'r') of the first vCont action that lets the CPU run, when that action
// names a thread; for a bare 's' or 'S', the thread of gdb's last Hc
// (hcThread, 0 when that named no one thread). None for a continue and for
// a step of every thread.
std::optional<uint32_t> SteppedThread(std::string_view packet, uint32_t hcThread);

// Two lowercase hex digits.
std::string Hex2(uint8_t value);

// An error reply whose text gdb shows: "E." and the text.
std::string ErrorReply(std::string_view text);

// The first bytes of a packet for the log, with unprintable bytes as '.'.
std::string Brief(std::string_view payload);

}  // namespace velto::proxy
