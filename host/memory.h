// SPDX-License-Identifier: Apache-2.0
// Target memory put together from files: the ELF's loadable contents (code
// and constant data in flash), overlaid by raw RAM images at their load
// addresses and by the PT_LOAD segments of ELF core files. RAM images and
// core segments stay in their files and are read where they are asked: an
// image of gigabytes costs the bytes that are read, not its size. The files
// must not change while they are served (one truncated meanwhile gives an
// error on the read).
#ifndef VELTO_HOST_MEMORY_H
#define VELTO_HOST_MEMORY_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/elf_file.h"
#include "host/input_file.h"
#include "host/memory_source.h"
#include "host/result.h"
#include "host/target.h"

namespace velto {

// The PT_LOAD segments of an executable, with their file contents only: what
// the program image defines (never the zero-filled rest of a segment, which
// is the target's uninitialised RAM), copied: the program may be rebuilt
// while it is served.
Result<std::vector<Region>> LoadSegments(const ElfFile& elf);
// The same of the segments without the write flag: code and constants,
// what the target's flash holds when it runs this program.
Result<std::vector<Region>> ReadOnlySegments(const ElfFile& elf);
// The PT_LOAD segments of an ELF core file (type ET_CORE), as windows of
// the file. A file cut short (a reset in the middle of a flash or UART
// write) is an error, or with cut: each segment it holds in part is kept
// for that part, and what is missing is said in cut, one line per segment.
Result<std::vector<Region>> CoreSegments(const ElfFile& core,
                                         std::vector<std::string>* cut = nullptr);
// A raw memory image loaded at address, a window of the whole file.
Result<Region> RawImage(uint32_t address, const std::filesystem::path& path);

struct ImageFile;

class ImageMemory final : public MemorySource {
  public:
    // The bottom layer (program contents); segments that overlap an earlier
    // one are ignored where they overlap.
    Status AddProgram(Region region);
    // The top layer (RAM images, core segments), which hides the program
    // where both know an address. Images must not overlap each other.
    // Adding n regions, and each read, take logarithmic time in n: a core
    // file of 150 000 segments loads in well under a second.
    Status AddImage(Region region);

    // An error when a file that holds a region can no longer be read (it was
    // truncated while it was served).
    Result<size_t> Read(uint32_t address, std::span<uint8_t> out) override;

    // What the top layer covers, for messages about memory that is not
    // there: "0x20001000-0x20001FFF (image 'ram.bin')", at most max of
    // them by address and a count of the rest; "" without images.
    std::string DescribeImages(size_t max = 4) const;
    // The memory a core file cut short no longer holds, one line per
    // segment ("the memory at 0x...-0x...: 'c.core' is cut short, ...").
    const std::vector<std::string>& Missing() const { return missing_; }

    // The files of the top layer are read in blocks from now on (see
    // InputFile::KeepBlocks): for a dump that is analysed, not watched.
    void KeepFileBlocks() const;

  private:
    // Sorts the program layer once after additions (in the order added for
    // equal addresses) and notes how far each prefix of it reaches.
    void SortProgram();

    std::vector<Region> program_;         // sorted by address when programSorted_
    std::vector<uint64_t> programReach_;  // [i]: the highest End() of program_[0..i]
    bool programSorted_ = true;
    std::map<uint32_t, Region> images_;  // by address, disjoint
    std::vector<std::string> missing_;

    friend Result<std::unique_ptr<ImageMemory>> OpenImageMemory(const ElfFile&,
                                                                const std::vector<ImageFile>&,
                                                                const ElfFile*);
};

// A raw RAM image file and the address it was taken from.
struct ImageFile {
    uint32_t address = 0;
    std::filesystem::path path;
};

// The memory of a program as files give it: the program's loadable
// contents, overlaid by the RAM images and by the segments of a core file
// (core may be null).
Result<std::unique_ptr<ImageMemory>> OpenImageMemory(const ElfFile& program,
                                                     const std::vector<ImageFile>& images,
                                                     const ElfFile* core);

}  // namespace velto

#endif
