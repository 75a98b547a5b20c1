// SPDX-License-Identifier: Apache-2.0
// Where a program lives in target memory: the address ranges of its ELF
// file's loadable segments.
#pragma once

#include <vector>

#include "host/elf_file.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto::proxy {

// One range per loadable segment at its run-time address, its zero-filled
// part included, and, for a segment loaded elsewhere than it runs (data
// whose initial values lie in flash), one more where its bytes are stored.
// Parts above the 32-bit address space are left out.
velto::Result<std::vector<ByteRange>> LoadableRanges(const ElfFile& elf);

}  // namespace velto::proxy
