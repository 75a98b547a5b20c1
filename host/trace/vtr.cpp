// SPDX-License-Identifier: Apache-2.0
#include "host/trace/vtr.h"
#include "host/file_error.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace velto::trace {
namespace {

// These numbers are stored in the file, so changing one would make ReadVtr misread existing
// traces.
enum : uint32_t { kTagChunk = 1, kTagText = 2, kTagRecord = 3, kTagEnd = 4 };
constexpr uint32_t kHeaderSize = 32;
constexpr std::size_t kSourceMax = 1024;
constexpr uint32_t kChunkHead = 24;
// The largest record body ReadVtr accepts: a chunk's fixed fields plus a full ring of slots. The
// product is taken in 64 bits so that it cannot wrap.
constexpr uint64_t kBodyMax = kChunkHead + uint64_t{kMaxCapacity} * VT_SLOT_SIZE;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    // Shifting gives the same byte order on any host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened to unsigned 32 bits before its shift. A plain uint8_t would promote to
    // int, where a top byte of 0x80 or more would reach the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Get64(const uint8_t* p) {
    return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32;
}

// Writes one file through Begin, then Raw for each chunk, then End. Each record is built whole in
// buf_, which is reused to save allocations, and handed over in one Write. The object owns file_
// until End takes it, so nothing may be written after End.
class VtrWriter final : public Sink {
  public:
    VtrWriter(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
    ~VtrWriter() override {
        // Null once End has closed the file. Otherwise the file is closed here without an END
        // record, which ReadVtr reports as cut short.
        if (file_) {
            std::fclose(file_);
        }
    }

    Status Begin(const TraceInfo& info) override {
        std::vector<uint8_t> h(kVtrMagic, kVtrMagic + 8);
        // Cut to the limit that ReadVtr enforces on the header size, since a longer source would
        // make the file unreadable.
        const std::string source = info.source.substr(0, kSourceMax);
        Put32(h, kVtrVersion);
        // The size covers the source too, so a source of 5 bytes gives 37. The reader gets the
        // source's length by subtracting the fixed 32.
        Put32(h, static_cast<uint32_t>(kHeaderSize + source.size()));
        Put32(h, info.timestampHz);
        Put32(h, info.mode);
        Put32(h, info.capacity);
        Put32(h, info.flags);
        h.insert(h.end(), source.begin(), source.end());
        return Write(h);
    }

    // Texts and record names go out ahead of the chunk, so that a reader going through the file in
    // order has them when it decodes the chunk's slots.
    Status Raw(const Chunk& chunk, const Names::Added& added) override {
        for (const auto& [address, text] : added.texts) {
            buf_.clear();
            Put32(buf_, kTagText);
            Put32(buf_, static_cast<uint32_t>(4 + text.size()));
            Put32(buf_, address);
            buf_.insert(buf_.end(), text.begin(), text.end());
            if (auto st = Write(buf_); !st) {
                return st;
            }
        }
        for (const auto& [task, name] : added.records) {
            buf_.clear();
            Put32(buf_, kTagRecord);
            Put32(buf_, 8);
            Put32(buf_, task);
            Put32(buf_, name);
            if (auto st = Write(buf_); !st) {
                return st;
            }
        }
        buf_.clear();
        Put32(buf_, kTagChunk);
        // The size counts the 24 bytes of fixed fields (8 + 4 + 4 + 8) as well as the slots: ten
        // slots of 8 bytes give 104.
        Put32(buf_, static_cast<uint32_t>(kChunkHead + chunk.slots.size() * VT_SLOT_SIZE));
        Put64(buf_, chunk.first);
        Put32(buf_, chunk.highAtStart);
        Put32(buf_, chunk.atOldestEdge ? 1u : 0u);
        Put64(buf_, chunk.lost);
        for (const Slot& s : chunk.slots) {
            Put32(buf_, s.word0);
            Put32(buf_, s.word1);
        }
        return Write(buf_);
    }

    Status End(const Summary&, const Names&) override {
        buf_.clear();
        Put32(buf_, kTagEnd);
        Put32(buf_, 8);
        Put64(buf_, 0);
        if (auto st = Write(buf_); !st) {
            return st;
        }
        // fclose ends the stream's life even when it fails, so file_ is cleared first to keep the
        // destructor from closing it again. The result matters because buffered bytes may only be
        // written here, and a full disk can show up this late.
        std::FILE* f = std::exchange(file_, nullptr);
        if (std::fclose(f) != 0) {
            return MakeError(Errc::kIo, FileError("write", path_, errno));
        }
        return {};
    }

  private:
    Status Write(const std::vector<uint8_t>& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            return MakeError(Errc::kIo, FileError("write", path_, errno));
        }
        return {};
    }

    std::string path_;
    std::FILE* file_;
    std::vector<uint8_t> buf_;
};

}  // namespace

Result<std::unique_ptr<Sink>> OpenVtrWriter(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return MakeError(Errc::kIo, FileError("write", path, errno));
    }
    return std::unique_ptr<Sink>(new VtrWriter(path, f));
}

Result<VtrReader> ReadVtr(const std::string& path, const std::function<Names&()>& names,
                          const std::function<Status(const TraceInfo&)>& begin,
                          const std::function<Status(const Chunk&)>& chunk) {
    // A failed open may leave errno untouched, so it is cleared to keep an older error out of the
    // message.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return MakeError(Errc::kNotFound, FileError("open", path, errno));
    }
    uint8_t h[kHeaderSize];
    if (!in.read(reinterpret_cast<char*>(h), kHeaderSize) || std::memcmp(h, kVtrMagic, 8) != 0) {
        return MakeError(Errc::kInput, "'" + path + "' is not a velto trace (.vtr) file");
    }
    if (Get32(h + 8) != kVtrVersion) {
        return MakeError(Errc::kInput, "'" + path + "' is a .vtr file of version " +
                                           std::to_string(Get32(h + 8)) +
                                           ", which this velto does not read");
    }
    const uint32_t headerSize = Get32(h + 12);
    // The lower bound keeps the subtraction below from wrapping, and the upper bound limits what a
    // corrupt header can make us allocate. A size of exactly 32 means an empty source.
    if (headerSize < kHeaderSize || headerSize > kHeaderSize + kSourceMax) {
        return MakeError(Errc::kInput, "'" + path + "': its header is malformed");
    }
    std::string source(headerSize - kHeaderSize, '\0');
    if (!in.read(source.data(), static_cast<std::streamsize>(source.size()))) {
        return MakeError(Errc::kInput, "'" + path + "': its header is cut short");
    }
    VtrReader r;
    r.info.timestampHz = Get32(h + 16);
    r.info.mode = Get32(h + 20);
    r.info.capacity = Get32(h + 24);
    r.info.flags = Get32(h + 28);
    // Refused before begin is called, so the callbacks can count on a nonzero frequency.
    if (r.info.timestampHz == 0) {
        return MakeError(Errc::kInput, "'" + path + "': the timestamp frequency is 0");
    }
    r.info.source = source.empty() ? path : source;
    if (auto st = begin(r.info); !st) {
        return st.error();
    }
    std::vector<uint8_t> body;
    // One chunk is refilled for every chunk record, so a callback that needs its contents later
    // must copy them.
    Chunk c;
    for (;;) {
        uint8_t rh[8];
        if (!in.read(reinterpret_cast<char*>(rh), 8)) {
            // Ending exactly between records reads 0 bytes, which is a whole file if END was seen.
            // With 1 to 7 stray bytes the file counts as cut short even after END.
            r.cutShort = in.gcount() != 0 || !r.sawEnd;
            break;
        }
        const uint32_t tag = Get32(rh);
        const uint32_t size = Get32(rh + 4);
        // Checked before the resize, so that a corrupt size is an error and not a huge allocation.
        if (size > kBodyMax) {
            return MakeError(Errc::kInput, "'" + path + "': a record of " + std::to_string(size) +
                                               " bytes, more than a ring holds");
        }
        body.resize(size);
        if (!in.read(reinterpret_cast<char*>(body.data()), size)) {
            // The partial record is dropped, but the records before it have already gone through
            // the callbacks and the result is still a success. Callers learn of the cut only from
            // cutShort.
            r.cutShort = true;
            break;
        }
        const uint8_t* b = body.data();
        switch (tag) {
            case kTagChunk: {
                // A size of 24 is a valid chunk without slots and 104 holds ten. A size of 30
                // would leave part of a slot and is refused.
                if (size < kChunkHead || (size - kChunkHead) % VT_SLOT_SIZE != 0) {
                    return MakeError(Errc::kInput, "'" + path + "': a malformed chunk record");
                }
                c.first = Get64(b);
                c.highAtStart = Get32(b + 8);
                c.atOldestEdge = (Get32(b + 12) & 1u) != 0;
                c.lost = Get64(b + 16);
                c.slots = SlotsFromBytes(std::span(body).subspan(kChunkHead));
                if (auto st = chunk(c); !st) {
                    return st.error();
                }
                break;
            }
            case kTagText:
                if (size < 4) {
                    return MakeError(Errc::kInput, "'" + path + "': a malformed text record");
                }
                // The text has no length field of its own: it is what follows the 4 address bytes,
                // so a size of 4 gives an empty text.
                names().AddText(Get32(b), std::string(b + 4, b + size));
                break;
            case kTagRecord:
                if (size != 8) {
                    return MakeError(Errc::kInput, "'" + path + "': a malformed record name");
                }
                names().AddRecordName(Get32(b), Get32(b + 4));
                break;
            case kTagEnd:
                // Reading goes on after END, so whether the file is whole is settled only when the
                // input runs out.
                r.sawEnd = true;
                break;
            default:
                // The body has already been read, so the stream stands at the next record and an
                // unknown tag needs no further skipping.
                break;
        }
    }
    return r;
}

}  // namespace velto::trace
