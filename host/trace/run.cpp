// SPDX-License-Identifier: Apache-2.0
#include "host/trace/run.h"

#include "host/elf_file.h"
#include "host/live/live_target.h"
#include "host/program_layout.h"
#include "host/top/task_layout.h"
#include "host/trace/writers.h"

namespace velto::trace {
namespace {

// The program and what the trace reader takes from it, kept together.
struct OpenProgram {
    std::unique_ptr<SymbolSource> symbols;
    std::optional<ElfFile> elf;
    std::unique_ptr<ImageMemory> image;
    Program view;
};

Result<std::unique_ptr<OpenProgram>> Open(const std::string& path) {
    auto p = std::make_unique<OpenProgram>();
    p->view.name = path;
    if (path.empty()) {
        return p;
    }
    auto symbols = live::LoadProgramSymbols(path);
    if (!symbols) {
        return symbols.error();
    }
    p->symbols = std::move(*symbols);
    auto elf = ElfFile::Open(path);
    if (!elf) {
        return elf.error();
    }
    p->elf.emplace(std::move(*elf));
    auto image = OpenImageMemory(*p->elf, {}, nullptr);
    if (!image) {
        return image.error();
    }
    p->image = std::move(*image);
    if (auto layout = ProgramLayout::Of(*p->elf)) {
        p->view.constant = layout->readOnly;
    }
    if (auto tasks = top::TaskLayout::Of(*p->symbols); tasks && tasks->name.present()) {
        p->view.recordName = tasks->name.offset;
    }
    p->view.symbols = p->symbols.get();
    p->view.image = p->image.get();
    return p;
}

}  // namespace

Result<Outcome> RunTrace(const TraceRequest& r) {
    // RAM images may overlay a core: together they are one dump.
    const int inputs =
        int{!r.gdb.empty()} + int{!r.core.empty() || !r.mem.empty()} + int{!r.in.empty()};
    if (inputs != 1) {
        return MakeError(
            Errc::kInvalidArgument,
            "give one input: --gdb HOST:PORT, --core FILE, --mem ADDR=FILE or --in FILE");
    }
    if (r.elf.empty() && r.in.empty()) {
        return MakeError(Errc::kInvalidArgument, "give the program with --elf FILE");
    }
    auto program = Open(r.elf);
    if (!program) {
        return program.error();
    }
    // Every output is opened before anything is read: a path that cannot
    // be written fails at once, not after a recording.
    std::vector<std::unique_ptr<Sink>> sinks;
    for (const std::string& path : r.outputs) {
        if (!r.in.empty() && path == r.in) {
            return MakeError(Errc::kInvalidArgument, "--out '" + path + "' is the --in file");
        }
        auto sink = OpenOutput(path);
        if (!sink) {
            return sink.error();
        }
        sinks.push_back(std::move(*sink));
    }
    const Program& view = (*program)->view;
    if (!r.in.empty()) {
        return TraceFile(view, r.in, std::move(sinks));
    }
    if (!r.gdb.empty()) {
        auto endpoint = gdb::ParseEndpoint(r.gdb);
        if (!endpoint) {
            return endpoint.error();
        }
        gdb::ClientOptions options;
        options.connectTimeout = gdb::Millis(2000);
        auto client = gdb::Client::Connect(endpoint->host, endpoint->port, options);
        if (!client) {
            return client.error();
        }
        if (client->features().nonStop) {
            (void)client->EnterNonStop();  // else the drains halt it briefly
        }
        LiveOptions live;
        if (r.durationS) {
            live.duration = std::chrono::duration<double>(*r.durationS);
        }
        if (r.drainIntervalS) {
            live.fixed = std::chrono::duration<double>(*r.drainIntervalS);
            live.first = *live.fixed;
        }
        live.stop = r.stop;
        live.onDrain = r.onDrain;
        auto outcome = TraceLive(view, *client, std::move(sinks), r.elf + " via " + r.gdb, live);
        client->Close();
        return outcome;
    }
    std::optional<ElfFile> core;
    std::vector<std::string> none;
    std::vector<ImageFile> images = r.mem;
    if (!r.core.empty()) {
        auto opened = ElfFile::Open(r.core);
        if (!opened) {
            return opened.error();
        }
        core.emplace(std::move(*opened));
    }
    auto memory = OpenImageMemory(*(*program)->elf, images, core ? &*core : nullptr);
    if (!memory) {
        return memory.error();
    }
    std::string source = r.elf + (core ? ", core " + r.core : ", RAM images");
    return TraceHeld(view, **memory, std::move(sinks), source);
}

}  // namespace velto::trace
