// SPDX-License-Identifier: Apache-2.0
// velto top against the test kernel under QEMU: its shares against the
// kernel's counters read independently before and after, how much of the
// time the target still runs at five refreshes a second, the full-screen
// view in tmux, a recording replayed and drawn in Chromium, and the target
// left running however velto top ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/live/boot.h"
#include "run_velto.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kFirmware = VELTO_FIRMWARE_DIR;
const fs::path kBench = VELTO_BENCH_FIRMWARE_DIR;

std::vector<std::string> Machine(const std::string& m) {
    return {"-M", m, "-nographic", "-monitor", "none", "-serial", "none"};
}

// QEMU running elf (the tasks have started and settled), with nothing
// connected to its gdbstub.
struct Running {
    velto::live::Qemu qemu;
    std::string elf;
    std::string gdb() const { return "127.0.0.1:" + std::to_string(qemu.port()); }
};

std::optional<Running> Start(const fs::path& elf, const std::string& machine) {
    velto::live::QemuOptions options;
    options.executable = VELTO_QEMU_ARM;
    options.machine = Machine(machine);
    options.kernel = elf;
    auto started = velto::live::BootFirmware(options);
    EXPECT_TRUE(started) << started.error().message;
    if (!started) {
        return std::nullopt;
    }
    EXPECT_TRUE(started->target->Resume());
    started->target.reset();  // QEMU runs on once its client is gone
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Running{std::move(started->qemu), elf.string()};
}

// The kernel's time and each task's ExecTotal, read in one halt over a
// connection of the test's own.
// QEMU halts the target when a client connects: the time read is the time
// at the connection, and the target runs again from the resume.
struct Counters {
    uint32_t time = 0;
    std::map<std::string, uint32_t> exec;  // by task name
    Clock::time_point at;                  // connected
    Clock::time_point resumed;             // let go
};

Counters Read(const Running& r) {
    Counters c;
    auto symbols = velto::live::LoadProgramSymbols(r.elf);
    EXPECT_TRUE(symbols);
    c.at = Clock::now();
    auto target =
        velto::live::LiveTarget::Connect(std::move(*symbols), {"127.0.0.1", r.qemu.port()});
    EXPECT_TRUE(target) << target.error().message;
    if (!target) {
        return c;
    }
    EXPECT_TRUE((*target)->Halt());
    const velto::SymbolSource& s = (*target)->Symbols();
    const auto word = [&](uint32_t address) {
        uint8_t b[4] = {};
        EXPECT_TRUE((*target)->Memory().Read(address, b));
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    };
    const uint32_t global = s.Global("OS_Global")->value;
    c.time = word(global + s.Member("OS_GLOBAL_STRUCT", "Time")->value);
    const uint32_t next = s.Member("OS_TASK_STRUCT", "pNext")->value;
    const uint32_t exec = s.Member("OS_TASK_STRUCT", "ExecTotal")->value;
    const uint32_t name = s.Member("OS_TASK_STRUCT", "Name")->value;
    for (uint32_t t = word(global + s.Member("OS_GLOBAL_STRUCT", "pTask")->value); t != 0;
         t = word(t + next)) {
        char text[16] = {};
        EXPECT_TRUE((*target)->Memory().Read(word(t + name),
                                             std::span(reinterpret_cast<uint8_t*>(text), 15)));
        c.exec[text] = word(t + exec);
    }
    EXPECT_TRUE((*target)->Resume());
    c.resumed = Clock::now();
    return c;
}

// Kernel ticks per millisecond of the wall time the target was let run
// between two reads.
double TicksPerMs(const Counters& a, const Counters& b) {
    return (b.time - a.time) / std::chrono::duration<double, std::milli>(b.at - a.resumed).count();
}

// The target runs: its time goes on (by half as much as the wall time at
// least; a halted target's stands still).
void ExpectRunning(const Running& r) {
    const Counters a = Read(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Counters b = Read(r);
    EXPECT_GT(TicksPerMs(a, b), 0.5);
}

std::vector<json> Lines(const std::string& out) {
    std::vector<json> refreshes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        refreshes.push_back(json::parse(line));
    }
    return refreshes;
}

TEST(TopLive, SharesAreTheKernelsCountersAndTheWorkersShareEvenly) {
    auto r = Start(kFirmware / "cm4f-v42200.elf", "mps2-an386");
    ASSERT_TRUE(r);
    const Counters before = Read(*r);
    const VeltoRun run = RunVelto({"top", "--elf", r->elf, "--gdb", r->gdb(), "--json", "--count",
                                   "6", "--interval", "0.25"});
    const Counters after = Read(*r);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> refreshes = Lines(run.out);
    ASSERT_EQ(refreshes.size(), 6u);
    // The mean share over the refreshes against the counters' share over
    // the whole span.
    std::map<std::string, double> shown;
    for (std::size_t i = 1; i < refreshes.size(); ++i) {
        EXPECT_EQ(refreshes[i]["method"], "counters");
        EXPECT_DOUBLE_EQ(refreshes[i]["idle_cpu"].get<double>(), 0.0);
        for (const json& t : refreshes[i]["tasks"]) {
            shown[t["name"]] += t["cpu"].get<double>() / (refreshes.size() - 1);
        }
    }
    ASSERT_EQ(shown.size(), 8u);
    for (const auto& [name, cpu] : shown) {
        const double counted =
            100.0 * (after.exec.at(name) - before.exec.at(name)) / (after.time - before.time);
        EXPECT_NEAR(cpu, counted, 2.0) << name;
    }
    EXPECT_NEAR(shown["WorkerA"], 50, 5);
    EXPECT_NEAR(shown["WorkerA"], shown["WorkerB"], 5);
    // And the target runs on after velto top.
    ExpectRunning(*r);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ticks per millisecond with no one attached: the median of three short
// spans between reads of the test's own.
double Alone(const Running& r) {
    std::vector<double> spans;
    for (int i = 0; i < 3; ++i) {
        const Counters a = Read(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        spans.push_back(TicksPerMs(a, Read(r)));
    }
    return Median(spans);
}

// The share of the wall time the target ran while velto top refreshed five
// times a second, by the kernel's ticks (QEMU's clock stands while the
// gdbstub holds the CPU): the median of the ticks per millisecond between
// velto top's refreshes (its kernel time and host time) against the same
// with no one attached just before and just after. A QEMU starved of the
// host's CPU loses ticks, which only ever makes the share look smaller, so
// the measure is taken again (up to four times) until one, with quiet spans
// that lost less than a tenth on both sides, reaches the bound.
TEST(TopLive, TargetRunsAlmostAllTheTimeAtFiveRefreshesASecond) {
    struct Case {
        fs::path elf;
        std::size_t tasks;
        double least;
    } cases[] = {
        {kFirmware / "cm4f-v42200.elf", 8, 0.95},
        {kBench / "bench-cm4f-100.elf", 100, 0.90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elf.string());
        auto r = Start(c.elf, "mps2-an386");
        ASSERT_TRUE(r);
        std::string tried;
        double best = 0;
        for (int attempt = 0; attempt < 4 && best < c.least; ++attempt) {
            const double before = Alone(*r);
            const VeltoRun run = RunVelto({"top", "--elf", r->elf, "--gdb", r->gdb(), "--json",
                                           "--count", "11", "--interval", "0.2"});
            const double after = Alone(*r);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const std::vector<json> refreshes = Lines(run.out);
            ASSERT_EQ(refreshes.size(), 11u);
            EXPECT_EQ(refreshes.back()["tasks"].size(), c.tasks);
            std::vector<double> intervals;
            std::vector<double> paused;
            for (std::size_t i = 1; i < refreshes.size(); ++i) {
                const json& a = refreshes[i - 1];
                const json& b = refreshes[i];
                intervals.push_back(
                    (b["time"].get<uint32_t>() - a["time"].get<uint32_t>()) /
                    (1000 * (b["elapsed_s"].get<double>() - a["elapsed_s"].get<double>())));
                paused.push_back(b["paused_ms"].get<double>());
            }
            const double share = Median(intervals) / ((before + after) / 2);
            const bool quiet = std::min(before, after) >= 0.9;
            tried += fmt::format(
                "{:.1f}% (alone {:.3f} and {:.3f} ticks/ms, median pause "
                "{:.2f} ms){}; ",
                100 * share, before, after, Median(paused), quiet ? "" : " not counted");
            if (quiet) {
                best = std::max(best, share);
            }
        }
        std::printf("%zu tasks: ran %.1f%% of the time with velto top; measured %s\n", c.tasks,
                    100 * best, tried.c_str());
        EXPECT_GE(best, c.least) << tried;
    }
}

// A shell command's standard output.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// A tmux server of this test's own, ended with the test.
class Tmux {
  public:
    Tmux() : socket_("velto-top-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {}
    ~Tmux() { Shell(Cmd("kill-server") + " 2>/dev/null"); }
    std::string Cmd(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }
    void Run(int w, int h, const std::string& command) {
        Shell(Cmd("new-session -d -s top -x " + std::to_string(w) + " -y " + std::to_string(h) +
                  " \"" + command + "\""));
    }
    std::string Screen() { return Shell(Cmd("capture-pane -p -t top")); }
    // With the escape sequences of colours and attributes.
    std::string Styled() { return Shell(Cmd("capture-pane -p -e -t top")); }
    void Keys(const std::string& keys) { Shell(Cmd("send-keys -t top " + keys)); }
    // The screen once it holds text (bounded).
    std::string AwaitScreen(const std::string& text) {
        std::string screen;
        for (int i = 0; i < 100 && (screen = Screen()).find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return screen;
    }

  private:
    static inline int count_ = 0;
    std::string socket_;
};

TEST(TopLive, FullScreenViewFitsTheTerminalAndGivesItBack) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    auto r = Start(kFirmware / "cm4f-v42200.elf", "mps2-an386");
    ASSERT_TRUE(r);
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{200, 50}}) {
        SCOPED_TRACE(w);
        Tmux tmux;
        // Colour at 200 columns; NO_COLOR at 80.
        const bool colour = w == 200;
        tmux.Run(w, h,
                 std::string(colour ? "" : "NO_COLOR=1 ") + VELTO_CLI_PATH + " top --elf " +
                     r->elf + " --gdb " + r->gdb() +
                     // $? escaped from the shell that runs tmux: velto's own.
                     " --interval 0.2; echo velto-ended \\$?; sleep 30");
        // The keys line is drawn last.
        std::string screen = tmux.AwaitScreen("q quit");
        EXPECT_EQ(tmux.Styled().find("\x1b[36m") != std::string::npos, colour);
        std::istringstream lines(screen);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_LE(line.size(), static_cast<std::size_t>(w) * 3) << line;  // UTF-8 sparklines
        }
        EXPECT_LE(count, h);
        for (const char* text : {"velto top", "kernel time", "halted", "NAME", "CPU%", "WorkerA",
                                 w < 120 ? "suspended" : "Suspended", "(idle)", "q quit"}) {
            EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
        }
        if (w >= 120) {
            EXPECT_NE(screen.find("Waiting (mailbox is full), with Timeout"), std::string::npos)
                << screen;
        }
        tmux.Keys("s");
        EXPECT_NE(tmux.AwaitScreen("sort:name").find("sort:name"), std::string::npos);
        // Ctrl-C at 80 columns, q at 200: velto ends and the shell's screen is back.
        tmux.Keys(w == 80 ? "C-c" : "q");
        screen = tmux.AwaitScreen("velto-ended");
        EXPECT_NE(screen.find(w == 80 ? "velto-ended 130" : "velto-ended 0"), std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("kernel time"), std::string::npos) << screen;
    }
    ExpectRunning(*r);
}

TEST(TopLive, ARecordingReplaysTheSameFramesAndDrawsAChart) {
    auto r = Start(kFirmware / "cm4f-v42200.elf", "mps2-an386");
    ASSERT_TRUE(r);
    const fs::path dir = fs::temp_directory_path() / ("velto-top-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string record = (dir / "run.jsonl").string();
    const VeltoRun live = RunVelto({"top", "--elf", r->elf, "--gdb", r->gdb(), "--count", "5",
                                    "--interval", "0.2", "--record", record});
    ASSERT_EQ(live.exitCode, 0) << live.err;
    EXPECT_NE(live.out.find("WorkerA"), std::string::npos) << live.out;
    const VeltoRun replay = RunVelto({"top", "--replay", record});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(replay.out, live.out);

    const std::string html = (dir / "run.html").string();
    const VeltoRun chart = RunVelto({"top", "--replay", record, "--html", html});
    ASSERT_EQ(chart.exitCode, 0) << chart.err;
    const std::string chromium = Shell("command -v chromium");
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is not installed: the chart is not checked in a browser";
    }
    const std::string dom = Shell(std::string("chromium --headless --disable-gpu ") +
                                  (geteuid() == 0 ? "--no-sandbox " : "") + "--dump-dom file://" +
                                  html + " 2>/dev/null");
    std::size_t charts = 0;
    for (auto at = dom.find("<svg"); at != std::string::npos; at = dom.find("<svg", at + 1)) {
        ++charts;
    }
    EXPECT_EQ(charts, 9u) << dom.substr(0, 2000);  // eight tasks and idle
    for (const char* name : {"WorkerA", "WorkerB", "MboxPut", "(idle)"}) {
        EXPECT_NE(dom.find(name), std::string::npos) << name;
    }
    // The axes as the browser holds them: the percent on every chart, the
    // time below the last, from 0 s.
    std::size_t percents = 0;
    for (auto at = dom.find(">100%</text>"); at != std::string::npos;
         at = dom.find(">100%</text>", at + 1)) {
        ++percents;
    }
    EXPECT_EQ(percents, 9u);
    EXPECT_NE(dom.find("class=\"time\">0 s</text>"), std::string::npos) << dom.substr(0, 2000);
    fs::remove_all(dir);
}

TEST(TopLive, SigtermEndsItWithTheTargetRunning) {
    auto r = Start(kFirmware / "cm3-v42200.elf", "mps2-an385");
    ASSERT_TRUE(r);
    const std::string gdb = r->gdb();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        alarm(60);
        execl(VELTO_CLI_PATH, VELTO_CLI_PATH, "top", "--elf", r->elf.c_str(), "--gdb", gdb.c_str(),
              "--json", "--interval", "0.05", nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectRunning(*r);
}

// QEMU quitting under velto top ends it: one line naming the target, and
// status 1, not an empty table drawn on and on.
TEST(TopLive, ATargetThatQuitEndsItSayingSo) {
    auto r = Start(kFirmware / "cm3-v42200.elf", "mps2-an385");
    ASSERT_TRUE(r);
    const std::string gdb = r->gdb();
    const int null = open("/dev/null", O_RDWR);
    const SpawnedVelto velto = SpawnVelto(
        {"top", "--elf", r->elf, "--gdb", gdb, "--json", "--interval", "0.1"}, null, null);
    close(null);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    r->qemu.Stop();
    const auto stopped = Clock::now();
    const std::string err = ReadUntil(velto.err);
    close(velto.err);
    int status = 0;
    waitpid(velto.pid, &status, 0);
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(gdb), std::string::npos) << err;
    EXPECT_TRUE(err.find("has exited") != std::string::npos ||
                err.find("is gone") != std::string::npos)
        << err;
}

// A GDB server that answers the handshake and then floods console output
// in place of every memory read's reply, for as long as a minute.
struct ConsoleFlood {
    ConsoleFlood() {
        fakegdb::AddCortexMDescription(server.target());
        const std::string flood = velto::gdb::EncodePacket("O" + velto::HexBytes("chatter\n"));
        server.SetHandler([this, flood](const std::string& p) {
            if (p[0] == 'm')
                return fakegdb::Server::Reply{flood, false, std::chrono::milliseconds(60000)};
            return server.Default(p);
        });
    }
    std::string gdb() const { return "127.0.0.1:" + std::to_string(server.port()); }
    fakegdb::Server server;
};

// Every signal that ends velto top ends it within a second, also while it
// waits for a server that floods console output instead of answering, and
// console output is progress only up to the upstream time-out: the
// refresh that waited says so.
TEST(TopLive, SignalsEndItAtOnceWhileTheServerFloods) {
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ConsoleFlood upstream;
        const std::string gdb = upstream.gdb();
        const std::string out =
            (fs::temp_directory_path() / ("velto-top-flood-" + std::to_string(getpid()))).string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, STDOUT_FILENO);
            alarm(120);
            const std::string elf = (kFirmware / "cm3-v42200.elf").string();
            execl(VELTO_CLI_PATH, VELTO_CLI_PATH, "top", "--elf", elf.c_str(), "--gdb", gdb.c_str(),
                  "--json", "--interval", "0.2", nullptr);
            _exit(127);
        }
        if (signal == SIGTERM) {  // once: the flood is given up at the upstream time-out
            std::error_code ec;
            for (int i = 0; i < 200 && (fs::file_size(out, ec) == 0 || ec); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ifstream lines(out);
            std::string first;
            std::getline(lines, first);
            EXPECT_NE(first.find("within 3000 ms"), std::string::npos) << first;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        const auto sent = Clock::now();
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));  // not the minute of the flood
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // Ctrl-C's is the status a shell gives a program it ended.
        EXPECT_EQ(WEXITSTATUS(status), signal == SIGINT ? 130 : 0);
        fs::remove(out);
    }
}

// Ctrl-\ (SIGQUIT), like Ctrl-C and q, gives the terminal back: out of the
// alternate screen, the cursor shown, the shell's screen as it was.
TEST(TopLive, CtrlBackslashGivesTheTerminalBack) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    ConsoleFlood upstream;
    upstream.server.SetHandler([&](const std::string& p) { return upstream.server.Default(p); });
    Tmux tmux;
    tmux.Run(80, 24,
             std::string(VELTO_CLI_PATH) + " top --elf " + (kFirmware / "cm3-v42200.elf").string() +
                 " --gdb " + upstream.gdb() + "; echo velto-ended \\$?; sleep 30");
    ASSERT_NE(tmux.AwaitScreen("q quit").find("q quit"), std::string::npos) << tmux.Screen();
    EXPECT_EQ(Shell(tmux.Cmd("display -p -t top '#{alternate_on}#{cursor_flag}'")), "10\n");
    tmux.Keys("C-\\\\");
    const std::string screen = tmux.AwaitScreen("velto-ended");
    EXPECT_NE(screen.find("velto-ended 0"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("q quit"), std::string::npos) << screen;
    EXPECT_EQ(Shell(tmux.Cmd("display -p -t top '#{alternate_on}#{cursor_flag}'")), "01\n");
}

}  // namespace
