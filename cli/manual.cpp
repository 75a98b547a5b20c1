// SPDX-License-Identifier: Apache-2.0
// The manual pages of velto: a longer description, examples and exit status
// below the options of `velto --help` and of `velto COMMAND --help`. The
// formatter is set on the application before the subcommands are added, so
// each subcommand inherits it and finds its own page by name.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"

#ifndef VELTO_VERSION
// Keeps one set of help texts and renders it in two ways: below the options of each command's
// --help, and as a roff manual page. ManualFormatter appends a page's raw text as the footer of
// the help. For the manual, Sections splits the same text at its headings, Filled and Verbatim
// turn the pieces into roff, and ManPage joins them with the options CLI11 knows. The layout of
// the texts is therefore a small format of its own: headings at the left margin, content from
// column two. AddManual hooks both ways into the application.
#define VELTO_VERSION "unknown"
#endif
#ifndef VELTO_RELEASE_DATE
// Both macros must expand to string literals, because they are joined to neighbouring literals in
// ManPage and in the version flag. A build that defines them has to keep the quotes in the value.
#define VELTO_RELEASE_DATE ""
#endif

namespace velto::cli {
namespace {

// Shared by the main page and the commands that have no codes of their own. ManPage compares a
// command's exit status lines with those of the main page and prints them again only when they
// differ, so a command that needs other codes writes its own section in place of this one.
constexpr const char* kExitStatus =
    "Exit status:\n"
    "  0  success\n"
    "  1  an input that cannot be used (a missing or unreadable file, a program\n"
    "     without the kernel, a GDB server that cannot be reached) or an\n"
    "     unusable target; one line on standard error\n"
    "  2  usage error: an unknown option or command, a missing value or one\n"
    "     that does not have its option's form, options that exclude each\n"
    "     other; one line on standard error naming it\n"
    "  130  ended by Ctrl-C (SIGINT), once the command has done what it does\n"
    "       on it (velto top and velto gdbserver let the target go, velto\n"
    "       trace writes what it recorded)\n"
    "  The codes are the same for every command.\n";

// Begins with its own heading, so it must be appended where a new section may start. In the manual
// page it becomes a block labelled Target under each command that includes it.
constexpr const char* kTargetInput =
    "Target:\n"
    "  --elf names the program the target runs, built with debug information\n"
    "  (DWARF): the plug-in learns the kernel's task structure, globals, CPU\n"
    "  port and version from it. The target's memory comes from RAM images\n"
    "  (--mem ADDR=FILE, repeatable) or an ELF core file (--core), memory\n"
    "  that none of them holds read from the program's loadable sections; or\n"
    "  it comes from a GDB server of the live target (--gdb HOST:PORT), which\n"
    "  velto halts and leaves halted.\n";

// The keys are the names of the subcommands, with \"velto\" for the application itself; a page
// under a key that matches no command is not shown. Sections reads a left-margin line that ends in
// a colon as a heading and drops other left-margin lines. Outside Examples, two adjacent spaces
// inside a line at column two split it into a tag and its text, so prose there must use single
// spaces.
const std::map<std::string, std::string>& Pages() {
    static const std::map<std::string, std::string> pages = {
        {"velto",
         std::string("Description:\n"
                     "  velto loads the Velto awareness plug-in (libVeltoPlugin.so) and serves\n"
                     "  it as a debugger host would, from the target's program and memory:\n"
                     "  the kernel's tasks as a task window, the registers of suspended tasks\n"
                     "  rebuilt from the frames saved on their stacks, a GDB server that\n"
                     "  shows the tasks to gdb as threads, and a live view of the tasks while\n"
                     "  the target runs.\n"
                     "\n"
                     "Examples:\n"
                     "  velto tasks --elf fw.elf --mem 0x20000000=ram.bin\n"
                     "  velto regs --elf fw.elf --core target.core --task Logger\n"
                     "  velto tasks --elf fw.elf --gdb 127.0.0.1:3333 --json\n"
                     "  velto gdbserver --elf fw.elf --upstream 127.0.0.1:1234 --listen 3334\n"
                     "  velto top --elf fw.elf --gdb 127.0.0.1:1234\n"
                     "  velto demo --port cortex-m4f\n"
                     "\n"
                     "Files:\n"
                     "  The plug-in is looked for next to velto, then in ../lib beside it\n"
                     "  (bin/velto and lib/libVeltoPlugin.so of an installation); --plugin FILE\n"
                     "  overrides both. The user guide is share/doc/velto/docs/user-guide.md\n"
                     "  of the installation (docs/user-guide.md in the sources).\n"
                     "\n") +
             kExitStatus + "\nSee velto COMMAND --help for each command.\n"},
        {"tasks",
         std::string("Description:\n"
                     "  Attaches the plug-in to the target and prints the task window it\n"
                     "  fills: one row per task, in the order of the kernel's task list (at\n"
                     "  most 100), then the row \"Idle\". The running task is marked with *.\n"
                     "\n"
                     "Columns:\n"
                     "  Name        the task's name; N/A when it has none\n"
                     "  Run Count   how often the task was activated; N/A when not counted\n"
                     "  Priority    the task's priority\n"
                     "  Status      Executing (the running task), Ready, Suspended,\n"
                     "              Waiting (event), Waiting (semaphore zero), Waiting\n"
                     "              (semaphore not zero), Waiting (queue), Waiting (mailbox\n"
                     "              is full), Waiting (mailbox is empty), Waiting (event\n"
                     "              object), Waiting (memory pool) or Unknown, followed by\n"
                     "              \", with Timeout\" while a timeout runs\n"
                     "  Timeout     the task's timeout in ticks, signed\n"
                     "  Stack Info  USED / SIZE @ 0xSP: bytes of the stack no longer holding\n"
                     "              the fill byte 0xCD (its high-water mark), its size, and\n"
                     "              the saved stack pointer; N/A @ 0xSP without stack bounds\n"
                     "  ID          the address of the task structure (hexadecimal)\n"
                     "  Events      the task's event bits (hexadecimal)\n"
                     "  Stack Use   USED in percent of SIZE; ! above 90%; the stack's\n"
                     "              verdict where it is not ok: exhausted (no fill left),\n"
                     "              sp-outside (saved SP outside the stack), overwritten\n"
                     "              (a neighbour's overflow reaches it), with a line of\n"
                     "              evidence under the table\n"
                     "\n") +
             kTargetInput +
             "\n"
             "Examples:\n"
             "  velto tasks --elf fw.elf --mem 0x20000000=ram.bin\n"
             "  velto tasks --elf fw.elf --core target.core --json\n"
             "  velto tasks --elf fw.elf --gdb 127.0.0.1:3333\n"
             "\n" +
             kExitStatus},
        {"regs",
         std::string("Description:\n"
                     "  Prints the registers of every suspended task, or of the tasks named\n"
                     "  with --task (a name, or an id: 0x and the digits of the ID column of\n"
                     "  velto tasks, or decimal), rebuilt by the plug-in from the context\n"
                     "  frame that the kernel's task switch saved on each task's stack. The\n"
                     "  frame depends on the CPU port, the kernel version and how the task\n"
                     "  was switched out; registers it does not hold print as \"unavailable\"\n"
                     "  (null in JSON). The running task's registers are the CPU's: with\n"
                     "  --gdb they come from the CPU, with --core from the core's register\n"
                     "  notes, from a RAM image they are unavailable. A pc is shown as the\n"
                     "  instruction's address, bit 0 clear, on every port.\n"
                     "\n"
                     "Registers:\n"
                     "  r0-r12, sp, lr, pc, then xpsr (Cortex-M) or cpsr (ARM); s0-s31 and\n"
                     "  fpscr for tasks whose frame holds the floating-point registers.\n"
                     "\n") +
             kTargetInput +
             "\n"
             "Examples:\n"
             "  velto regs --elf fw.elf --mem 0x20000000=ram.bin\n"
             "  velto regs --elf fw.elf --core target.core --task Logger --task 0x200002C4\n"
             "  velto regs --elf fw.elf --gdb 127.0.0.1:3333 --task EventWait\n"
             "\n" +
             kExitStatus},
        {"gdbserver",
         std::string("Description:\n"
                     "  A GDB server between gdb and the target's own GDB server (QEMU's\n"
                     "  gdbstub, OpenOCD, pyOCD, a probe's server). It passes the protocol\n"
                     "  through and adds the kernel's tasks as threads: info threads lists\n"
                     "  them with their status, thread N selects one, and bt, frame and info\n"
                     "  registers show a suspended task where it was switched out. It listens\n"
                     "  on the loopback interface unless --listen names another address,\n"
                     "  serves one gdb at a time (a second is refused with a message) and\n"
                     "  waits for the next; Ctrl-C stops it. gdb's detach resumes the target\n"
                     "  (as the upstream does on detach); a disconnect leaves it as it is;\n"
                     "  kill detaches rather than ending the target. A program without the\n"
                     "  kernel is served with one thread, the CPU. lldb works as well.\n"
                     "  With --mem or --core in place of --upstream it serves a crash dump:\n"
                     "  the tasks as threads with their backtraces, nothing that runs or\n"
                     "  writes. monitor velto tasks, monitor velto regs [TASK], monitor velto\n"
                     "  why and monitor velto help show the task window, the saved registers\n"
                     "  and what the awareness found inside gdb. Its messages go to standard\n"
                     "  error; the plug-in's warnings also to gdb's console, once each.\n"
                     "  --trace logs the GDB packets; the kernel's own trace of what ran is\n"
                     "  velto trace.\n"
                     "\n"
                     "Examples:\n"
                     "  qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none \\\n"
                     "      -kernel fw.elf -S -gdb tcp:127.0.0.1:1234 &\n"
                     "  velto gdbserver --elf fw.elf --upstream 127.0.0.1:1234 --listen 3333 &\n"
                     "  gdb-multiarch fw.elf -ex 'target remote :3333'\n"
                     "\n"
                     "  In front of OpenOCD or pyOCD, which serve gdb on port 3333 themselves:\n"
                     "  velto gdbserver --elf fw.elf --upstream 127.0.0.1:3333 --listen 3334\n"
                     "\n"
                     "  A crash dump, with the CPU's registers as gdb's info registers printed\n"
                     "  them:\n"
                     "  velto gdbserver --elf fw.elf --mem 0x20000000=ram.bin --regs cpu.txt \\\n"
                     "      --listen 3334\n"
                     "  gdb-multiarch fw.elf -ex 'target remote | velto gdbserver --stdio \\\n"
                     "      --elf fw.elf --core target.core'\n"
                     "\n") +
             kExitStatus},
        {"report",
         std::string(
             "Description:\n"
             "  Tells what went wrong: the fault (its class, and the class a HardFault\n"
             "  escalated from; every status bit set, in words; the fault address where\n"
             "  the status says it is valid; the faulting instruction's function, file\n"
             "  and line; the task that ran and the CPU's mode), then every task's stack\n"
             "  verdict, the task table, stack use as bars, every task's backtrace with\n"
             "  function, file and line, its registers, and what the dump lacks to say\n"
             "  more. A dump without a fault is a report too, and says so.\n"
             "\n"
             "Dumps:\n"
             "  --core FILE    a core file of the capture module (registers before the\n"
             "                 exception, the fault status registers, the build ID), or\n"
             "                 its stored-core region's image as read out of flash; a\n"
             "                 core cut short is reported for what it holds\n"
             "  --mem ADDR=FILE ... --regs FILE\n"
             "                 a probe's dump: RAM images, the CPU's registers as text, and\n"
             "                 on a Cortex-M an image of the fault status registers from\n"
             "                 0xE000ED28 on (24 bytes: CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR)\n"
             "  --gdb HOST:PORT  a live target halted in a fault handler\n"
             "  --json prints one JSON document (docs/json-schema.md); --html FILE also\n"
             "  writes one self-contained HTML page.\n"
             "\n") +
             kTargetInput +
             "\n"
             "Examples:\n"
             "  velto report --elf fw.elf --core crash.core\n"
             "  velto report --elf fw.elf --core crash.core --html crash.html --json\n"
             "  velto report --elf fw.elf --mem 0x20000000=ram.bin --mem 0xE000ED28=scb.bin \\\n"
             "      --regs cpu.txt\n"
             "  velto report --elf fw.elf --gdb 127.0.0.1:3333\n"
             "\n" +
             kExitStatus},
        {"triage",
         std::string("Description:\n"
                     "  Groups many crash dumps by cause. Each dump (an ELF core) is matched to\n"
                     "  its program by GNU build ID in --elf-dir DIR (or is a dump of the one\n"
                     "  --elf FILE), analysed as velto report does, and named by its signature:\n"
                     "  the fault's class and reasons, the task, and the top three frames of\n"
                     "  that task by function name, the kernel's and the C library's frames left\n"
                     "  out (rule version 1, docs/triage.md). Dumps of one signature are one\n"
                     "  group, counted per build. A dump that cannot be used (unreadable,\n"
                     "  truncated, not an Arm core, no program for its build) is one error line;\n"
                     "  the run goes on. A folder given as DUMP stands for the files under it.\n"
                     "\n"
                     "Output:\n"
                     "  the groups, largest first, as text; --json: one JSON line per dump, then\n"
                     "  one line of the groups (docs/json-schema.md); --html FILE also writes\n"
                     "  the groups as one self-contained page.\n"
                     "\n"
                     "Many machines:\n"
                     "  --no-group writes only the dumps' lines; --group LINES... groups such\n"
                     "  lines (from files, - for standard input) exactly as a local run does.\n"
                     "  python3 -m velto_dask triage --scheduler ADDRESS runs the dumps' analysis\n"
                     "  on a Dask cluster this way.\n"
                     "\n"
                     "  --jobs N       worker processes (default: one per core)\n"
                     "  --plugin FILE  the plug-in library\n"
                     "\n"
                     "Examples:\n"
                     "  velto triage --elf-dir builds/ dumps/\n"
                     "  velto triage --elf-dir builds/ dumps/ --json --html groups.html\n"
                     "  velto triage --elf fw.elf --no-group a.core b.core > lines.jsonl\n"
                     "  velto triage --group lines.jsonl more-lines.jsonl --json\n"
                     "\n") +
             "Exit status:\n"
             "  0  the dumps were triaged (dumps that cannot be used are error lines)\n"
             "  1  the programs cannot be read, or --group met a line it cannot use\n"
             "  2  usage error (bad or missing options)\n"},
        {"core",
         std::string("Description:\n"
                     "  velto core assemble puts the chunks of a core that the crash capture's\n"
                     "  stream writer sent (over a UART, BLE or USB) back into the core file.\n"
                     "  The chunk files are what the transport carried: other bytes between\n"
                     "  the chunks are skipped, as are chunks whose CRC-32 does not match; the\n"
                     "  chunks may come in any order, over several files (the chunks the\n"
                     "  firmware sent again in a file of their own). When chunks are missing\n"
                     "  it names their indexes, for the firmware to send again, and writes\n"
                     "  nothing.\n"
                     "\n"
                     "Examples:\n"
                     "  velto core assemble uart0.bin resent.bin --out crash-1.core\n"
                     "\n") +
             "Exit status:\n"
             "  0  the core was written\n"
             "  1  chunks are missing (their indexes are named), or no chunks were found\n"
             "  2  usage error (bad or missing options)\n"},
        {"demo",
         std::string("Description:\n"
                     "  Boots the demo firmware of the test kernel for the chosen port under\n"
                     "  QEMU (qemu-system-arm), lets it run, halts it, prints its task window\n"
                     "  and the registers of its tasks, and stops QEMU again. The firmware is\n"
                     "  looked for in --firmware DIR, else in ../share/velto/firmware beside\n"
                     "  velto; a velto of the build tree also looks in the build's firmware.\n"
                     "\n"
                     "Ports:\n"
                     "  cortex-m3   QEMU mps2-an385\n"
                     "  cortex-m4f  QEMU mps2-an386, tasks with floating-point frames\n"
                     "  arm926      QEMU versatilepb\n"
                     "  cortex-m0   QEMU microbit, the generic Cortex-M port\n"
                     "  cortex-m7   QEMU mps2-an500, the Cortex-M4F port on FPv5\n"
                     "  cortex-m33  QEMU mps2-an505, the Cortex-M4F port in non-secure state\n"
                     "  cortex-m55  QEMU mps3-an547, the Cortex-M4F port with MVE\n"
                     "  cortex-r5   QEMU versatilepb -cpu cortex-r5f, the ARM port\n"
                     "  cortex-a9   QEMU vexpress-a9, the ARM port\n"
                     "\n"
                     "Examples:\n"
                     "  velto demo\n"
                     "  velto demo --port arm926 --run 2\n"
                     "\n") +
             kExitStatus},
        {"top",
         std::string("Description:\n"
                     "  Watches the kernel's tasks while the target runs, refreshed every\n"
                     "  --interval seconds: per task its state, priority, CPU share over the\n"
                     "  interval, activations and preemptions per second, stack use and\n"
                     "  verdict, and a sparkline of its recent CPU share. The task records\n"
                     "  are read through the program's debug information. On an all-stop GDB\n"
                     "  server (QEMU, OpenOCD) the target is halted for one pipelined batch\n"
                     "  of reads and resumed at once; the header says for how long. On a\n"
                     "  server that offers non-stop mode it is read while it runs. The target\n"
                     "  is left running however velto top ends.\n"
                     "\n"
                     "  On a terminal the view is full-screen: q quits, p pauses, s changes\n"
                     "  the sort (cpu, name, priority, stack, list order), the arrows and\n"
                     "  PgUp/PgDn scroll. Otherwise every refresh is printed as a plain-text\n"
                     "  frame, or with --json as one JSON object per line\n"
                     "  (docs/json-schema.md). A reset of the target, a stop at a breakpoint\n"
                     "  and a link that drops and comes back are said, and the view goes on;\n"
                     "  a target that exits, or a GDB server that has gone, ends velto top\n"
                     "  with one line that names it (exit status 1).\n"
                     "\n"
                     "  --record FILE writes the refreshes as JSON lines; --replay FILE shows\n"
                     "  them again, and --replay FILE --html OUT draws every task's CPU share\n"
                     "  over time in one self-contained HTML file.\n"
                     "\n"
                     "Examples:\n"
                     "  velto top --elf fw.elf --gdb 127.0.0.1:1234\n"
                     "  velto top --elf fw.elf --gdb :1234 --interval 0.2 --record run.jsonl\n"
                     "  velto top --elf fw.elf --gdb 127.0.0.1:1234 --json --count 10\n"
                     "  velto top --replay run.jsonl --html run.html\n"
                     "\n") +
             kExitStatus},
        {"trace",
         std::string("Description:\n"
                     "  Reads the kernel's trace recorder (firmware/trace/ linked into the\n"
                     "  program): which task ran when, which interrupt cut in, when tasks\n"
                     "  were made ready, created, deleted, renamed, and the user's marks.\n"
                     "  With --gdb it drains the ring while the target runs until --duration\n"
                     "  passes or Ctrl-C: on an all-stop GDB server one brief halt and one\n"
                     "  pipelined batch per drain, on a server with non-stop mode no halt;\n"
                     "  the interval follows how full the ring is. The target is left\n"
                     "  running and the files are complete however it ends. With --core or\n"
                     "  --mem it reads what the ring holds (velto trace --elf fw.elf --core\n"
                     "  crash.core --out last.json); --in reads a .vtr file again.\n"
                     "\n"
                     "  Each --out is written by its extension: .vtr the raw events (what\n"
                     "  --in reads), .json the Trace Event Format (Perfetto, chrome://tracing,\n"
                     "  speedscope), .ctf a CTF 1.8 directory (babeltrace2; one velto made is\n"
                     "  replaced, any other path refused), .html a timeline page. --stats\n"
                     "  prints each task's and interrupt's CPU share, activations, run and\n"
                     "  response times (the default without --out), with --json as one\n"
                     "  object (docs/json-schema.md). Not the packet log of velto gdbserver\n"
                     "  --trace.\n"
                     "\n"
                     "Examples:\n"
                     "  velto trace --elf fw.elf --gdb 127.0.0.1:1234 --duration 10 \\\n"
                     "      --out run.vtr --out run.html --stats\n"
                     "  velto trace --in run.vtr --out run.ctf --stats --json\n"
                     "\n") +
             kExitStatus},
    };
    // The map is built on the first call and lives until the program ends, so callers may hold
    // references and iterators into it.
    return pages;
}

// The help fits a terminal of this width, and the manual page too.
constexpr std::size_t kWidth = 80;

// text in lines of at most width columns, broken between words.
std::string Wrapped(const std::string& text, std::size_t width) {
    // Reading word by word turns any run of blanks or line breaks into one space. With width 10,
    // \"read the target\" gives \"read the\" (8 columns); adding \"target\" would make 15, so it
    // starts the next line. The result has no line break at its end.
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The test for an empty line keeps a word wider than the width from leaving a blank line
        // before it. Such a word is not cut and stands on a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

// CLI11's formatter, with the descriptions of options and commands wrapped
// to the width and the page of the command below its options.
class ManualFormatter : public CLI::Formatter {
  public:
    std::string make_option(const CLI::Option* option, bool positional) const override {
        std::stringstream out;
        // The description is wrapped to what is left beside the name column: with a column of 30,
        // that is 50 of the 80 columns. Wrapping has to come first, because format_help only
        // indents the lines it is given and does not break long ones.
        CLI::detail::format_help(
            out, make_option_name(option, positional) + make_option_opts(option),
            Wrapped(make_option_desc(option), kWidth - get_column_width()), get_column_width());
        return out.str();
    }

    std::string make_subcommand(const CLI::App* command) const override {
        std::stringstream out;
        // The same wrapping as for options, so that the list of commands lines up with the list of
        // options. The display name includes the command's aliases, if it has any.
        CLI::detail::format_help(out, command->get_display_name(true),
                                 Wrapped(command->get_description(), kWidth - get_column_width()),
                                 get_column_width());
        return out.str();
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::string own = CLI::Formatter::make_footer(app);
        // The application is recognised by having no parent, not by its name. A command nested
        // under another is looked up by its own name alone, and where Pages has no entry for it
        // only CLI11's own footer is shown.
        const auto page = Pages().find(app->get_parent() == nullptr ? "velto" : app->get_name());
        if (page == Pages().end()) {
            return own;
        }
        return own + page->second;
    }

    // An option as the help names it: "--elf FILE", "-h,--help"; an
    // operand by its value: "DUMP ...".
    std::string OptionName(const CLI::Option* option) const {
        // CLI11 builds the option part from the value's type name and adds notes such as REQUIRED.
        // An operand is shown by its type name instead, with dots when it may take more than one
        // value.
        std::string name =
            option->nonpositional()
                ? make_option_name(option, false) + make_option_opts(option)
                : option->get_type_name() + (option->get_items_expected_max() > 1 ? " ..." : "");
        // The manual shows required options by their place in the synopsis, so the marker is taken
        // out. It is 9 characters long with its leading space: \"--elf FILE REQUIRED\" has it at
        // position 10, and what stays is \"--elf FILE\".
        const std::size_t required = name.find(" REQUIRED");
        if (required != std::string::npos) {
            name.erase(required, 9);
        }
        return name;
    }
};

// The manual page in roff (man(7)), made from the same texts as the help.

// Text as roff: backslashes as \e, - as a minus sign, a leading . or ' kept
// from being read as a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A backslash starts an escape in roff, so a bare one would swallow the characters after
        // it. A plain - may be set as a typographic hyphen, which breaks options that a reader
        // copies or searches for; the escaped form stays a minus sign.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // roff takes a line that begins with . or ' as a request and would not print it. The \\& put
    // in front has no width but moves the character away from the start. Only the first character
    // is tested, so text should be a single line that the caller puts at the start of an output
    // line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

std::size_t Indent(const std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    // A line of blanks alone counts as indented by its whole length, so taking the substring from
    // the indent gives an empty text rather than running past the end.
    return first == std::string::npos ? line.size() : first;
}

// One section of a page: its heading ("Examples") and its lines.
struct PageSection {
    std::string heading;
    // The lines keep their leading spaces, because Filled and Verbatim read the structure from the
    // indent.
    std::vector<std::string> lines;
};

// A page's sections, split at the lines "Heading:" at the left margin; lines
// at the left margin that are no heading (a pointer to --help) are left out.
std::vector<PageSection> Sections(const std::string& page) {
    std::vector<PageSection> sections;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        // Blank lines go to the other branch and stay in the section, since Filled parts
        // paragraphs by them. Text before the first heading has no section to go to and is
        // dropped.
        if (!line.empty() && line[0] != ' ') {
            if (line.back() == ':') {
                // The heading is stored without its colon, which is the form ManPage compares with
                // and prints.
                sections.push_back({line.substr(0, line.size() - 1), {}});
            }
        } else if (!sections.empty()) {
            sections.back().lines.push_back(line);
        }
    }
    // Blank lines at the end only separate one section from the next in the help. Dropping them
    // also makes sections comparable: the main page has a blank line after the exit status, before
    // its pointer to --help, while the commands' pages end right after it. Without this step the
    // same text would look different in ManPage and be repeated for each command.
    for (PageSection& section : sections) {
        while (!section.lines.empty() && section.lines.back().empty()) {
            section.lines.pop_back();
        }
    }
    return sections;
}

// Lines kept as they are (examples), at the page's indent (7 columns): a
// line too long for 80 columns there goes on after a backslash, as a shell
// reads it.
std::string Verbatim(const std::vector<std::string>& lines) {
    constexpr std::size_t kRoom = 80 - 7;
    // Between .nf and .fi roff keeps the line breaks as they are; .fi must close the block, or the
    // prose after it would not be filled.
    std::string out = ".PP\n.nf\n";
    for (const std::string& line : lines) {
        // Takes off the two columns by which the help indents its content, or fewer when the line
        // has fewer. Deeper indent, as on the continuation lines of a command, is kept.
        std::string text = line.substr(std::min<std::size_t>(2, Indent(line)));
        while (text.size() > kRoom) {
            // The search starts at column 71, two short of the 73 available, which leaves room for
            // the space and the backslash. A 90-character line whose last blank up to there is at
            // 70 gives 70 characters plus these two, 72 in all, and leaves 19 for the next line.
            const std::size_t cut = text.rfind(' ', kRoom - 2);
            // With no blank to break at, or only those of the indent, the line is left too long.
            // Cutting inside the indent would print an empty line with a backslash and bring the
            // text no further.
            if (cut == std::string::npos || cut <= Indent(text)) {
                break;
            }
            out += Roff(text.substr(0, cut)) + " \\e\n";
            // The rest is indented four columns deeper than the line it continues, so a second
            // continuation stands deeper than the first. The blank at the cut is dropped, as the
            // one before the backslash replaces it. The loop then tests the new line again, with
            // its indent counted.
            text = std::string(Indent(text) + 4, ' ') + text.substr(cut + 1);
        }
        out += Roff(text) + "\n";
    }
    return out + ".fi\n";
}

// Prose and tables of the help as filled roff: a line "  TAG  text" (two
// spaces or more after the tag) starts a tagged paragraph, as does a line
// whose next line is indented deeper; deeper lines continue it; other lines
// at two columns are prose, paragraphs parted by blank lines.
std::string Filled(const std::vector<std::string>& lines) {
    std::string out;
    // Records which kind of paragraph is open. None, at the start and after a blank line, means
    // that the next line must open a new one, whatever its indent.
    enum class Mode { None, Prose, Tagged } mode = Mode::None;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // No roff is written for a blank line; the request that opens the next paragraph makes the
        // space. Resetting the mode also stops a deeper line after the blank from being joined to
        // the paragraph before it.
        if (line.empty()) {
            mode = Mode::None;
            continue;
        }
        const std::size_t indent = Indent(line);
        const std::string text = line.substr(indent);
        // This test comes before the search for a tag, so a continuation line that happens to hold
        // two adjacent spaces is still plain text of the open paragraph.
        if (indent > 2 && mode != Mode::None) {
            out += Roff(text) + "\n";
            continue;
        }
        const std::size_t gap = text.find("  ");
        // The next line must be at least two columns deeper to count, so a difference of one
        // column does not make this line a tag.
        const bool deeperNext =
            i + 1 < lines.size() && !lines[i + 1].empty() && Indent(lines[i + 1]) > indent + 1;
        // .TP takes the first line after it as the tag and the following ones as its indented
        // text. \"1  an input that cannot be used\" has its gap at position 1, so the tag is \"1\"
        // and the text starts at \"an input\", however many spaces lie between them.
        if (gap != std::string::npos) {
            out += ".TP\n" + Roff(text.substr(0, gap)) + "\n" +
                   Roff(text.substr(text.find_first_not_of(' ', gap))) + "\n";
            mode = Mode::Tagged;
        } else if (deeperNext && mode != Mode::Prose) {
            out += ".TP\n" + Roff(text) + "\n";
            mode = Mode::Tagged;
        } else {
            // Only the first line of a run of prose opens a paragraph; the lines after it are
            // filled into the same one. After a tagged paragraph the request is needed as well,
            // since it ends the tag's indent.
            if (mode != Mode::Prose) {
                out += ".PP\n";
            }
            out += Roff(text) + "\n";
            mode = Mode::Prose;
        }
    }
    return out;
}

const PageSection* Find(const std::vector<PageSection>& sections, const std::string& heading) {
    for (const PageSection& section : sections) {
        if (section.heading == heading) {
            // Points into the caller's vector, so it is valid only while that vector lives and is
            // not changed. When a heading occurs twice, the first one is found.
            return &section;
        }
    }
    return nullptr;
}

// The manual page of velto and all its commands.
std::string ManPage(const CLI::App& velto, const ManualFormatter& format) {
    // The main page must have the sections Description, Exit status, Files and Examples, since the
    // results of Find for them are used without a test. Renaming one of these headings in Pages
    // means changing it here too.
    const std::vector<PageSection> main = Sections(Pages().at("velto"));
    std::string description = velto.get_description();
    if (!description.empty()) {
        // The NAME section is by custom a phrase, not a sentence: the first letter becomes small
        // and the final period goes. The cast to unsigned char is needed because std::tolower is
        // undefined for negative values, which a plain char may hold.
        description[0] =
            static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
        if (description.back() == '.') {
            description.pop_back();
        }
    }
    std::string page = ".TH VELTO 1 \"" VELTO_RELEASE_DATE "\" \"velto " VELTO_VERSION
                       "\" \"User Commands\"\n"
                       ".SH NAME\nvelto \\- " +
                       Roff(description) + "\n.SH SYNOPSIS\n";
    // The empty filter asks CLI11 for all registered subcommands. The overload without an argument
    // returns only those parsed on the command line, and when --manual-page runs there need not be
    // any.
    const std::vector<const CLI::App*> commands = velto.get_subcommands({});
    for (const CLI::App* command : commands) {
        std::vector<const CLI::App*> forms = command->get_subcommands({});
        // A command with nested commands is shown in the synopsis by these alone, one entry each;
        // a command without any stands for itself, so it still gets its entry.
        if (forms.empty()) {
            forms.push_back(command);
        }
        for (const CLI::App* form : forms) {
            std::string named = "velto " + command->get_name();
            if (form != command) {
                named += " " + form->get_name();
            }
            page += ".B " + Roff(named) + "\n";
            std::string positionals;
            for (const CLI::Option* option : form->get_options()) {
                // Required options are printed at once, before [OPTIONS], while operands are held
                // back to follow it. For velto gdbserver this gives the name in bold, then --elf
                // FILE, then [OPTIONS]. Options that are not required are left to that
                // placeholder.
                if (option->get_required() && option->nonpositional()) {
                    page += Roff(format.OptionName(option)) + "\n";
                } else if (option->get_required()) {
                    positionals += Roff(format.OptionName(option)) + "\n";
                }
            }
            page += "[\\fIOPTIONS\\fR]\n" + positionals + ".br\n";
        }
    }
    page += ".B velto\n\\-\\-help | \\-\\-version\n";
    page += ".SH DESCRIPTION\n" + Filled(Find(main, "Description")->lines);
    page += ".SH COMMANDS\n";
    // Collected while the commands are walked, because their sections come after COMMANDS in the
    // finished page.
    std::string examples, exitStatus;
    for (const CLI::App* command : commands) {
        const std::string name = command->get_name();
        page += ".SS velto " + Roff(name) + "\n.PP\n" + Roff(command->get_description()) + "\n";
        const auto own = Pages().find(name);
        // A command without a page of its own gets an empty list, and so is still documented by
        // its description and options.
        const std::vector<PageSection> sections =
            own == Pages().end() ? std::vector<PageSection>{} : Sections(own->second);
        for (const PageSection& section : sections) {
            if (section.heading == "Examples") {
                examples += ".SS velto " + Roff(name) + "\n" + Verbatim(section.lines);
            } else if (section.heading == "Exit status") {
                // Both sides are compared line by line, indent included. Only triage and core have
                // codes of their own and are added below the common list; even a change of spacing
                // in another page's text would make it appear there too.
                if (section.lines != Find(main, "Exit status")->lines) {
                    exitStatus += ".SS velto " + Roff(name) + "\n" + Filled(section.lines);
                }
            } else if (section.heading == "Description") {
                page += Filled(section.lines);
            } else {
                // Other headings, such as Columns, Ports or Target, have no section of their own
                // in the manual. They become a bold label within the command's part, with their
                // tables set by Filled.
                page += ".PP\n.B " + Roff(section.heading) + "\n" + Filled(section.lines);
            }
        }
        // Unlike in the synopsis, the command itself comes first even when it has nested commands,
        // so the options it declares directly are listed as well.
        std::vector<const CLI::App*> forms = {command};
        for (const CLI::App* form : command->get_subcommands({})) {
            forms.push_back(form);
        }
        for (const CLI::App* form : forms) {
            // Only a nested command gets a heading and its description here; those of the command
            // itself were written above.
            if (form != command) {
                page += ".PP\n.B velto " + Roff(name + " " + form->get_name()) + "\n.br\n" +
                        Roff(form->get_description()) + "\n";
            }
            page += ".PP\n.B Options\n";
            for (const CLI::Option* option : form->get_options()) {
                // The description goes in without Wrapped, since roff fills the text to the
                // reader's width. This list takes all options of the form, the required ones again
                // included.
                page += ".TP\n" + Roff(format.OptionName(option)) + "\n" +
                        Roff(option->get_description()) + "\n";
            }
        }
    }
    // The common codes come first, then those of the commands that differ, each under its own
    // subheading. The examples below follow the same order: the main page's, then the commands' in
    // the order they were registered.
    page += ".SH \"EXIT STATUS\"\n" + Filled(Find(main, "Exit status")->lines) + exitStatus;
    page += ".SH FILES\n" + Filled(Find(main, "Files")->lines);
    page += ".SH EXAMPLES\n" + Verbatim(Find(main, "Examples")->lines) + examples;
    // This text is already roff and does not pass through Roff, so its minus signs are escaped by
    // hand. Passing it through would print the requests and escapes as text.
    page +=
        ".SH \"SEE ALSO\"\n"
        ".BR gdb (1),\n.BR lldb (1),\n.BR qemu\\-system\\-arm (1);\n"
        "the user guide, /usr/share/doc/velto/docs/user\\-guide.md in the Debian\n"
        "package (docs/user\\-guide.md of the sources).\n";
    return page;
}

}  // namespace

void AddManual(CLI::App& velto) {
    // The formatter is shared by the application and the --manual-page callback, so the names of
    // options are made by the same object in the help and in the manual.
    auto format = std::make_shared<ManualFormatter>();
    velto.formatter(format);
    // Prints the manual page in roff for the build to install (not in the
    // help: the page is what man velto shows).
    velto
        .add_flag_callback("--manual-page",
                           [&velto, format] {
                               // Runs while the command line is parsed, by which time main has
                               // added all commands, so the page covers them. The callback holds
                               // velto by reference, so the application must outlive it. Throwing
                               // Success ends the parse at once, and main returns its exit code
                               // without running a command or asking for one.
                               std::cout << ManPage(velto, *format);
                               throw CLI::Success();
                           })
        ->group("")
        ->trigger_on_parse();
    velto.set_version_flag("--version", "velto " VELTO_VERSION);
}

}  // namespace velto::cli
