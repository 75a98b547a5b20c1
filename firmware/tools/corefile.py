# SPDX-License-Identifier: Apache-2.0
"""Reads the ELF core files the crash capture writes (docs/core-format.md):
the notes, the registers of NT_PRSTATUS, the VELTO fault context and the
memory of the PT_LOAD segments. Every offset and size is checked: a file
that does not hold together raises CoreError."""
import struct

NT_PRSTATUS = 1
NT_GNU_BUILD_ID = 3
NT_ARM_VFP = 0x400
NT_VELTO_FAULT = 1
VELTO_FAULT_VERSION = 1

# The VELTO fault context: the ids of its pairs, the values of "arch" and
# the bits of "flags", named as in firmware/capture/velto_note_ids.h (which
# tests/capture/note_ids_test.py holds this file to).
FIELDS = {
    1: "msp", 2: "psp", 3: "control", 4: "exc_return", 5: "exception",
    6: "cfsr", 7: "hfsr", 8: "mmfar", 9: "bfar", 10: "afsr", 11: "sfsr", 12: "sfar",
    13: "dfsr", 14: "dfar", 15: "ifsr", 16: "ifar", 17: "spsr", 18: "psplim", 19: "msplim",
    20: "arch", 21: "flags", 22: "assert_message", 23: "assert_line", 24: "assert_file",
    25: "hash_start", 26: "hash_end", 27: "frame_at", 28: "frame_words", 64: "frame_word",
    30: "boot_count", 31: "crash_count", 32: "reset_reason", 33: "reset_flags", 34: "last_status",
    35: "firmware_version", 36: "device_id_length", 37: "device_id", 41: "time_kind",
    42: "time_low", 43: "time_high", 44: "omitted_start", 45: "omitted_size", 46: "omitted_count",
}
# Ids that come in runs: the frame's words (64 to 89), the device id's words
# (37 to 40) and the omitted pieces (a start and a size per piece).
FRAME_WORD = 64
DEVICE_ID = 37
OMITTED_START = 44
OMITTED_SIZE = 45
ARCH_IDS = {"v6m": 6, "v7m": 7, "v8m": 8, "v5": 0x105, "v7ar": 0x107}
FLAG_FPU = 0x01
FLAG_EXTENDED_FRAME = 0x02
FLAG_SECURITY = 0x04
FLAG_FROM_SECURE = 0x08
FLAG_BUILD_ID_HASH = 0x10
FLAG_NO_FRAME = 0x20
FLAG_UNPRIVILEGED = 0x40
FLAG_OMITTED = 0x80

REG_NAMES = ["r%d" % i for i in range(13)] + ["sp", "lr", "pc", "psr", "orig_r0"]


class CoreError(Exception):
    pass


class Core:
    def __init__(self, data):
        self.data = data
        if len(data) < 52 or data[:4] != b"\x7fELF":
            raise CoreError("not an ELF file")
        if data[4] != 1 or data[5] != 1:
            raise CoreError("not a 32-bit little-endian ELF file")
        (e_type, e_machine, _, _, e_phoff, _, _, _, e_phentsize,
         e_phnum) = struct.unpack_from("<HHIIIIIHHH", data, 16)
        if e_type != 4 or e_machine != 40:
            raise CoreError("not an Arm core file (type %d, machine %d)" % (e_type, e_machine))
        if e_phentsize != 32 or e_phoff + 32 * e_phnum > len(data):
            raise CoreError("program headers outside the file")
        self.notes = []     # (owner, type, desc) in file order
        self.loads = []     # (address, bytes)
        for i in range(e_phnum):
            p_type, off, vaddr, _, filesz, memsz, _, _ = struct.unpack_from(
                "<IIIIIIII", data, e_phoff + 32 * i)
            if off + filesz > len(data):
                raise CoreError("segment %d outside the file" % i)
            if p_type == 4:
                self._read_notes(data[off:off + filesz])
            elif p_type == 1:
                self.loads.append((vaddr, data[off:off + filesz]))

    def _read_notes(self, blob):
        at = 0
        while at + 12 <= len(blob):
            namesz, descsz, ntype = struct.unpack_from("<III", blob, at)
            name_at = at + 12
            desc_at = name_at + (namesz + 3) // 4 * 4
            end = desc_at + (descsz + 3) // 4 * 4
            if end > len(blob):
                raise CoreError("note at %d runs past its segment" % at)
            owner = blob[name_at:name_at + namesz].rstrip(b"\0").decode("ascii", "replace")
            self.notes.append((owner, ntype, blob[desc_at:desc_at + descsz]))
            at = end
        if at != len(blob):
            raise CoreError("trailing bytes after the notes")

    def note(self, owner, ntype):
        for o, t, desc in self.notes:
            if o == owner and t == ntype:
                return desc
        return None

    def registers(self):
        desc = self.note("CORE", NT_PRSTATUS)
        if desc is None or len(desc) < 72 + 18 * 4:
            raise CoreError("no NT_PRSTATUS note")
        return dict(zip(REG_NAMES, struct.unpack_from("<18I", desc, 72)))

    def signal(self):
        return struct.unpack_from("<H", self.note("CORE", NT_PRSTATUS), 12)[0]

    def fault(self):
        """The VELTO fault context as {name: value}."""
        desc = self.note("VELTO", NT_VELTO_FAULT)
        if desc is None or len(desc) < 8:
            raise CoreError("no VELTO fault context note")
        version, count = struct.unpack_from("<II", desc, 0)
        if version != VELTO_FAULT_VERSION or len(desc) != 8 + 8 * count:
            raise CoreError("VELTO note version %d, %d pairs in %d bytes" % (version, count, len(desc)))
        out = {}
        for i in range(count):
            ident, value = struct.unpack_from("<II", desc, 8 + 8 * i)
            out[FIELDS.get(ident, "id%d" % ident)] = value
        return out

    def fault_runs(self):
        """The runs of the VELTO note: the frame's words, the device id's
        bytes and the omitted pieces [(start, size)]."""
        desc = self.note("VELTO", NT_VELTO_FAULT)
        _, count = struct.unpack_from("<II", desc, 0)
        pairs = [struct.unpack_from("<II", desc, 8 + 8 * i) for i in range(count)]
        frame = [v for i, v in pairs if FRAME_WORD <= i < FRAME_WORD + 26]
        device = b"".join(struct.pack("<I", v) for i, v in pairs if DEVICE_ID <= i < DEVICE_ID + 4)
        starts = [v for i, v in pairs if i == OMITTED_START]
        sizes = [v for i, v in pairs if i == OMITTED_SIZE]
        return frame, device, list(zip(starts, sizes))

    def build_id(self):
        desc = self.note("GNU", NT_GNU_BUILD_ID)
        return desc.hex() if desc is not None else None

    def read(self, address, size):
        for start, blob in self.loads:
            if start <= address and address + size <= start + len(blob):
                return blob[address - start:address - start + size]
        return None


def load(path):
    with open(path, "rb") as f:
        return Core(f.read())


class Elf:
    """The firmware ELF: its loadable contents and its GNU build ID."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise CoreError("%s: not a 32-bit little-endian ELF file" % path)
        e_phoff, e_shoff = struct.unpack_from("<II", data, 28)
        e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", data, 42)
        self.loads = []
        self.build_id = None
        for i in range(e_phnum):
            p_type, off, vaddr, _, filesz, _, _, _ = struct.unpack_from(
                "<IIIIIIII", data, e_phoff + e_phentsize * i)
            if p_type == 1:
                self.loads.append((vaddr, data[off:off + filesz]))
            elif p_type == 4:
                at, end = off, off + filesz
                while at + 12 <= end:
                    namesz, descsz, ntype = struct.unpack_from("<III", data, at)
                    name = data[at + 12:at + 12 + namesz].rstrip(b"\0")
                    desc_at = at + 12 + (namesz + 3) // 4 * 4
                    if name == b"GNU" and ntype == NT_GNU_BUILD_ID:
                        self.build_id = data[desc_at:desc_at + descsz].hex()
                    at = desc_at + (descsz + 3) // 4 * 4

    def read(self, address, size):
        for start, blob in self.loads:
            if start <= address and address + size <= start + len(blob):
                return blob[address - start:address - start + size]
        return None

    def string(self, address, limit=256):
        for start, blob in self.loads:
            if start <= address < start + len(blob):
                raw = blob[address - start:address - start + limit]
                return raw.split(b"\0")[0].decode("ascii", "replace")
        return None
