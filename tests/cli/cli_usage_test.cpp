// SPDX-License-Identifier: Apache-2.0
// Usage errors of every command: exit 2 and one line in velto's own words
// that names what was not understood and points at the command's help;
// inputs that cannot be used exit 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_support.h"
#include "run_velto.h"

namespace {

// Judges velto from outside, by its exit status and the text it prints. A table of argument lists
// drives the first test, each row going through ExpectOneLineError. The Ctrl-C test needs velto
// still running, so it starts it with SpawnVelto, waits for the signal handler to show up in
// /proc, sends the signal and collects the status itself. The last two tests look at finished runs
// from RunVelto. The tests share no state; within the Ctrl-C test one listening socket serves all
// the commands in turn.
TEST(VeltoUsage, OneRuleForEveryCommand) {
    const std::string elf = fixture::Path("m3.elf").string();
    const std::string ram = fixture::Path("m3_ram.bin").string();
    // The rows that expect "No such file or directory" rest on this path not existing, so the
    // directory must stay one that no machine running the tests has.
    const std::string missing = "/nonexistent/fw.elf";
    // One row is one run of velto. The rows share nothing and leave nothing for each other, so a
    // new one can go anywhere; they are grouped only for the reader.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // The message is a part of the expected line, not always the whole: some rows stop at "got
        // '" because the fixture's path follows, which differs between machines, and others hold a
        // single word such as "excludes". The same arguments may stand in two rows to look for two
        // parts of one line, as `top --replay` on the RAM dump does. The address 0x100000000 is
        // the first that no longer fits in 32 bits, hence "bad address".
        std::string message;
    } cases[] = {
        {{},
         2,
         "no command given (commands: tasks, regs, gdbserver, demo, report, top, triage, core, "
         "trace) "
         "(see "
         "velto --help)"},
        {{"foo"},
         2,
         "unknown command 'foo' (commands: tasks, regs, gdbserver, demo, report, top, triage, "
         "core, trace)"},
        {{"task"}, 2, "unknown command 'task'; did you mean 'tasks'? (see velto --help)"},
        {{"gdb", "--elf", elf}, 2, "unknown command 'gdb'; did you mean 'gdbserver'?"},
        {{"rgs"}, 2, "did you mean 'regs'?"},
        {{"--bogus"}, 2, "unknown option '--bogus' (see velto --help)"},
        {{"tasks", "--bogus"}, 2, "unknown option '--bogus' (see velto tasks --help)"},
        // A mistyped option: the nearest of the command's, its value left alone.
        {{"report", "--cor", "x"},
         2,
         "unknown option '--cor'; did you mean '--core'? (see velto report --help)"},
        {{"top", "--intervall=2"}, 2, "unknown option '--intervall=2'; did you mean '--interval'?"},
        {{"--verison"},
         2,
         "unknown option '--verison'; did you mean '--version'? (see velto --help)"},
        // Within a command of commands, its own.
        {{"core", "asemble"},
         2,
         "unknown command 'asemble'; did you mean 'assemble'? (see velto core --help)"},
        {{"core", "assemble", "--ot", "x.core", "a.bin"},
         2,
         "unknown option '--ot'; did you mean '--out'? (see velto core assemble --help)"},
        {{"core"}, 2, "no command given (commands: assemble) (see velto core --help)"},
        {{"regs", "--elf", elf, "--mem", "0x20000000=" + ram, "stray"},
         2,
         "unexpected argument 'stray' (see velto regs --help)"},
        {{"tasks", "--elf"}, 2, "--elf needs a value"},
        {{"tasks", "--elf", elf, "--mem", ram}, 2, "--mem: expected ADDR=FILE, got '"},
        {{"tasks", "--elf", elf, "--mem", "0x100000000=" + ram}, 2, "--mem: bad address"},
        {{"tasks", "--elf", elf, "--gdb", "127.0.0.1:1", "--mem", "0x20000000=" + ram},
         2,
         "excludes"},
        {{"tasks", "--elf", elf, "--gdb", "localhost"}, 2, "--gdb: expected HOST:PORT"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--upstream-timeout", "abc"},
         2,
         "--upstream-timeout: 'abc' is not a number (see velto gdbserver --help)"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--upstream-timeout", "-5"},
         2,
         "--upstream-timeout: must be from 100 to 600000 ms, got -5"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--link-latency", "-1"},
         2,
         "--link-latency: must be from 0 to 10000 ms, got -1"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--link-bandwidth", "0"},
         2,
         "--link-bandwidth: must be from 100 to"},
        {{"gdbserver", "--elf", elf, "--upstream", "host:0"}, 2, "--upstream: expected HOST:PORT"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--listen", "::1:3333"},
         2,
         "--listen: expected HOST:PORT, got '::1:3333' (write an IPv6 address in brackets)"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--mem", "0x20000000=" + ram},
         2,
         "give either --upstream or a dump (--mem, --core), not both (see velto gdbserver --help)"},
        {{"gdbserver", "--elf", elf}, 2, "give --upstream HOST:PORT, or a dump with --mem"},
        {{"report", "--elf", elf}, 2, "give the dump (--core FILE, or --mem ADDR=FILE with --regs"},
        {{"report", "--elf", elf, "--gdb", "127.0.0.1:1", "--regs", "cpu.txt"},
         2,
         "--regs goes with a dump (--mem, --core): a live target has its own (see velto report "
         "--help)"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--stdio", "--listen", ":3333"},
         2,
         "--stdio excludes --listen"},
        {{"gdbserver", "--elf", elf, "--mem", "0x20000000=" + ram, "stray"},
         2,
         "unexpected argument 'stray' (see velto gdbserver --help)"},
        {{"gdbserver", "--elf", elf, "--mem", ram}, 2, "--mem: expected ADDR=FILE, got '"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--regs", elf},
         2,
         "--regs goes with a dump (--mem, --core)"},
        {{"demo", "--run", "100"}, 2, "--run: must be from 0 to 60 seconds, got 100"},
        {{"demo", "--port", "z80"}, 2, "--port: 'z80' is not one of cortex-m3, cortex-m4f, arm926"},
        {{"top", "--elf", elf}, 2, "give --elf FILE and --gdb HOST:PORT, or --replay FILE"},
        {{"top", "--elf", elf, "--gdb", ":1", "--interval", "0"},
         2,
         "--interval: must be from 0.05 to 3600 seconds, got 0"},
        // Not finite: refused like any number out of range, everywhere.
        {{"top", "--elf", elf, "--gdb", ":1", "--interval", "nan"},
         2,
         "--interval: 'nan' is not a finite number"},
        {{"top", "--elf", elf, "--gdb", ":1", "--interval", "-inf"},
         2,
         "--interval: '-inf' is not a finite number"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--link-latency", "NaN"},
         2,
         "--link-latency: 'NaN' is not a finite number"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--link-bandwidth", "inf"},
         2,
         "--link-bandwidth: 'inf' is not a finite number"},
        {{"gdbserver", "--elf", elf, "--upstream", ":1", "--upstream-timeout", "1e999"},
         2,
         "--upstream-timeout: "},
        {{"demo", "--run", "nan"}, 2, "--run: 'nan' is not a finite number"},
        {{"top", "--elf", elf, "--gdb", ":1", "--html", "out.html"},
         2,
         "--html draws a recording: give it with --replay FILE (see velto top --help)"},
        {{"top", "--replay", ram, "--gdb", ":1"}, 2, "--replay shows a recording: give no"},
        // Unusable inputs: 1, the same for every command.
        {{"tasks", "--elf", missing}, 1, "cannot read '" + missing + "'"},
        {{"gdbserver", "--elf", missing, "--upstream", ":1"}, 1, "cannot read '" + missing + "'"},
        {{"gdbserver", "--elf", elf, "--core", missing}, 1, "cannot read '" + missing + "'"},
        {{"gdbserver", "--elf", elf, "--mem", "0x20000000=" + ram, "--regs", missing},
         1,
         "cannot read '" + missing + "'"},
        {{"top", "--elf", missing, "--gdb", ":1"}, 1, "cannot read '" + missing + "'"},
        {{"top", "--replay", missing}, 1, "cannot open the recording '" + missing + "'"},
        {{"top", "--replay", ram}, 1, " line 1: not a refresh of velto top"},
        {{"top", "--replay", ram}, 1, "binary data, where a recording holds JSON lines"},
        // Files that cannot be used say the system's reason.
        {{"top", "--replay", missing},
         1,
         "cannot open the recording '" + missing + "': No such file or directory"},
        {{"top", "--replay", "/dev/null", "--html", "/nonexistent/top.html"},
         1,
         "cannot write '/nonexistent/top.html': No such file or directory"},
        {{"top", "--elf", elf, "--gdb", ":1", "--record", "/nonexistent/top.rec"},
         1,
         "cannot write the recording '/nonexistent/top.rec': No such file or directory"},
        {{"triage", "--group", missing}, 1, "cannot read '" + missing + "': No such file"},
        {{"trace", "--in", missing}, 1, "cannot open '" + missing + "': No such file"},
    };
    for (const Case& c : cases) {
        ExpectOneLineError(c.args, c.exitCode, c.message);
    }
}

// Ctrl-C ends every command with 130, whether it ends at once or first
// does what it must (velto top and velto trace let the target go, velto
// gdbserver stops serving): each is caught waiting, on a GDB server that
// takes the connection and never answers, or on its standard input.
TEST(VeltoUsage, CtrlCEndsEveryCommandWith130) {
    // Nothing in this test calls accept. The kernel completes the handshake for a listening socket
    // by itself, so velto's connect succeeds and its first request then waits for a reply that
    // does not come.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one; a fixed port could
    // collide with another program or a parallel test run.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
    // Connections that are never accepted stay in this queue even after the velto that made them
    // has ended, so it must have room for those of all the commands below together.
    ASSERT_EQ(listen(silent, 16), 0);
    // Reads back the port the kernel chose, overwriting the address given to bind. It comes in
    // network byte order, which is why the next line passes it through ntohs.
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string gdb = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string elf = fixture::Path("m3.elf").string();
    // Each command here must block until it is interrupted; one that finishes by itself would exit
    // with its own status instead of 130. All but triage are pointed at the silent server, while
    // triage reads its group from standard input. The first word also names the command in a
    // failure's trace.
    const std::vector<std::vector<std::string>> commands = {
        {"tasks", "--elf", elf, "--gdb", gdb},
        {"regs", "--elf", elf, "--gdb", gdb},
        {"report", "--elf", elf, "--gdb", gdb},
        {"top", "--elf", elf, "--gdb", gdb, "--json"},
        {"trace", "--elf", elf, "--gdb", gdb},
        {"gdbserver", "--elf", elf, "--upstream", gdb, "--listen", "0"},
        {"triage", "--group", "-"},
    };
    // Serves as standard output for every command, so what they print there is dropped and cannot
    // fill a pipe that nobody reads. Standard error is kept apart and shown when a check fails.
    const int null = open("/dev/null", O_RDWR);
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        int in[2];
        // The test holds the write end, in[1], until velto has ended: closing it sooner would give
        // triage an end of file, and it would finish without any Ctrl-C. O_CLOEXEC keeps velto
        // from inheriting a copy of that end.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);  // open, and silent, until the end
        const SpawnedVelto velto = SpawnVelto(args, in[0], null);
        close(in[0]);
        // Once velto has its handler (SigCgt holds SIGINT), and a moment
        // later, when it waits.
        const auto caught = [&] {
            // Opened anew on each call, since the kernel writes the text out when it is read and
            // an open stream would go on showing an old state.
            std::ifstream status("/proc/" + std::to_string(velto.pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGINT is 2, so a
                // mask of 0000000000000002 shifted right by 1 leaves 1: caught. The 7 skipped
                // characters are the label, and stoull passes over the blank after it.
                if (line.starts_with("SigCgt:"))
                    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
            }
            // Also the answer when the status cannot be read, so the loop below simply tries
            // again.
            return false;
        };
        // Up to 200 looks 50 ms apart, about 10 s. Running out is not an error here: the signal is
        // sent anyway, and a velto without a handler is then killed by it, which the WIFEXITED
        // check reports.
        for (int i = 0; i < 200 && !caught(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(velto.pid, SIGINT);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while velto runs and its pid once it has ended, filling
        // in the status. The loop gives it about 10 s, so a command that ignores the signal cannot
        // hang the test.
        for (int i = 0; i < 200 && waitpid(velto.pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // If the loop already collected velto, this call returns -1, as there is no such child any
        // more, and leaves the status alone. Only 0 means it is still running; then it is killed
        // and waited for, so that no process is left behind for the next command.
        if (waitpid(velto.pid, &status, WNOHANG) == 0) {
            kill(velto.pid, SIGKILL);
            waitpid(velto.pid, &status, 0);
            ADD_FAILURE() << "did not end within 10 s of Ctrl-C";
        }
        const std::string err = ReadUntil(velto.err);
        close(velto.err);
        close(in[1]);
        // A process killed by SIGINT has no exit code, even though a shell would show 130 (128 +
        // 2) for it. So velto must exit by itself with that number, and WEXITSTATUS means
        // something only once this holds.
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    }
    close(null);
    close(silent);
}

// A QEMU that ends at once is reported as that, not as a wait that ran out.
TEST(VeltoUsage, DemoSaysWhatHappenedToQemu) {
    // /bin/false stands in for QEMU because it exits at once with a failure, whatever arguments it
    // gets.
    const VeltoRun run = RunVelto({"demo", "--qemu", "/bin/false"});
    // Checked before anything else: without the firmware the expectations below would fail for a
    // reason that has nothing to do with QEMU.
    if (run.err.find("no demo firmware") != std::string::npos)
        GTEST_SKIP() << "the demo firmware is not built: " << run.err;
    EXPECT_EQ(run.exitCode, 1);
    // The text is matched only up to "in ", leaving what follows the count of starts open.
    EXPECT_NE(run.err.find("velto: QEMU ended at start-up (3 starts in "), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("within"), std::string::npos) << run.err;
}

// The exit codes are looked for in the main help, the forms of the values in that of gdbserver.
// The match is on exact text, so the two spaces in "2  usage error" count, and a change to the
// layout of the help shows up here.
TEST(VeltoUsage, HelpSaysTheExitCodesAndOneFormForEachValue) {
    const VeltoRun top = RunVelto({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("2  usage error"), std::string::npos) << top.out;
    const VeltoRun help = RunVelto({"gdbserver", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* form : {"--elf FILE", "--upstream HOST:PORT", "--listen HOST:PORT",
                             "--plugin FILE", "or in ../lib", "--upstream-timeout MS"}) {
        EXPECT_NE(help.out.find(form), std::string::npos) << form << "\n" << help.out;
    }
    // No value may be left with the bare placeholder TEXT, which would not tell the reader what to
    // give.
    EXPECT_EQ(help.out.find("TEXT"), std::string::npos) << help.out;
}

}  // namespace
