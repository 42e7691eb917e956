"""What ELF files need of the system they run on, read from the files themselves
(any machine, either byte order, 32 or 64 bits): the libraries they name
(DT_NEEDED) and the symbol versions they need of each (DT_VERNEED). The C
library a package needs is the one these versions ask for, not the one of the
machine that builds the package."""

import re
import struct

PT_LOAD, PT_DYNAMIC = 1, 2
DT_NULL, DT_NEEDED, DT_STRTAB, DT_STRSZ = 0, 1, 5, 10
DT_VERNEED, DT_VERNEEDNUM = 0x6FFFFFFE, 0x6FFFFFFF
# glibc's version names that name no release but came with one.
GLIBC_MARKERS = {"GLIBC_ABI_DT_RELR": (2, 36, 0)}


class Needs:
    def __init__(self, machine, libraries, versions):
        self.machine = machine  # e_machine: 62 x86-64, 183 aarch64, ...
        self.libraries = libraries  # the DT_NEEDED names, in order
        self.versions = versions  # {library: [version names]}


def read(path):
    """The needs of the ELF file at `path`; None for a file that is no ELF image, or
    one without a dynamic section (a static program needs nothing)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or len(data) < 64 or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    try:
        return _read(data, wide, order)
    except (struct.error, IndexError, ValueError):
        return None  # cut short or inconsistent: there is nothing to be sure of


def _read(data, wide, order):
    machine = struct.unpack_from(order + "H", data, 18)[0]
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    loads, dynamic = [], None
    for i in range(phnum):
        at = phoff + i * phentsize
        if wide:
            kind, _, offset, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", data, at)
        else:
            kind, offset, vaddr, _, filesz = struct.unpack_from(order + "IIIII", data, at)
        if kind == PT_LOAD:
            loads.append((vaddr, filesz, offset))
        elif kind == PT_DYNAMIC:
            dynamic = (offset, filesz)
    if dynamic is None:
        return None

    def file_offset(address):
        """Where the mapped address lies in the file (the dynamic section gives addresses)."""
        for vaddr, filesz, offset in loads:
            if vaddr <= address < vaddr + filesz:
                return address - vaddr + offset
        raise ValueError(f"address 0x{address:x} is in no loaded segment")

    entry = order + ("qQ" if wide else "iI")
    size = struct.calcsize(entry)
    tags = {}
    needed = []
    offset, length = dynamic
    for at in range(offset, offset + length - size + 1, size):
        tag, value = struct.unpack_from(entry, data, at)
        if tag == DT_NULL:
            break
        if tag == DT_NEEDED:
            needed.append(value)
        else:
            tags.setdefault(tag, value)
    if DT_STRTAB not in tags:
        return Needs(machine, [], {})
    strings = file_offset(tags[DT_STRTAB])

    def text(index):
        end = data.index(b"\0", strings + index)
        return data[strings + index:end].decode("utf-8", "replace")

    versions = {}
    if DT_VERNEED in tags:
        # Elf_Verneed and Elf_Vernaux are the same 16 bytes in both classes.
        at = file_offset(tags[DT_VERNEED])
        for _ in range(tags.get(DT_VERNEEDNUM, 0)):
            _, count, name, aux, following = struct.unpack_from(order + "HHIII", data, at)
            names = versions.setdefault(text(name), [])
            item = at + aux
            for _ in range(count):
                _, _, _, version, onward = struct.unpack_from(order + "IHHII", data, item)
                names.append(text(version))
                item += onward
            if not following:
                break
            at += following
    return Needs(machine, [text(n) for n in needed], versions)


def glibc_version(name):
    """(2, 17) for GLIBC_2.17, a marker's release for such a name, else None (GLIBC_PRIVATE)."""
    match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.(\d+))?", name)
    if match:
        return tuple(int(n) for n in match.groups(default="0"))
    return GLIBC_MARKERS.get(name)


def glibc_needed(paths):
    """The oldest glibc that runs every ELF file of `paths`: the highest GLIBC_ version
    any of them needs, as "2.17" (None where none needs one)."""
    highest = None
    for path in paths:
        needs = read(path)
        if needs is None:
            continue
        for names in needs.versions.values():
            for name in names:
                version = glibc_version(name)
                if version and (highest is None or version > highest):
                    highest = version
    if highest is None:
        return None
    return ".".join(str(n) for n in (highest if highest[2] else highest[:2]))
