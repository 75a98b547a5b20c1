#include "host/memory.h"

#include <fmt/format.h>
#include <gelf.h>

#include <algorithm>
#include <cstring>

namespace velto {
namespace {

constexpr uint64_t ADDRESS_SPACE = uint64_t{1} << 32;

Status CheckFits(const Region& region) {
    if (region.End() > ADDRESS_SPACE) {
        return MakeError(Errc::kInput,
                         fmt::format("{} at 0x{:08X} ({} bytes) runs past the end of the 32-bit "
                                     "address space",
                                     region.origin, region.address, region.bytes.size()));
    }
    return {};
}

Result<std::vector<Region>> Segments(const ElfFile& elf, const char* what) {
    size_t count = 0;
    if (elf_getphdrnum(elf.Handle(), &count) != 0) {
        return MakeError(Errc::kInput, "'" + elf.Name() + "': cannot read its program headers");
    }
    const auto file = elf.Bytes();
    std::vector<Region> regions;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr phdr;
        if (gelf_getphdr(elf.Handle(), static_cast<int>(i), &phdr) == nullptr) {
            return MakeError(Errc::kInput, "'" + elf.Name() + "': cannot read its program headers");
        }
        if (phdr.p_type != PT_LOAD || phdr.p_filesz == 0) {
            continue;
        }
        if (phdr.p_offset > file.size() || phdr.p_filesz > file.size() - phdr.p_offset) {
            return MakeError(Errc::kInput,
                             fmt::format("'{}' is truncated: {} {} at offset 0x{:X} needs {} bytes",
                                         elf.Name(), what, i, phdr.p_offset, phdr.p_filesz));
        }
        Region region;
        region.address = static_cast<uint32_t>(phdr.p_vaddr);
        region.origin = fmt::format("'{}' {} {}", elf.Name(), what, i);
        const char* begin = file.data() + phdr.p_offset;
        region.bytes.assign(begin, begin + phdr.p_filesz);
        if (phdr.p_vaddr > UINT32_MAX) {
            return MakeError(Errc::kInput, region.origin + " lies above the 32-bit address space");
        }
        if (auto fits = CheckFits(region); !fits) {
            return fits.error();
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

const Region* Covering(const std::vector<Region>& regions, uint64_t address) {
    for (const Region& region : regions) {
        if (address >= region.address && address < region.End()) {
            return &region;
        }
    }
    return nullptr;
}

uint64_t NextStart(const std::vector<Region>& regions, uint64_t address) {
    for (const Region& region : regions) {
        if (region.address > address) {
            return region.address;
        }
    }
    return ADDRESS_SPACE;
}

void InsertSorted(std::vector<Region>& regions, Region region) {
    const auto at = std::upper_bound(
        regions.begin(), regions.end(), region.address,
        [](uint32_t address, const Region& other) { return address < other.address; });
    regions.insert(at, std::move(region));
}

// The segments of one core file were all taken at the same moment, and
// gdb's gcore writes some twice (a section and the stack segment around
// the stack pointer): where they overlap, the first keeps its bytes and
// the later one is cut.
std::vector<Region> WithoutOverlaps(std::vector<Region> regions) {
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return a.address < b.address; });
    std::vector<Region> out;
    uint64_t covered = 0;
    for (Region& region : regions) {
        if (region.End() <= covered) {
            continue;
        }
        if (region.address < covered) {
            const auto cut = static_cast<size_t>(covered - region.address);
            region.bytes.erase(region.bytes.begin(), region.bytes.begin() + cut);
            region.address = static_cast<uint32_t>(covered);
        }
        covered = region.End();
        out.push_back(std::move(region));
    }
    return out;
}

}  // namespace

Result<std::vector<Region>> LoadSegments(const ElfFile& elf) {
    return Segments(elf, "segment");
}

Result<std::vector<Region>> CoreSegments(const ElfFile& core) {
    if (core.Type() != ET_CORE) {
        return MakeError(Errc::kInput, "'" + core.Name() + "' is not an ELF core file");
    }
    return Segments(core, "core segment");
}

Result<Region> RawImage(uint32_t address, const std::filesystem::path& path) {
    auto bytes = ReadFile(path);
    if (!bytes) {
        return bytes.error();
    }
    Region region;
    region.address = address;
    region.bytes.assign(bytes->begin(), bytes->end());
    region.origin = fmt::format("image '{}'", path.string());
    if (region.bytes.empty()) {
        return MakeError(Errc::kInput, fmt::format("image '{}' is empty", path.string()));
    }
    if (auto fits = CheckFits(region); !fits) {
        return fits.error();
    }
    return region;
}

Status ImageMemory::AddProgram(Region region) {
    if (auto fits = CheckFits(region); !fits) {
        return fits.error();
    }
    InsertSorted(program_, std::move(region));
    return {};
}

Status ImageMemory::AddImage(Region region) {
    if (auto fits = CheckFits(region); !fits) {
        return fits.error();
    }
    for (const Region& other : images_) {
        if (region.address < other.End() && other.address < region.End()) {
            return MakeError(Errc::kInput,
                             fmt::format("{} (0x{:08X}-0x{:08X}) overlaps {} (0x{:08X}-0x{:08X})",
                                         region.origin, region.address, region.End() - 1,
                                         other.origin, other.address, other.End() - 1));
        }
    }
    InsertSorted(images_, std::move(region));
    return {};
}

Result<size_t> ImageMemory::Read(uint32_t address, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = uint64_t{address} + done;
        if (at >= ADDRESS_SPACE) {
            break;
        }
        uint64_t end = 0;
        const Region* region = Covering(images_, at);
        if (region != nullptr) {
            end = region->End();
        } else {
            region = Covering(program_, at);
            if (region == nullptr) {
                break;
            }
            end = std::min(region->End(), NextStart(images_, at));
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, out.size() - done));
        std::memcpy(out.data() + done, region->bytes.data() + (at - region->address), n);
        done += n;
    }
    return done;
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
        auto coreSegments = CoreSegments(*core);
        if (!coreSegments) {
            return coreSegments.error();
        }
        for (Region& segment : WithoutOverlaps(std::move(*coreSegments))) {
            if (auto added = memory->AddImage(std::move(segment)); !added) {
                return added.error();
            }
        }
    }
    return memory;
}

}  // namespace velto
