// SPDX-License-Identifier: Apache-2.0
// A crash dump as the proxy's upstream: the dump an input holds (its
// memory, the CPU's registers, the capture's fault note), served by the
// in-process GDB stub to each session in place of a GDB server, with its
// fault analysed once for the fault reader.
#ifndef VELTO_HOST_PROXY_DUMP_UPSTREAM_H
#define VELTO_HOST_PROXY_DUMP_UPSTREAM_H

#include <memory>

#include "host/diagnostics.h"
#include "host/input/input.h"
#include "host/proxy/proxy.h"

namespace velto::proxy {

// Sets the options up to serve the dump of input (opened with its target
// from files); what is missing (the running task's registers) is said once
// on the log. input must outlive the server.
Status ServeDump(std::shared_ptr<input::Input> input, const DiagnosticSink& log,
                 ProxyOptions& proxy);

}  // namespace velto::proxy

#endif
