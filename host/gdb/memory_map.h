// SPDX-License-Identifier: Apache-2.0
// The memory map a GDB server may offer (qXfer:memory-map:read): which
// address ranges are memory (RAM, ROM, flash) rather than devices.
#pragma once

#include <string_view>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"

namespace velto::gdb {

// The ranges of every <memory type="ram|rom|flash" start="…" length="…">
// element; other elements and unknown types are left out. kMalformed for
// a map that is not such a document.
Result<std::vector<ByteRange>> ParseMemoryMap(std::string_view xml);

}  // namespace velto::gdb
