// SPDX-License-Identifier: Apache-2.0
// A CTF 1.8 trace directory: `metadata` (TSDL text) and one stream file,
// `stream`, of packets of at most 64 KiB, each event a one-byte id, a
// 64-bit timestamp of the target's clock and its fields. Texts are
// NUL-terminated UTF-8 (target bytes that are not become U+FFFD). Times
// that run backwards are written as the time before them (a CTF stream's
// clock never goes back); the decoder counts them.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "host/file_error.h"
#include "host/text_escape.h"
#include "host/trace/writers.h"

namespace velto::trace {
namespace {

namespace fs = std::filesystem;

// These values are the event ids in the stream and must match the id numbers in Metadata, so a new
// event goes at the end and gets its declaration there too.
enum : uint8_t {
    kSwitch,
    kIsrEnter,
    kIsrExit,
    kReady,
    kCreate,
    kDelete,
    kRename,
    kMark,
    kMarkText,
    kDropped,
    kTaskName,
};

constexpr std::size_t kPacketMax = 64u << 10;
// The 40 bytes FlushPacket puts before the events; it enters the packet size, so it has to follow
// any change to the header or context.
constexpr std::size_t kPacketHead = 8 + 32;  // header: magic, stream id; context: 4 x u64

// The text describes the bytes CtfWriter emits, field by field, and a reader decodes the stream by
// it, so the two must change together. Alignments are in bits: 8 means that fields follow one
// another without padding. Braces are doubled because fmt::format turns each pair into one.
std::string Metadata(const TraceInfo& info) {
    return fmt::format(R"(/* CTF 1.8 */
/* Written by velto trace: the Velto kernel's events as the target recorded them. */
typealias integer {{ size = 8; align = 8; signed = false; }} := uint8_t;
typealias integer {{ size = 32; align = 8; signed = false; }} := uint32_t;
typealias integer {{ size = 64; align = 8; signed = false; }} := uint64_t;

trace {{
    major = 1;
    minor = 8;
    byte_order = le;
    packet.header := struct {{
        uint32_t magic;
        uint32_t stream_id;
    }};
}};

env {{
    domain = "velto";
    tracer_name = "velto trace";
    timestamp_source = {};
}};

clock {{
    name = target;
    description = "the target's trace timestamp";
    freq = {};
    offset = 0;
}};

typealias integer {{ size = 64; align = 8; signed = false; map = clock.target.value; }} := target_clock_t;

stream {{
    id = 0;
    packet.context := struct {{
        target_clock_t timestamp_begin;
        target_clock_t timestamp_end;
        uint64_t content_size;
        uint64_t packet_size;
    }};
    event.header := struct {{
        uint8_t id;
        target_clock_t timestamp;
    }};
}};

event {{ name = "switch"; id = 0; stream_id = 0; fields := struct {{ uint32_t task; }}; }};
event {{ name = "isr_enter"; id = 1; stream_id = 0; fields := struct {{ uint32_t number; }}; }};
event {{ name = "isr_exit"; id = 2; stream_id = 0; fields := struct {{ uint32_t number; }}; }};
event {{ name = "ready"; id = 3; stream_id = 0; fields := struct {{ uint32_t task; }}; }};
event {{ name = "create"; id = 4; stream_id = 0; fields := struct {{ uint32_t task; string name; }}; }};
event {{ name = "delete"; id = 5; stream_id = 0; fields := struct {{ uint32_t task; }}; }};
event {{ name = "rename"; id = 6; stream_id = 0; fields := struct {{ uint32_t task; string name; }}; }};
event {{ name = "mark"; id = 7; stream_id = 0; fields := struct {{ uint8_t id; uint32_t value; }}; }};
event {{ name = "mark_text"; id = 8; stream_id = 0; fields := struct {{ uint32_t address; string text; }}; }};
event {{ name = "dropped"; id = 9; stream_id = 0; fields := struct {{ uint64_t count; }}; }};
event {{ name = "task_name"; id = 10; stream_id = 0; fields := struct {{ uint32_t task; string name; }}; }};
)",
                       (info.flags >> VT_FLAG_TS_SHIFT) & 0xFFu, info.timestampHz);
}

// Collects encoded events in buf_ and writes them out as packets. Begin writes the metadata, On
// appends events, and End writes the last packet and closes the file. Write errors on the stream
// are held in failed_ until End reports them, since On returns nothing.
class CtfWriter final : public Sink {
  public:
    CtfWriter(fs::path dir, std::FILE* stream) : dir_(std::move(dir)), file_(stream) {}
    // Closes the stream if End was not reached; End sets file_ to null, which prevents a second
    // close.
    ~CtfWriter() override {
        if (file_) {
            std::fclose(file_);
        }
    }

    Status Begin(const TraceInfo& info) override {
        return WriteFile((dir_ / "metadata").string(), Metadata(info));
    }

    void On(const Event& e, const Names& names) override {
        switch (e.kind) {
            case Kind::kSwitch:
            case Kind::kReady:
                // Named may write a complete event of its own, so it has to run before Head starts
                // this one.
                Named(e, names);
                Head(e.kind == Kind::kSwitch ? kSwitch : kReady, e.time);
                U32(e.value);
                break;
            case Kind::kIsrEnter:
                Head(kIsrEnter, e.time), U32(e.value);
                break;
            case Kind::kIsrExit:
                Head(kIsrExit, e.time), U32(e.value);
                break;
            case Kind::kDelete:
                Head(kDelete, e.time), U32(e.value);
                break;
            case Kind::kCreate:
            case Kind::kRename: {
                // The event carries the name itself, so a later switch or ready need not add a
                // task_name for this task.
                named_.insert(e.value);
                Head(e.kind == Kind::kCreate ? kCreate : kRename, e.time);
                U32(e.value);
                const std::string* text = names.Text(e.arg);
                // A text that names does not hold is replaced by one made from the task's value,
                // so the string field is present either way.
                Str(text ? *text : "task " + Hex(e.value));
                break;
            }
            case Kind::kMark:
                Head(kMark, e.time);
                buf_.push_back(e.id);
                U32(e.value);
                break;
            case Kind::kMarkText: {
                Head(kMarkText, e.time);
                U32(e.value);
                const std::string* text = names.Text(e.value);
                Str(text ? *text : "");
                break;
            }
            case Kind::kGap:
                Head(kDropped, e.time);
                // The count field is 64 bits wide, low half first; the value fills the low half
                // and the zero is the high one.
                U32(e.value);
                U32(0);
                break;
        }
        // Checked between events, so none is split across packets. The limit is 65280 bytes of
        // events; the 256 held back must take the 40-byte head and whatever the last call added
        // beyond the limit, so longer texts would need a larger reserve.
        if (buf_.size() >= kPacketMax - 256) {
            FlushPacket();
        }
    }

    Status End(const Summary&, const Names&) override {
        FlushPacket();
        // To be called once: file_ is null afterwards and must not reach fclose again.
        std::FILE* f = std::exchange(file_, nullptr);
        // Closing flushes what stdio still buffers, so a full disk may show up here first. An
        // earlier error is kept, being nearer to the cause.
        if (std::fclose(f) != 0 && failed_ == 0) {
            failed_ = errno;
        }
        if (failed_ != 0) {
            return MakeError(Errc::kIo, FileError("write", (dir_ / "stream").string(), failed_));
        }
        return {};
    }

  private:
    // A task first met in a switch or ready, named before it.
    void Named(const Event& e, const Names& names) {
        // The value 0 gets no name, a known task is not named again, and once named_ holds
        // kTextsMax entries new tasks go unnamed, which stops this path from growing the set
        // further.
        if (e.value == 0 || named_.count(e.value) || named_.size() >= kTextsMax) {
            return;
        }
        named_.insert(e.value);
        Head(kTaskName, e.time);
        U32(e.value);
        Str(names.Task(e.value));
    }

    void Head(uint8_t id, uint64_t time) {
        // Times are held at the latest one written: after 500, an event at 480 is stored as 500.
        // last_ carries over from packet to packet, so the order holds across them as well.
        const uint64_t t = std::max(time, last_);
        // An empty buffer means that this event opens a packet, and its time becomes
        // timestamp_begin.
        if (buf_.empty()) {
            begin_ = t;
        }
        last_ = t;
        buf_.push_back(id);
        U64(t);
    }
    // Shifts put the low byte first whatever the host's byte order, matching byte_order = le in
    // the metadata: 0x12345678 is stored as 78 56 34 12.
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    // Invalid bytes are replaced before the text is copied, so the length in the stream can differ
    // from that of the input.
    void Str(const std::string& text) {
        const std::string safe = ReplaceInvalidUtf8(text);
        buf_.insert(buf_.end(), safe.begin(), safe.end());
        buf_.push_back(0);
    }

    // Does nothing without events, so a trace that had none leaves an empty stream file and no
    // packet.
    void FlushPacket() {
        if (buf_.empty()) {
            return;
        }
        std::vector<uint8_t> head;
        // U32 and U64 append to buf_, so the events are moved aside while the same helpers build
        // the packet head there.
        std::swap(head, buf_);  // head holds the events for now
        buf_.clear();
        // Sizes are in bits and include the head: a packet with one 13-byte switch event is (40 +
        // 13) * 8 = 424. Content and packet size are equal because no padding follows.
        const uint64_t bits = uint64_t{kPacketHead + head.size()} * 8;
        U32(0xC1FC1FC1u);
        U32(0);
        U64(begin_);
        U64(last_);
        U64(bits);
        U64(bits);
        // After the first failure nothing more is written, so no packet can follow a gap in the
        // file. EIO stands in when errno is 0, since a failed_ of 0 means success.
        if (!failed_ && (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size() ||
                         std::fwrite(head.data(), 1, head.size(), file_) != head.size())) {
            failed_ = errno != 0 ? errno : EIO;
        }
        // Cleared even after a failure, so the buffer does not grow, and the next Head starts a
        // new packet.
        buf_.clear();
    }

    fs::path dir_;
    std::FILE* file_;
    std::vector<uint8_t> buf_;
    uint64_t begin_ = 0, last_ = 0;
    std::set<uint32_t> named_;
    int failed_ = 0;  // errno of the write that failed
};

}  // namespace

Result<std::unique_ptr<Sink>> OpenCtfWriter(const std::string& path) {
    const fs::path dir(path);
    std::error_code ec;
    // The status of the path itself, not of what a link points to: a symbolic link is not a
    // directory here and is refused.
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (fs::exists(st)) {
        // remove_all below deletes the whole tree, so the marker file is required first. Without
        // it even an empty directory is refused.
        if (!fs::is_directory(st) || !fs::exists(dir / kCtfMarker)) {
            return MakeError(Errc::kInvalidArgument,
                             "--out '" + path +
                                 "' exists and is not a trace directory velto wrote: not replaced");
        }
        fs::remove_all(dir, ec);
        if (ec) {
            return MakeError(Errc::kIo, FileError("replace", path, ec));
        }
    }
    // create_directory returns false without an error when the directory is already there, as when
    // something else made it in the meantime; that case is reported as EEXIST.
    if (!fs::create_directory(dir, ec) || ec) {
        return MakeError(Errc::kIo, ec ? FileError("create the directory", path, ec)
                                       : FileError("create the directory", path, EEXIST));
    }
    // The marker is written before the stream, so a directory left by a run that broke off later
    // can still be replaced by the next one.
    if (auto marked = WriteFile((dir / kCtfMarker).string(),
                                "A CTF trace written by velto trace; velto replaces it.\n");
        !marked) {
        return marked.error();
    }
    std::FILE* f = std::fopen((dir / "stream").c_str(), "wb");
    if (!f) {
        return MakeError(Errc::kIo, FileError("write", (dir / "stream").string(), errno));
    }
    // The writer takes over f and closes it in End or in its destructor.
    return std::unique_ptr<Sink>(new CtfWriter(dir, f));
}

}  // namespace velto::trace
