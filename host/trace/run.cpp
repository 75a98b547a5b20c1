// SPDX-License-Identifier: Apache-2.0
#include "host/trace/run.h"

#include "host/trace/writers.h"

namespace velto::trace {
namespace {

// The program and what the trace reader takes from it, kept together.
struct OpenProgram {
    std::optional<input::Program> program;
    std::unique_ptr<ImageMemory> image;
    Program view;
};

Result<std::unique_ptr<OpenProgram>> Open(const input::InputSpec& spec) {
    auto p = std::make_unique<OpenProgram>();
    p->view.name = spec.program.string();
    if (spec.program.empty()) {
        return p;
    }
    auto program = input::OpenProgram(spec);
    if (!program) {
        return program.error();
    }
    p->program.emplace(std::move(*program));
    auto image = OpenImageMemory(p->program->elf, {}, nullptr);
    if (!image) {
        return image.error();
    }
    p->image = std::move(*image);
    p->view.constant = p->program->layout.readOnly;
    // Tasks no create names are named by their record, as the kernel
    // model reads it.
    if (const Field name = p->program->kernel.Member(MEMBER_NAME); name.present()) {
        p->view.recordName = name.offset;
    }
    p->view.symbols = p->program->symbols.get();
    p->view.image = p->image.get();
    return p;
}

}  // namespace

Result<Outcome> RunTrace(const TraceRequest& r, const DiagnosticSink& warn) {
    input::InputSpec spec = r.input;
    // The trace needs the recorder's symbol, not the task list.
    spec.kernel = false;
    const int inputs = int{spec.Live()} + int{spec.Dump()} + int{!r.in.empty()};
    if (inputs != 1) {
        return MakeError(Errc::kInvalidArgument,
                         "give one input: --gdb HOST:PORT, --core FILE or --mem ADDR=FILE, or "
                         "--in FILE.vtr");
    }
    if (spec.program.empty() && r.in.empty()) {
        return MakeError(Errc::kInvalidArgument, "give the program with --elf FILE");
    }
    auto program = Open(spec);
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
    if (spec.Live()) {
        auto endpoint = gdb::ParseEndpoint(spec.gdb);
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
        auto outcome =
            TraceLive(view, *client, std::move(sinks), view.name + " via " + spec.gdb, live);
        client->Close();
        return outcome;
    }
    auto opened = input::Open(spec, warn);
    if (!opened) {
        return opened.error();
    }
    return TraceHeld(view, opened->Memory(), std::move(sinks), view.name + ", " + opened->Source());
}

}  // namespace velto::trace
