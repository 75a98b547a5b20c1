// SPDX-License-Identifier: Apache-2.0
#include "host/elf_notes.h"

#include <fmt/format.h>
#include <gelf.h>

namespace velto {
namespace {

// A core file's notes are kilobytes; more is not read.
constexpr uint64_t kMaxNoteBytes = uint64_t{16} << 20;

// Walks the notes in one byte range of the ELF file. The views passed to visit point into libelf's
// data, so a visitor must copy what it keeps beyond the handle's life.
Status VisitNotes(Elf* elf, size_t offset, size_t size, const NoteVisitor& visit) {
    Elf_Data* data = elf_getdata_rawchunk(elf, static_cast<int64_t>(offset), size, ELF_T_NHDR);
    // A range libelf cannot supply counts as having no notes, not as an error.
    if (data == nullptr) {
        return {};
    }
    size_t at = 0;
    GElf_Nhdr note;
    size_t nameAt = 0;
    size_t descAt = 0;
    // gelf_getnote returns the offset of the next note, or 0 when it cannot read one whole, which
    // ends the walk without an error.
    while (at < data->d_size && (at = gelf_getnote(data, at, &note, &nameAt, &descAt)) > 0) {
        const auto* base = static_cast<const uint8_t*>(data->d_buf);
        const std::string_view owner(reinterpret_cast<const char*>(base + nameAt), note.n_namesz);
        if (auto status = visit(owner, note.n_type, {base + descAt, note.n_descsz}); !status) {
            return status;
        }
    }
    return {};
}

}  // namespace

Status ForEachNote(const ElfFile& file, const NoteVisitor& visit) {
    auto headers = file.ProgramHeaders();
    if (!headers) {
        return headers.error();
    }
    bool segments = false;
    for (const ProgramHeader& header : *headers) {
        if (header.type != PT_NOTE) {
            continue;
        }
        // A file cut short in its notes (a reset in the middle of a flash
        // or UART write): the notes it holds whole are read, the rest are
        // absent.
        uint64_t size = header.filesz;
        if (!file.Contents(header)) {
            if (header.offset >= file.Size()) {
                continue;
            }
            // Cut to what is there: 0x400 bytes at 0x200 in a file of 0x500 leave 0x300. The limit
            // below applies to this size.
            size = file.Size() - header.offset;
        }
        if (size > kMaxNoteBytes) {
            return MakeError(Errc::kInput,
                             fmt::format("'{}' has notes of {} bytes at offset 0x{:X}, more than "
                                         "a core file's notes hold ({} bytes at most)",
                                         file.Name(), header.filesz, header.offset, kMaxNoteBytes));
        }
        // Set once a note segment starts inside the file, even if it yields no note. Segments
        // wholly past the end leave it false, and the sections are tried.
        segments = true;
        if (auto status = VisitNotes(file.Handle(), header.offset, size, visit); !status) {
            return status;
        }
    }
    if (segments) {
        return {};
    }
    for (Elf_Scn* scn = elf_nextscn(file.Handle(), nullptr); scn != nullptr;
         scn = elf_nextscn(file.Handle(), scn)) {
        GElf_Shdr shdr;
        // Unlike an oversized segment, a section that is unreadable, too large or past the end is
        // skipped and the walk goes on.
        if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_NOTE ||
            shdr.sh_offset + shdr.sh_size > file.Size() || shdr.sh_size > kMaxNoteBytes) {
            continue;
        }
        if (auto status = VisitNotes(file.Handle(), shdr.sh_offset, shdr.sh_size, visit); !status) {
            return status;
        }
    }
    return {};
}

}  // namespace velto
