// SPDX-License-Identifier: Apache-2.0
// The notes of an ELF file (core files' registers and fault context, a
// program's build ID), walked in file order.
#ifndef VELTO_HOST_ELF_NOTES_H
#define VELTO_HOST_ELF_NOTES_H

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "host/elf_file.h"
#include "host/result.h"

namespace velto {

// One note: its owner as the note gives it (n_namesz bytes, the
// terminating NUL included: "CORE" is "CORE\0"), its type and its
// descriptor.
using NoteVisitor =
    std::function<Status(std::string_view owner, uint32_t type, std::span<const uint8_t> desc)>;

// Every note of the file: those of its PT_NOTE segments (a core file), else
// those of its SHT_NOTE sections (a program linked without them in a
// segment). Stops at the first error the visitor returns; a note segment
// of more than 16 MiB (a core file's notes are kilobytes) is an error
// naming it. Of a note segment that runs past the end of the file (a core
// cut short), the notes the file holds whole are visited.
Status ForEachNote(const ElfFile& file, const NoteVisitor& visit);

}  // namespace velto

#endif
