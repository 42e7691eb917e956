"""The bundle's reader of what ELF files need (script/bundler/package/elf.py), which
sets libc6's version in a .deb's Depends: small made-up images of other machines,
byte orders and classes, and a real one checked against readelf."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script"))

from bundler.package import elf  # noqa: E402

WORK = tempfile.mkdtemp(prefix="bundle-elf-test-")
BASE = 0x400000  # where the one loaded segment, the whole file, is mapped


def image(wide, order, machine, needs, needed=None):
    """A shared library for `machine` (e_machine) that needs {library: [versions]} and
    names `needed` (default: the libraries of `needs`) as DT_NEEDED."""
    needed = list(needs) if needed is None else needed
    strings = bytearray(b"\0")
    where = {}
    for text in needed + list(needs) + [v for vs in needs.values() for v in vs]:
        if text not in where:
            where[text] = len(strings)
            strings += text.encode() + b"\0"
    header_size, ph_size = (64, 56) if wide else (52, 32)
    strtab = header_size + 2 * ph_size
    verneed = (strtab + len(strings) + 7) // 8 * 8
    records = bytearray()
    for i, (library, versions) in enumerate(needs.items()):
        following = 16 + 16 * len(versions) if i < len(needs) - 1 else 0
        records += struct.pack(order + "HHIII", 1, len(versions), where[library], 16, following)
        for j, version in enumerate(versions):
            records += struct.pack(order + "IHHII", 0, 0, 2 + j, where[version], 16 if j < len(versions) - 1 else 0)
    dynamic = verneed + len(records)
    entries = [(1, where[n]) for n in needed] + [(5, BASE + strtab), (10, len(strings))]
    if needs:
        entries += [(0x6FFFFFFE, BASE + verneed), (0x6FFFFFFF, len(needs))]
    entries.append((0, 0))
    table = b"".join(struct.pack(order + ("qQ" if wide else "iI"), *e) for e in entries)
    size = dynamic + len(table)
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if order == "<" else 2, 1]) + bytes(9)
    if wide:
        header = struct.pack(order + "HHIQQQIHHHHHH", 3, machine, 1, 0, header_size, 0, 0, header_size, ph_size, 2,
                             0, 0, 0)
        segments = struct.pack(order + "IIQQQQQQ", 1, 5, 0, BASE, BASE, size, size, 0x1000) + \
            struct.pack(order + "IIQQQQQQ", 2, 6, dynamic, BASE + dynamic, BASE + dynamic, len(table), len(table), 8)
    else:
        header = struct.pack(order + "HHIIIIIHHHHHH", 3, machine, 1, 0, header_size, 0, 0, header_size, ph_size, 2,
                             0, 0, 0)
        segments = struct.pack(order + "IIIIIIII", 1, 0, BASE, BASE, size, size, 5, 0x1000) + \
            struct.pack(order + "IIIIIIII", 2, dynamic, BASE + dynamic, BASE + dynamic, len(table), len(table), 6, 4)
    data = ident + header + segments + bytes(strings)
    data += bytes(verneed - len(data)) + bytes(records) + table
    return data


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class Reader(unittest.TestCase):
    CASES = [
        # (what, 64 bits, byte order, e_machine, needs, glibc the file needs)
        ("x86-64, the loader's version too", True, "<", 62,
         {"libc.so.6": ["GLIBC_2.2.5", "GLIBC_2.16"], "ld-linux-x86-64.so.2": ["GLIBC_2.3"]}, "2.16"),
        ("aarch64", True, "<", 183, {"libdl.so.2": ["GLIBC_2.17"], "libc.so.6": ["GLIBC_2.17"]}, "2.17"),
        ("32-bit big-endian PowerPC, a private version left out", False, ">", 20,
         {"libc.so.6": ["GLIBC_2.0", "GLIBC_2.3.4", "GLIBC_PRIVATE"]}, "2.3.4"),
        ("2.10 comes after 2.9", False, "<", 3, {"libc.so.6": ["GLIBC_2.9", "GLIBC_2.10", "GLIBC_2.3"]}, "2.10"),
        ("the packed relocations marker came with 2.36", True, ">", 22,
         {"libc.so.6": ["GLIBC_2.34", "GLIBC_ABI_DT_RELR"]}, "2.36"),
        ("other libraries' versions are no glibc's", True, "<", 62,
         {"libstdc++.so.6": ["GLIBCXX_3.4.30", "CXXABI_1.3"], "libc.so.6": ["GLIBC_2.4"]}, "2.4"),
        ("no version needs", True, "<", 62, {}, None),
    ]

    def test_needs_of_each_machine_order_and_class(self):
        for what, wide, order, machine, needs, glibc in self.CASES:
            with self.subTest(what):
                path = write(what.replace(" ", "_").replace(",", "") + ".so",
                             image(wide, order, machine, needs, needed=list(needs) + ["libz.so.1"]))
                found = elf.read(path)
                self.assertEqual((found.machine, found.libraries, found.versions),
                                 (machine, list(needs) + ["libz.so.1"], needs))
                self.assertEqual(elf.glibc_needed([path]), glibc)

    def test_the_highest_of_several_files_and_what_is_no_image_left_out(self):
        older = write("older.so", image(True, "<", 62, {"libc.so.6": ["GLIBC_2.17"]}))
        newer = write("newer.so", image(True, "<", 62, {"libm.so.6": ["GLIBC_2.29"], "libc.so.6": ["GLIBC_2.2.5"]}))
        with open(newer, "rb") as f:
            cut = write("cut.so", f.read()[:200])  # ends inside its version needs
        text = write("run.sh", b"#!/bin/sh\n")
        self.assertIsNone(elf.read(cut))
        self.assertIsNone(elf.read(text))
        self.assertEqual(elf.glibc_needed([older, cut, text, newer]), "2.29")
        self.assertEqual(elf.glibc_needed([older, cut, text]), "2.17")
        self.assertIsNone(elf.glibc_needed([text]))

    def test_a_linked_program_reads_as_readelf_reads_it(self):
        launcher = os.environ["LAUNCHER"]
        shown = subprocess.run(["readelf", "-d", "-V", "-W", launcher], capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", shown)
        versions, library = {}, None
        for line in shown[shown.index(".gnu.version_r"):].splitlines():
            named = re.search(r"File: (\S+)", line) or re.search(r"Name: (\S+)\s+Flags", line)
            if named and "File:" in line:
                library = versions.setdefault(named.group(1), [])
            elif named:
                library.append(named.group(1))
        found = elf.read(launcher)
        self.assertEqual((found.libraries, found.versions), (needed, versions))
        self.assertIn("libc.so.6", versions)


if __name__ == "__main__":
    import runner

    runner.main()
