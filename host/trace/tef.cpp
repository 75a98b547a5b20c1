// SPDX-License-Identifier: Apache-2.0
// The Trace Event Format: {"traceEvents": [...]}, times in microseconds.
// Process 1 holds a track (thread) per task and the idle track (tid 0),
// process 2 a track per interrupt (tid: its number); "M" events name them
// all. Runs and handlers are complete ("X") events, ready, create, delete,
// rename and marks instants on their task's track, a gap a global instant
// "dropped N events" with the count in its args.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "host/file_error.h"
#include "host/text_escape.h"
#include "host/trace/timeline.h"
#include "host/trace/vtr.h"
#include "host/trace/writers.h"

namespace velto::trace {

// Streams a trace to a JSON file as it is read, and picks the writer for an output path by its
// extension. The calls run Begin, On for each event, then End once. On passes the event to the
// Timeline, which hands stretches of running time back to Draw, and then writes the event's own
// instant. Records gather in out_, which Flush moves to the file in large pieces. End closes the
// open stretches, writes the track names, finishes the JSON and closes the file.
std::string JsonQuote(std::string_view text) {
    // dump() throws on invalid UTF-8 by default, and names come from target memory, so bad bytes
    // are replaced first. The result includes its surrounding quotes.
    return nlohmann::json(ReplaceInvalidUtf8(text)).dump();
}

namespace {

constexpr int kTasksPid = 1;
constexpr int kInterruptsPid = 2;

class TefWriter final : public Sink {
  public:
    // The callback captures this, so the object must stay at one address; OpenTefWriter creates it
    // on the heap and hands out only a pointer.
    TefWriter(std::string path, std::FILE* file)
        : path_(std::move(path)), file_(file), timeline_([this](const Stretch& s) { Draw(s); }) {}
    ~TefWriter() override {
        // Still open only if End was not reached or returned early.
        if (file_) {
            std::fclose(file_);
        }
    }

    Status Begin(const TraceInfo& info) override {
        // Microseconds per tick: at 64 MHz this is 0.015625, so 6400 ticks print as 100.000.
        perUs_ = 1e6 / info.timestampHz;
        cortexM_ = CortexMClock(info.flags);
        // Doubled braces are fmt's escape for a literal one. The object and array opened here are
        // closed by the end of End, so the file is not complete JSON before then.
        fmt::format_to(std::back_inserter(out_),
                       "{{\"otherData\": {{\"source\": {}, \"timestamp_hz\": {}}},\n"
                       "\"traceEvents\": [\n",
                       JsonQuote(info.source), info.timestampHz);
        first_ = true;
        return {};
    }

    void On(const Event& e, const Names& names) override {
        // Kept because Draw is given only the stretch and needs the names for its label. It must
        // be set before the timeline runs.
        names_ = &names;
        // Before the event's own record, so that CurrentTid below reflects the state after this
        // event.
        timeline_.On(e);
        const double ts = Us(e.time);
        switch (e.kind) {
            case Kind::kReady:
                Instant(ts, "ready", Tid(e.value), "t", "");
                break;
            case Kind::kCreate:
            case Kind::kRename: {
                const std::string* text = names.Text(e.arg);
                // args is pasted in as raw JSON, so the name is quoted here; an unreadable name
                // becomes a bare null.
                Instant(ts, KindName(e.kind), Tid(e.value), "t",
                        fmt::format("\"name\": {}", text ? JsonQuote(*text) : "null"));
                break;
            }
            case Kind::kDelete:
                Instant(ts, "delete", Tid(e.value), "t", "");
                break;
            case Kind::kMark:
                Instant(ts, fmt::format("mark {}", e.id), CurrentTid(), "t",
                        fmt::format("\"id\": {}, \"value\": {}", e.id, e.value));
                break;
            case Kind::kMarkText: {
                const std::string* text = names.Text(e.value);
                // Written out by hand because Instant puts its name between quotes unescaped, and
                // this name is text from the target.
                Open(ts);
                fmt::format_to(std::back_inserter(out_),
                               "\"ph\": \"i\", \"s\": \"t\", \"pid\": {}, \"tid\": {}, "
                               "\"name\": {}, \"args\": {{\"address\": {}}}}}",
                               kTasksPid, CurrentTid(),
                               text ? JsonQuote(*text) : JsonQuote("mark " + Hex(e.value)),
                               e.value);
                break;
            }
            case Kind::kGap:
                Instant(ts, fmt::format("dropped {}", Events(e.value)), 0, "g",
                        fmt::format("\"dropped\": {}", e.value), "gap");
                break;
            default:
                break;
        }
        (void)Flush(false);
    }

    Status End(const Summary&, const Names& names) override {
        names_ = &names;
        // Must come before the names are written: the stretches it draws can still add entries to
        // tids_ and interrupts_, which the loops below go through.
        timeline_.Finish();
        // Names last: a task is named as it was at the end of the trace.
        Meta(kTasksPid, -1, "process_name", "Tasks");
        Meta(kInterruptsPid, -1, "process_name", "Interrupts");
        Meta(kTasksPid, 0, "thread_name", "Idle");
        for (const auto& [task, tid] : tids_) {
            Meta(kTasksPid, tid, "thread_name", names.Task(task));
            Sort(kTasksPid, tid, tid);
        }
        for (const auto& [number, seen] : interrupts_) {
            Meta(kInterruptsPid, static_cast<int64_t>(number), "thread_name",
                 InterruptName(number, cortexM_));
        }
        Put("\n]}\n");
        // On an early return the file stays open and the destructor closes it.
        if (auto st = Flush(true); !st) {
            return st;
        }
        // The pointer is cleared first so that the destructor cannot close the file a second time.
        // The result matters because fclose writes out what stdio still buffers, and a full disk
        // may show only here.
        if (std::fclose(std::exchange(file_, nullptr)) != 0) {
            return MakeError(Errc::kIo, FileError("write", path_, errno));
        }
        return {};
    }

  private:
    double Us(uint64_t ticks) const { return static_cast<double>(ticks) * perUs_; }
    void Put(std::string_view text) { out_.append(text.data(), text.data() + text.size()); }

    int64_t Tid(uint32_t task) {
        if (task == 0) {
            return 0;
        }
        // Tracks are numbered from 1 in order of first use, since 0 is the idle track. The size is
        // taken before the insertion, so the first task gets 1; a known task keeps its number.
        auto [it, added] = tids_.try_emplace(task, static_cast<int64_t>(tids_.size() + 1));
        return it->second;
    }
    // Marks made while the running task is unknown land on the idle track.
    int64_t CurrentTid() { return timeline_.current() ? Tid(*timeline_.current()) : 0; }

    void Open(double ts) {
        // The comma goes before each record but the first, as JSON allows none after the last. The
        // caller must complete the record and close its brace.
        Put(first_ ? "" : ",\n");
        first_ = false;
        fmt::format_to(std::back_inserter(out_), "{{\"ts\": {:.3f}, ", ts);
    }

    // name and args go in unescaped: name must need no JSON escaping and args must be ready-made
    // members or empty. Scope "t" marks one track, "g" the whole view.
    void Instant(double ts, std::string_view name, int64_t tid, const char* scope,
                 const std::string& args, const char* cat = "kernel") {
        Open(ts);
        fmt::format_to(std::back_inserter(out_),
                       "\"ph\": \"i\", \"s\": \"{}\", \"cat\": \"{}\", \"pid\": {}, \"tid\": {}, "
                       "\"name\": \"{}\", \"args\": {{{}}}}}",
                       scope, cat, kTasksPid, tid, name, args);
    }

    void Draw(const Stretch& s) {
        Open(Us(s.start));
        if (s.track == Track::kTask) {
            const int64_t tid = Tid(s.id);
            fmt::format_to(
                std::back_inserter(out_),
                "\"ph\": \"X\", \"dur\": {:.3f}, \"pid\": {}, \"tid\": {}, \"name\": {}}}",
                Us(s.end) - Us(s.start), kTasksPid, tid, NameOf(s.id));
        } else {
            // Remembers that this interrupt was drawn, so End names only tracks that exist.
            interrupts_[s.id] = true;
            // The interrupt's name needs no quoting step, being built from fixed words and a
            // number.
            fmt::format_to(std::back_inserter(out_),
                           "\"ph\": \"X\", \"dur\": {:.3f}, \"pid\": {}, \"tid\": {}, "
                           "\"name\": \"{}\"}}",
                           Us(s.end) - Us(s.start), kInterruptsPid, s.id,
                           InterruptName(s.id, cortexM_));
        }
    }

    // The escaped name of a task as of now, kept until it changes.
    const std::string& NameOf(uint32_t task) {
        std::string name = names_ ? names_->Task(task) : "task " + Hex(task);
        auto& cached = quoted_[task];
        if (cached.first != name) {
            cached = {name, JsonQuote(name)};
        }
        return cached.second;
    }

    void Meta(int pid, int64_t tid, const char* what, const std::string& name) {
        Put(first_ ? "" : ",\n");
        first_ = false;
        // A negative tid stands for the process itself, so the record carries no tid.
        if (tid < 0) {
            fmt::format_to(std::back_inserter(out_),
                           "{{\"ph\": \"M\", \"pid\": {}, \"name\": \"{}\", \"args\": "
                           "{{\"name\": {}}}}}",
                           pid, what, JsonQuote(name));
        } else {
            fmt::format_to(std::back_inserter(out_),
                           "{{\"ph\": \"M\", \"pid\": {}, \"tid\": {}, \"name\": \"{}\", "
                           "\"args\": {{\"name\": {}}}}}",
                           pid, tid, what, JsonQuote(name));
        }
    }
    // Starts with a comma unconditionally, so another record must come before it; End calls it
    // right after Meta. The index equals the tid, which lists tasks by first use.
    void Sort(int pid, int64_t tid, int64_t index) {
        fmt::format_to(std::back_inserter(out_),
                       ",\n{{\"ph\": \"M\", \"pid\": {}, \"tid\": {}, \"name\": "
                       "\"thread_sort_index\", \"args\": {{\"sort_index\": {}}}}}",
                       pid, tid, index);
    }

    Status Flush(bool all) {
        // Small records wait until 64 KiB have gathered; all forces out the rest at the end.
        if (!all && out_.size() < (1u << 16)) {
            return {};
        }
        // After one failed write nothing more is written, as a later piece would leave a hole.
        // errno is saved at once because On ignores the result and End reports it much later.
        if (!failed_ && std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
            failed_ = true;
            error_ = errno;
        }
        // Emptied after a failure too, so that a long trace does not pile up in memory.
        out_.clear();
        if (failed_) {
            return MakeError(Errc::kIo, FileError("write", path_, error_));
        }
        return {};
    }

    std::string path_;
    std::FILE* file_;
    Timeline timeline_;
    const Names* names_ = nullptr;
    double perUs_ = 1;
    bool cortexM_ = false;
    bool first_ = true;
    bool failed_ = false;
    int error_ = 0;  // errno of the write that failed
    fmt::memory_buffer out_;
    std::map<uint32_t, int64_t> tids_;
    std::map<uint32_t, bool> interrupts_;
    std::map<uint32_t, std::pair<std::string, std::string>> quoted_;
};

}  // namespace

Result<std::unique_ptr<Sink>> OpenTefWriter(const std::string& path) {
    // Opening with "wb" truncates an existing file and keeps line ends as written. The writer
    // takes over the handle.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return MakeError(Errc::kIo, FileError("write", path, errno));
    }
    return std::unique_ptr<Sink>(new TefWriter(path, f));
}

Result<std::unique_ptr<Sink>> OpenOutput(const std::string& path) {
    auto ends = [&](std::string_view ext) {
        // The path must be longer than the extension, so ".vtr" alone is refused while "a.vtr"
        // matches. The comparison is case-sensitive: "a.JSON" ends in the error below.
        return path.size() > ext.size() &&
               path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
    };
    if (ends(".vtr")) {
        return OpenVtrWriter(path);
    }
    if (ends(".json")) {
        return OpenTefWriter(path);
    }
    if (ends(".ctf")) {
        return OpenCtfWriter(path);
    }
    if (ends(".html")) {
        return OpenHtmlWriter(path);
    }
    return MakeError(Errc::kInvalidArgument,
                     "--out '" + path + "': the extension must be .vtr, .json, .ctf or .html");
}

}  // namespace velto::trace
