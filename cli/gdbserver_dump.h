// SPDX-License-Identifier: Apache-2.0
// velto gdbserver on a crash dump: the dump the options name, served by an
// in-process GDB stub to each session in place of an upstream server.
#ifndef VELTO_CLI_GDBSERVER_DUMP_H
#define VELTO_CLI_GDBSERVER_DUMP_H

#include <string>
#include <vector>

#include "host/elf_file.h"
#include "host/proxy/proxy.h"
#include "host/target.h"

namespace velto::cli {

struct DumpOptions {
    std::vector<std::string> mem;  // ADDR=FILE
    std::string core;
    std::string regs;
};

// Opens the dump's memory and registers and sets the options up to serve
// it; what is missing or cannot be read (the running task's registers,
// lines of the register file, the task list's memory) is said once on the
// log.
Status OpenDump(const ElfFile& program, const SymbolSource& symbols, const DumpOptions& options,
                const DiagnosticSink& log, proxy::ProxyOptions& proxy);

}  // namespace velto::cli

#endif
