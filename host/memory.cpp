// SPDX-License-Identifier: Apache-2.0
#include "host/memory.h"

#include <fmt/format.h>
#include <gelf.h>

#include <algorithm>
#include <cstring>

#include "host/input_file.h"

namespace velto {
namespace {

// Builds a readable picture of 32-bit target memory out of files. Segments turns an ELF file's
// PT_LOAD headers into Regions, RawImage wraps a whole file as one, and OpenImageMemory puts them
// into the two layers of ImageMemory: program regions, which may overlap, and images, which are
// kept disjoint. Read then walks upward from an address, taking each stretch from the image that
// covers it, else from the program, and stops at the first gap. Ends of regions are 64-bit, since
// a region touching the top ends at 1 << 32.
constexpr uint64_t ADDRESS_SPACE = uint64_t{1} << 32;

std::string OutsideMessage(const std::string& origin, uint32_t address, uint64_t size) {
    return fmt::format("{} at 0x{:08X} ({} bytes) runs past the end of the 32-bit address space",
                       origin, address, size);
}

// End() is exclusive, so a region may touch the top: 16 bytes at 0xFFFFFFF0 end at 0x100000000,
// which equals ADDRESS_SPACE and passes, while 17 bytes fail.
Status CheckFits(const Region& region) {
    if (region.End() > ADDRESS_SPACE) {
        return MakeError(Errc::kInput,
                         OutsideMessage(region.origin, region.address, region.Size()));
    }
    return {};
}

// The PT_LOAD segments of elf as regions: windows of the file, or with
// copy their bytes, read now; without writable only those without the
// write flag. With cut, a segment the file holds only in part is kept for
// that part (none of it: left out) and said in cut; without, it is an
// error.
Result<std::vector<Region>> Segments(const ElfFile& elf, const char* what, bool copy,
                                     bool writable = true,
                                     std::vector<std::string>* cut = nullptr) {
    auto headers = elf.ProgramHeaders();
    if (!headers) {
        return headers.error();
    }
    std::vector<Region> regions;
    for (size_t i = 0; i < headers->size(); ++i) {
        const ProgramHeader& header = (*headers)[i];
        // Notes never become a region, so a cut here is only reported; the PT_LOAD test below then
        // skips the header.
        if (header.type == PT_NOTE && cut != nullptr && !elf.Contents(header)) {
            // The comparison comes first because the subtraction is unsigned and would wrap for an
            // offset past the end of the file. A file of 0x1000 bytes with notes at 0xC00 holds
            // 0x400 of them.
            const uint64_t held = header.offset < elf.Size() ? elf.Size() - header.offset : 0;
            cut->push_back(
                fmt::format("notes: '{}' is cut short, its notes hold {} of their {} "
                            "bytes (the notes past them are lost)",
                            elf.Name(), held, header.filesz));
        }
        if (header.type != PT_LOAD || header.filesz == 0 || (!writable && (header.flags & PF_W))) {
            continue;
        }
        auto bytes = elf.Contents(header);
        if (!bytes && cut != nullptr) {
            // What a reset in the middle of a flash or UART write leaves.
            const uint64_t held = header.offset < elf.Size() ? elf.Size() - header.offset : 0;
            // The range named is the lost part only: 0x800 bytes at 0x20000000 of which 0x400 are
            // held give 0x20000400-0x200007FF.
            cut->push_back(fmt::format(
                "the memory at 0x{:08X}-0x{:08X}: '{}' is cut short, {} {} holds {} of its {} "
                "bytes",
                header.vaddr + held, header.vaddr + header.filesz - 1, elf.Name(), what, i, held,
                header.filesz));
            if (held == 0) {
                continue;
            }
            // A shortened copy of the header asks for just the held bytes; if that is refused too,
            // the check below still ends in an error.
            ProgramHeader part = header;
            part.filesz = held;
            bytes = elf.Contents(part);
        }
        if (!bytes) {
            return MakeError(Errc::kInput,
                             fmt::format("'{}' is truncated: {} {} at offset 0x{:X} needs {} bytes",
                                         elf.Name(), what, i, header.offset, header.filesz));
        }
        Region region;
        region.address = static_cast<uint32_t>(header.vaddr);
        region.origin = fmt::format("'{}' {} {}", elf.Name(), what, i);
        region.file = *bytes;
        // This tests the 64-bit vaddr, as the address stored above has already lost its upper
        // half: 0x120000000 would pass CheckFits as 0x20000000.
        if (header.vaddr > UINT32_MAX) {
            return MakeError(Errc::kInput, region.origin + " lies above the 32-bit address space");
        }
        if (auto fits = CheckFits(region); !fits) {
            return fits.error();
        }
        // The window had to be set first, to give CheckFits a size and ReadAt a source. It is
        // dropped after the copy because Size() and ReadAt prefer file over bytes. The callers
        // that copy pass no cut, so the window holds all filesz bytes here.
        if (copy) {
            region.bytes.resize(static_cast<size_t>(header.filesz));
            const auto into = std::as_writable_bytes(std::span(region.bytes));
            if (auto read = region.file->ReadAt(0, into); !read) {
                return read.error();
            }
            region.file.reset();
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

// Both ranges are half-open, so regions that merely touch, such as one ending at 0x2000 and one
// starting there, do not overlap.
bool Overlap(const Region& a, const Region& b) {
    return a.address < b.End() && b.address < a.End();
}

// The segments of one core file were all taken at the same moment, and
// gdb's gcore writes some twice (a section and the stack segment around
// the stack pointer): where they overlap, the first keeps its bytes and
// the later one is cut.
std::vector<Region> WithoutOverlaps(std::vector<Region> regions) {
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return a.address < b.address; });
    std::vector<Region> out;
    // Exclusive end of the last region kept. With the input sorted by start, this one number is
    // enough to find an overlap with anything kept so far.
    uint64_t covered = 0;
    for (Region& region : regions) {
        if (region.End() <= covered) {
            continue;
        }
        // With 0x20000000-0x20000FFF kept, a region of 0x1000 bytes at 0x20000800 loses its first
        // 0x800 bytes and becomes 0x800 bytes at 0x20001000. Offset and size move together, so
        // offset 0 of the region stays the byte at its address.
        if (region.address < covered) {
            const uint64_t cut = covered - region.address;
            if (region.file) {
                region.file->offset += cut;
                region.file->size -= cut;
            } else {
                region.bytes.erase(region.bytes.begin(),
                                   region.bytes.begin() + static_cast<ptrdiff_t>(cut));
            }
            region.address = static_cast<uint32_t>(covered);
        }
        covered = region.End();
        out.push_back(std::move(region));
    }
    return out;
}

}  // namespace

// The copy from bytes checks no bounds and relies on the caller's range lying within the region;
// ImageMemory::Read keeps to this by capping each piece at the region's end.
Status Region::ReadAt(uint64_t at, std::span<uint8_t> out) const {
    if (file) {
        return file->ReadAt(at, std::as_writable_bytes(out));
    }
    std::memcpy(out.data(), bytes.data() + at, out.size());
    return {};
}

Result<std::vector<Region>> LoadSegments(const ElfFile& elf) {
    // A program's contents are small, and taken as they were at start: the
    // program file may be rebuilt while it is served.
    return Segments(elf, "segment", true);
}

Result<std::vector<Region>> ReadOnlySegments(const ElfFile& elf) {
    // Copied as the program's contents are, and compared with the target's.
    return Segments(elf, "segment", true, false);
}

Result<std::vector<Region>> CoreSegments(const ElfFile& core, std::vector<std::string>* cut) {
    if (core.Type() != ET_CORE) {
        return MakeError(Errc::kInput, "'" + core.Name() + "' is not an ELF core file");
    }
    return Segments(core, "core segment", false, true, cut);
}

Result<Region> RawImage(uint32_t address, const std::filesystem::path& path) {
    auto file = InputFile::Open(path);
    if (!file) {
        return file.error();
    }
    const std::string origin = fmt::format("image '{}'", path.string());
    const uint64_t size = file->Size();
    // AddImage would drop an empty region without a word, so an empty file is reported here, where
    // its name is known.
    if (size == 0) {
        return MakeError(Errc::kInput, origin + " is empty");
    }
    if (uint64_t{address} + size > ADDRESS_SPACE) {
        return MakeError(Errc::kInput, OutsideMessage(origin, address, size));
    }
    // Nothing is read here: the region reads the file where it is asked.
    Region region;
    region.address = address;
    region.origin = origin;
    // The window shares ownership of the opened file, which keeps it available for as long as a
    // copy of the region exists.
    region.file = FileWindow{std::make_shared<const InputFile>(std::move(*file)), 0, size};
    return region;
}

Status ImageMemory::AddProgram(Region region) {
    if (auto fits = CheckFits(region); !fits) {
        return fits.error();
    }
    // Must run before the push, while back() is still the previous region. Equal addresses count
    // as sorted, since SortProgram keeps them in the order added.
    programSorted_ =
        programSorted_ && (program_.empty() || program_.back().address <= region.address);
    program_.push_back(std::move(region));
    return {};
}

void ImageMemory::SortProgram() {
    // The size test catches regions added in address order: the flag is still true then, but
    // programReach_ has no entries for them yet.
    if (programSorted_ && programReach_.size() == program_.size()) {
        return;
    }
    std::stable_sort(program_.begin(), program_.end(),
                     [](const Region& a, const Region& b) { return a.address < b.address; });
    programReach_.clear();
    uint64_t reach = 0;
    for (const Region& region : program_) {
        // Ends of 0x100, 0x20 and 0x300 give reaches of 0x100, 0x100 and 0x300. The reaches never
        // fall even where the ends do, which is what lets Read search them by halving.
        reach = std::max(reach, region.End());
        programReach_.push_back(reach);
    }
    programSorted_ = true;
}

Status ImageMemory::AddImage(Region region) {
    if (auto fits = CheckFits(region); !fits) {
        return fits.error();
    }
    // The images are disjoint, so only the last one that starts at or below
    // this one and the first one above it can be the first it overlaps.
    auto above = images_.upper_bound(region.address);
    const Region* other = nullptr;
    if (above != images_.begin() && Overlap(region, std::prev(above)->second)) {
        other = &std::prev(above)->second;
    } else if (above != images_.end() && Overlap(region, above->second)) {
        other = &above->second;
    }
    if (other != nullptr) {
        return MakeError(Errc::kInput,
                         fmt::format("{} (0x{:08X}-0x{:08X}) overlaps {} (0x{:08X}-0x{:08X})",
                                     region.origin, region.address, region.End() - 1, other->origin,
                                     other->address, other->End() - 1));
    }
    // Nothing was inserted since above was found, so it is still the place right after the new key
    // and serves as the hint, sparing a second search. Empty regions are accepted but not stored.
    if (region.Size() != 0) {
        const uint32_t address = region.address;
        images_.emplace_hint(above, address, std::move(region));
    }
    return {};
}

Result<size_t> ImageMemory::Read(uint32_t address, std::span<uint8_t> out) {
    // Sorting waits until a read needs it, so a series of additions costs one sort; without new
    // additions this returns at once.
    SortProgram();
    // The image that covers at, if any.
    const auto image = [&](uint64_t at) -> const Region* {
        // The cast loses nothing, as the loop below stops before at reaches ADDRESS_SPACE. Images
        // are disjoint, so only the last one starting at or below at can cover it.
        auto it = images_.upper_bound(static_cast<uint32_t>(at));
        if (it == images_.begin()) {
            return nullptr;
        }
        --it;
        return at < it->second.End() ? &it->second : nullptr;
    };
    // The first program segment, in address order, that covers at: the
    // first whose prefix reaches past at (reaches only grow).
    const auto program = [&](uint64_t at) -> const Region* {
        const auto starts =
            std::upper_bound(program_.begin(), program_.end(), at,
                             [](uint64_t a, const Region& region) { return a < region.address; });
        const auto count = static_cast<size_t>(starts - program_.begin());
        // Only segments starting at or below at are searched. Where the reach first passes at,
        // that segment itself must end past it, as all earlier ones do not. With 0x0-0xFF and
        // 0x10-0x1F, address 0x50 finds reaches 0x100 and 0x100 and so picks the first segment.
        const auto reach =
            std::upper_bound(programReach_.begin(), programReach_.begin() + count, at);
        if (reach == programReach_.begin() + count) {
            return nullptr;
        }
        return &program_[static_cast<size_t>(reach - programReach_.begin())];
    };
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = uint64_t{address} + done;
        if (at >= ADDRESS_SPACE) {
            break;
        }
        uint64_t end = 0;
        const Region* region = image(at);
        if (region != nullptr) {
            end = region->End();
        } else {
            region = program(at);
            // A gap is no error: the caller gets the count of bytes filled before it.
            if (region == nullptr) {
                break;
            }
            // A program stretch ends where the next image begins, because the image hides the
            // program. With a program at 0x0-0xFFF and an image from 0x800, a read of 0x200 bytes
            // at 0x700 takes 0x100 from each.
            const auto next = images_.upper_bound(static_cast<uint32_t>(at));
            end = std::min(region->End(),
                           next != images_.end() ? uint64_t{next->first} : ADDRESS_SPACE);
        }
        // At least 1, since the chosen region covers at and out is not yet full, so the loop
        // advances on every pass.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, out.size() - done));
        if (auto read = region->ReadAt(at - region->address, out.subspan(done, n)); !read) {
            return read.error();
        }
        done += n;
    }
    return done;
}

std::string ImageMemory::DescribeImages(size_t max) const {
    std::string out;
    size_t shown = 0;
    for (const auto& [address, region] : images_) {
        // Tested with an image in hand, so the rest is mentioned only if there is one: six images
        // with a max of 4 end in " and 2 more".
        if (shown == max) {
            out += fmt::format(" and {} more", images_.size() - max);
            break;
        }
        out += fmt::format("{}0x{:08X}-0x{:08X} ({})", shown == 0 ? "" : ", ", address,
                           region.End() - 1, region.origin);
        ++shown;
    }
    return out;
}

Result<std::unique_ptr<ImageMemory>> OpenImageMemory(const ElfFile& program,
                                                     const std::vector<ImageFile>& images,
                                                     const ElfFile* core) {
    auto memory = std::make_unique<ImageMemory>();
    auto segments = LoadSegments(program);
    if (!segments) {
        return segments.error();
    }
    for (Region& segment : *segments) {
        if (auto added = memory->AddProgram(std::move(segment)); !added) {
            return added.error();
        }
    }
    for (const ImageFile& file : images) {
        auto image = RawImage(file.address, file.path);
        if (!image) {
            return image.error();
        }
        if (auto added = memory->AddImage(std::move(*image)); !added) {
            return added.error();
        }
    }
    if (core != nullptr) {
        auto coreSegments = CoreSegments(*core, &memory->missing_);
        if (!coreSegments) {
            return coreSegments.error();
        }
        // AddImage refuses overlaps, so the core's own are removed first. A core segment that
        // overlaps a RAM image given by the user is still an error.
        for (Region& segment : WithoutOverlaps(std::move(*coreSegments))) {
            if (auto added = memory->AddImage(std::move(segment)); !added) {
                return added.error();
            }
        }
    }
    // Comes last because it visits only the images present at the time of the call.
    memory->KeepFileBlocks();
    return memory;
}

void ImageMemory::KeepFileBlocks() const {
    for (const auto& [address, region] : images_) {
        if (region.file) {
            region.file->file->KeepBlocks();
        }
    }
}

}  // namespace velto
