// SPDX-License-Identifier: Apache-2.0
// What the proxy serves of an input (host/input): the program's ranges and
// read-only contents, the kernel's tasks through the plug-in, and, for a
// crash dump, the dump itself as the upstream (the in-process GDB stub,
// with its fault analysed once); for a live upstream, the fault of each
// stop in a Cortex-M's fault handler.
#ifndef VELTO_HOST_PROXY_INPUT_UPSTREAM_H
#define VELTO_HOST_PROXY_INPUT_UPSTREAM_H

#include <memory>
#include <string>

#include "host/diagnostics.h"
#include "host/input/input.h"
#include "host/proxy/proxy.h"
#include "host/proxy/thread_provider.h"

namespace velto::proxy {

struct InputServing {
    // Serve the program's read-only contents in place of the target's once
    // the target is found to hold them.
    bool trustReadOnly = true;
    // Show each task's stack use in its thread text.
    bool stackUse = false;
    // The live upstream in messages: "the target behind --upstream
    // HOST:PORT"; a dump is named by its input.
    std::string upstreamName;
};

// Sets options up to serve input: a dump (an input opened with its target
// from files) becomes the upstream; what the dump lacks is said once on
// the log. Returns the providers of the kernel's tasks; none for a program
// without the kernel, which is said on the log (gdb sees the CPU alone).
// input must outlive the server.
Result<ProviderFactory> ServeInput(std::shared_ptr<input::Input> input, const InputServing& how,
                                   const DiagnosticSink& log, ProxyOptions& options);

}  // namespace velto::proxy

#endif
