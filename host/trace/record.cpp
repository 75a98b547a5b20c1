// SPDX-License-Identifier: Apache-2.0
#include "host/trace/record.h"

#include <thread>

#include "host/top/hold.h"
#include "host/trace/source.h"
#include "host/trace/vtr.h"

namespace velto::trace {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a trace from held memory, a .vtr file or a live target through a Pipeline into the sinks.
// Each way calls Begin, passes on chunks and takes the summary from End. TraceHeld feeds a single
// chunk, TraceFile those that ReadVtr delivers, and TraceLive loops over a Drain with each feed
// split into Prepare and Emit. A failure while draining still leads to End in TraceLive; the other
// two return a read or feed error at once.
TraceInfo InfoOf(const Control& c, std::string source) {
    TraceInfo info;
    info.timestampHz = c.timestampHz;
    info.mode = c.mode;
    info.capacity = c.capacity;
    info.flags = c.flags;
    info.source = std::move(source);
    return info;
}

Names NamesOf(const Program& p) {
    return Names(p.image, p.constant, p.recordName);
}

// Adds at most two warnings, and none for a count of zero.
void Note(Outcome& o, const DecodeCounts& counts) {
    if (counts.invalid != 0) {
        o.notes.push_back(std::to_string(counts.invalid) +
                          " slots of the ring could not be decoded and were left out");
    }
    if (counts.timeBackwards != 0) {
        o.notes.push_back(Events(counts.timeBackwards) +
                          (counts.timeBackwards == 1 ? " carries" : " carry") +
                          " a time earlier than the event before it (the recorder's timestamp "
                          "stepped back)");
    }
}

}  // namespace

// One pass over memory that does not change, so drains, haltedS and wallS keep their zeros and the
// summary gets no recording part.
Result<Outcome> TraceHeld(const Program& program, MemorySource& memory,
                          std::vector<std::unique_ptr<Sink>> sinks, std::string source) {
    if (!program.symbols) {
        return MakeError(Errc::kInvalidArgument, "the program's symbols are needed");
    }
    auto address = ControlAddress(*program.symbols);
    if (!address) {
        return address.error();
    }
    auto held = ReadHeld(memory, *address);
    if (!held) {
        return held.error();
    }
    Pipeline pipeline(InfoOf(held->control, std::move(source)), NamesOf(program), std::move(sinks));
    if (auto st = pipeline.Begin(); !st) {
        return st.error();
    }
    if (auto st = pipeline.Feed(held->chunk, &memory); !st) {
        return st.error();
    }
    auto summary = pipeline.End();
    if (!summary) {
        return summary.error();
    }
    Outcome o;
    o.summary = std::move(*summary);
    o.counts = pipeline.counts();
    Note(o, o.counts);
    return o;
}

Result<Outcome> TraceFile(const Program& program, const std::string& path,
                          std::vector<std::unique_ptr<Sink>> sinks) {
    // Empty until the file's TraceInfo is known. The names and chunk callbacks dereference it, so
    // ReadVtr has to call the info callback before either of them, and a successful read has to
    // have called it.
    std::optional<Pipeline> pipeline;
    auto read = ReadVtr(
        path, [&]() -> Names& { return pipeline->names(); },
        [&](const TraceInfo& info) -> Status {
            pipeline.emplace(info, NamesOf(program), std::move(sinks));
            return pipeline->Begin();
        },
        [&](const Chunk& chunk) { return pipeline->Feed(chunk, nullptr); });
    if (!read) {
        return read.error();
    }
    auto summary = pipeline->End();
    if (!summary) {
        return summary.error();
    }
    Outcome o;
    o.summary = std::move(*summary);
    o.counts = pipeline->counts();
    if (read->cutShort) {
        o.notes.push_back("'" + path +
                          "' ends early (a recording cut short): read up to its last whole record");
    }
    Note(o, o.counts);
    return o;
}

// Waits for the recorder, then drains the ring at intervals until the duration passes or stop is
// set, and completes the outputs even if draining failed.
Result<Outcome> TraceLive(const Program& program, gdb::Client& client,
                          std::vector<std::unique_ptr<Sink>> sinks, std::string source,
                          const LiveOptions& options) {
    if (!program.symbols) {
        return MakeError(Errc::kInvalidArgument, "the program's symbols are needed");
    }
    auto address = ControlAddress(*program.symbols);
    if (!address) {
        return address.error();
    }
    // The control block first: the outputs need its frequency and mode. A
    // recorder that has not started yet (a target halted at reset) is
    // waited for while the target runs, as long as the recording may last.
    const auto begin = Clock::now();
    const auto deadline =
        options.duration ? begin + std::chrono::duration_cast<Clock::duration>(*options.duration)
                         : Clock::time_point::max();
    auto stopAsked = [&] { return options.stop && options.stop->load(); };
    std::optional<Control> control;
    for (;;) {
        // Carries the read's own result out of the callback, which itself reports success. That
        // way hold stands for a failure to hold the target, and read for a recorder that is not
        // ready.
        std::optional<Result<Control>> read;
        auto hold = top::WhileHeld(client, [&]() -> Status {
            read = ReadControl(client, *address);
            return {};
        });
        if (!hold) {
            return hold.error();
        }
        if (read->ok()) {
            control = read->value();
            break;
        }
        // Only kNotFound is taken as a recorder not started yet; any other error would not go away
        // by waiting.
        if (read->error().code != Errc::kNotFound) {
            return read->error();
        }
        // Checked after the read, so even a duration of zero makes one attempt.
        if (stopAsked() || Clock::now() >= deadline) {
            return MakeError(Errc::kInput, "the trace recorder did not start while velto waited");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Pipeline pipeline(InfoOf(*control, std::move(source)), NamesOf(program), std::move(sinks));
    if (auto st = pipeline.Begin(); !st) {
        return st.error();
    }
    Drain drain(client, *address);
    Outcome o;
    std::chrono::duration<double> interval = options.first;
    // Drops are counted from here on, so those from before the recording are not charged to it.
    const uint32_t droppedAtStart = control->dropped;
    uint64_t gapsAfterFirst = 0;
    Control latest = *control;
    // Errors in the loop are kept here instead of being returned, so that End below still
    // completes the files.
    std::optional<Error> failed;
    for (bool final = false;;) {
        // Taken before Next, because the chunk is already handed to the pipeline inside that call.
        const uint64_t gapsBefore = pipeline.counts().gapped;
        auto step = drain.Next([&](const Chunk& chunk, std::vector<uint64_t>& heads) {
            // The client goes along so that texts new in this chunk can be read from the target;
            // Emit afterwards works without it.
            return pipeline.Prepare(chunk, &client, &heads);
        });
        if (!step) {
            failed = step.error();
            break;
        }
        if (auto st = pipeline.Emit(); !st) {
            failed = st.error();
            break;
        }
        // The first drain's gaps may stand for drops from before the recording, so they are left
        // out. drains is raised only further down and is still 0 on the first pass.
        if (o.drains > 0) {
            gapsAfterFirst += pipeline.counts().gapped - gapsBefore;
        }
        latest = step->control;
        ++o.drains;
        o.haltedS += step->pausedMs / 1000;
        if (step->stopped) {
            o.notes.push_back(*step->stopped + "; it was resumed");
        }
        // The interval reported is the one set before this drain; the next is worked out below
        // from this drain's fill.
        if (options.onDrain) {
            options.onDrain({step->chunk.slots.size(), step->fill, step->halted, step->pausedMs,
                             interval.count(), step->roundTrips, step->bytes});
        }
        if (final) {
            break;
        }
        interval = options.fixed ? *options.fixed
                                 : NextInterval(interval, step->fill, options.least, options.most);
        // Cut at the deadline: with a duration of 1 s, 0.8 s gone and an interval of 0.5 s, the
        // wait is 0.2 s.
        const auto until = std::min(
            Clock::now() + std::chrono::duration_cast<Clock::duration>(interval), deadline);
        // Sleeps in slices of at most 20 ms, so that a stop is noticed soon even within a long
        // interval.
        while (!stopAsked() && Clock::now() < until) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        }
        // One drain more after the end, for what came meanwhile.
        final = stopAsked() || Clock::now() >= deadline;
    }
    o.wallS = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!failed && latest.streaming()) {
        // Drops the recorder has counted but not yet marked (the ring was
        // full to the end): a last gap.
        const uint64_t total = static_cast<uint32_t>(latest.dropped - droppedAtStart);
        // With 7 drops counted and gaps for 5 of them already in the stream, a last gap of 2 is
        // added. It has to go in before End closes the outputs.
        if (total > gapsAfterFirst) {
            if (auto st = pipeline.LostAtEnd(total - gapsAfterFirst, latest.writeIndex); !st) {
                failed = st.error();
            }
        }
    }
    // The files are completed whatever happened to the link.
    auto summary = pipeline.End();
    // Tested before the summary, so the error that stopped the recording is reported rather than
    // one from End that may follow from it.
    if (failed) {
        return MakeError(failed->code,
                         failed->message + " (the outputs hold what was read until then)");
    }
    if (!summary) {
        return summary.error();
    }
    o.summary = std::move(*summary);
    // Set after the summary is assigned, since that assignment replaces the whole of o.summary.
    o.summary.recording = Summary::Recording{
        o.drains, o.wallS, o.haltedS, static_cast<uint32_t>(latest.dropped - droppedAtStart)};
    o.counts = pipeline.counts();
    Note(o, o.counts);
    return o;
}

}  // namespace velto::trace
