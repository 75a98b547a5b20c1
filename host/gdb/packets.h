// SPDX-License-Identifier: Apache-2.0
// What a packet of the GDB remote protocol does to the target, told from
// its payload alone: the one rule the client (for its cache generation)
// and the proxy (for what it forwards and when its task list is stale)
// follow.
#pragma once

#include <string_view>

namespace velto::gdb {

// A well-formed request that lets the target run, and whose answer is
// therefore a stop reply: c, C, s, S (with their optional address and
// signal), i, I, bc, bs, and vCont with at least one action that runs (c,
// C, s, S or r). Malformed ones ("cZZ", "S", "vCont;", "vCont;x") and
// vCont that only stops ("vCont;t") are not resumes: a stub answers them
// at once.
bool IsResume(std::string_view payload);

// True for requests known to leave memory, registers and breakpoints as
// they are: reads and queries (m, x, g, p, ?, H, T, q other than qRcmd,
// vCont?, vMustReplyEmpty). Every other request may change the target:
// writes, breakpoints, resumes, monitor commands, detach, kill, and what
// the rule does not know.
bool LeavesTargetAlone(std::string_view payload);

}  // namespace velto::gdb
