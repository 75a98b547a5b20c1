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
// signal), i, I, bc, bs, F (the answer to the target's File-I/O request,
// after which it goes on), and vCont with at least one action that runs (c,
// C, s, S or r). Malformed ones ("cZZ", "S", "vCont;", "vCont;x") and
// vCont that only stops ("vCont;t") are not resumes: a stub answers them
// at once.
bool IsResume(std::string_view payload);

// A request in a form of the protocol that a GDB server takes as one
// request with one reply (or none, for a resume, k and R): every packet
// passed on to a server has to be one. False for what is malformed
// ("bz", "b/x", "p", "Zq", "M1:00"), for the protocol's retired packets
// (b, B, d, r, t, A) and for letters it does not define: a stub may answer
// those twice or not at all, and the replies after would be paired with
// the wrong requests. Queries and settings (q, Q), v packets and lldb's j
// queries are open families: their name must be well formed, their
// arguments are the server's.
bool IsKnownRequest(std::string_view payload);

// True for requests known to leave memory, registers and breakpoints as
// they are: reads and queries (m, x, g, p, ?, H, T, q other than qRcmd,
// vCont?, vMustReplyEmpty). Every other request may change the target:
// writes, breakpoints, resumes, monitor commands, detach, kill, and what
// the rule does not know.
bool LeavesTargetAlone(std::string_view payload);

}  // namespace velto::gdb
