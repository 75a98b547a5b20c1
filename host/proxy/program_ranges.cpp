#include "host/proxy/program_ranges.h"

#include <gelf.h>

#include <algorithm>
#include <cstdint>

namespace velto::proxy {
namespace {

void Add(std::vector<ByteRange>& out, uint64_t address, uint64_t size) {
    constexpr uint64_t kSpaceEnd = uint64_t{1} << 32;
    if (size == 0 || address >= kSpaceEnd)
        return;
    uint64_t end = std::min(address + std::min(size, kSpaceEnd), kSpaceEnd);
    out.push_back({static_cast<uint32_t>(address),
                   static_cast<uint32_t>(std::min<uint64_t>(end - address, UINT32_MAX))});
}

}  // namespace

velto::Result<std::vector<ByteRange>> LoadableRanges(const ElfFile& elf) {
    std::size_t count = 0;
    if (elf_getphdrnum(elf.Handle(), &count) != 0)
        return MakeError(Errc::kInput, "'" + elf.Name() + "': cannot read its program headers");
    std::vector<ByteRange> out;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr phdr;
        if (gelf_getphdr(elf.Handle(), static_cast<int>(i), &phdr) == nullptr)
            return MakeError(Errc::kInput, "'" + elf.Name() + "': cannot read its program headers");
        if (phdr.p_type != PT_LOAD)
            continue;
        Add(out, phdr.p_vaddr, phdr.p_memsz);
        if (phdr.p_paddr != phdr.p_vaddr)
            Add(out, phdr.p_paddr, phdr.p_filesz);
    }
    return out;
}

}  // namespace velto::proxy
