"""Checks a launcher-windows image (the GUI one, with --console the console one, with
--service the service one) and a
stand-in jvm.dll as built, or a bundled launcher with the icon and version information the
bundle was asked for."""

import argparse
import re
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_MANIFEST, RT_ICON, RT_GROUP_ICON, RT_VERSION = 24, 3, 14, 16
IMAGE_FILE_RELOCS_STRIPPED, IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0001, 0x0020
HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT, TERMINAL_SERVER_AWARE = 0x0020, 0x0040, 0x0100, 0x8000

failures = []


def check(label, actual, expected):
    status = "ok" if actual == expected else "FAILED"
    print(f"{status}: {label}: {actual!r}" + ("" if actual == expected else f", expected {expected!r}"))
    if actual != expected:
        failures.append(label)


def resources(pe):
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                found.append((kind.id, name.id, data))
    return found


def pefile_text(data):
    """pefile's UTF-8 of a UTF-16 string, where it writes each half of a surrogate
    pair as the text \\udXXX: the pair as the one character it stands for."""
    return re.sub(r"\\u(d[89ab][0-9a-f]{2})\\u(d[c-f][0-9a-f]{2})",
                  lambda m: struct.pack("<HH", int(m[1], 16), int(m[2], 16)).decode("utf-16-le"), data.decode("utf-8"))


def version_strings(pe):
    pe.parse_data_directories()
    return {pefile_text(key): pefile_text(value) for info in getattr(pe, "FileInfo", []) for entry in info
            for table in getattr(entry, "StringTable", []) for key, value in table.entries.items()}


def icon_bits(group):
    """The colour depth of each image a group icon lists (GRPICONDIR entries)."""
    count = struct.unpack_from("<H", group, 4)[0]
    return [struct.unpack_from("<H", group, 6 + 14 * i + 6)[0] for i in range(count)]


def check_launcher(path, bits, console=False, icon=False, strings=None, service=False):
    pe = pefile.PE(path)
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    check("machine", hex(header.Machine), "0x14c" if bits == 32 else "0x8664")
    if console:
        check("subsystem (3: Windows console)", optional.Subsystem, 3)
    else:
        check("subsystem (2: Windows GUI)", optional.Subsystem, 2)
    check("minimum subsystem version", (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion), (5, 1))
    check("minimum system version",
          (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion), (5, 1))
    # A 64-bit image takes the whole address space, and ASLR places it anywhere in it:
    # high entropy needs the image to be large-address aware, and a base above 4 GB
    # shows a pointer cut to 32 bits at once.
    check("large-address aware", bool(header.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE), bits == 64)
    check("high-entropy ASLR", bool(optional.DllCharacteristics & HIGH_ENTROPY_VA), bits == 64)
    if bits == 64:
        check("preferred base above 4 GB", optional.ImageBase >= 1 << 32, True)
    check("stack reserve", optional.SizeOfStackReserve, 1024 * 1024)
    check("stack commit", optional.SizeOfStackCommit, 4096)
    flags = optional.DllCharacteristics
    check("ASLR (dynamic base)", bool(flags & DYNAMIC_BASE), True)
    check("relocations kept", not header.Characteristics & IMAGE_FILE_RELOCS_STRIPPED
          and hasattr(pe, "DIRECTORY_ENTRY_BASERELOC"), True)
    check("DEP (NX compatible)", bool(flags & NX_COMPAT), True)
    check("terminal-server aware", bool(flags & TERMINAL_SERVER_AWARE), True)

    found = resources(pe)
    expected = [RT_MANIFEST] + ([RT_ICON, RT_GROUP_ICON] if icon else []) + ([RT_VERSION] if strings else [])
    check("resource types", sorted({kind for kind, _, _ in found}), sorted(expected))
    check("one manifest, id 1", [name for kind, name, _ in found if kind == RT_MANIFEST], [1])
    if icon:
        groups = [data for kind, _, data in found if kind == RT_GROUP_ICON]
        check("icon images all true colour with alpha (32 bits)",
              {b for group in groups for b in icon_bits(group)}, {32})
    if strings:
        check("version strings", version_strings(pe), strings)
    manifests = [data for kind, _, data in found if kind == RT_MANIFEST]
    if manifests:
        manifest = ET.fromstring(manifests[0])
        levels = [(e.get("level"), e.get("uiAccess")) for e in manifest.iter()
                  if e.tag.endswith("requestedExecutionLevel")]
        check("requestedExecutionLevel", levels, [("asInvoker", "false")])

    imports = sorted(entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT)
    # Every launcher splits its command line with shell32's CommandLineToArgvW and reads
    # who owns the user's cache through advapi32 (through which the service launcher
    # also talks to the service control manager).
    check("imported DLLs (system only, never jvm.dll)", imports,
          ["advapi32.dll", "kernel32.dll", "msvcrt.dll", "shell32.dll"])
    check("JNI_CreateJavaVM resolved by name", b"JNI_CreateJavaVM\0" in bytes(pe.__data__), True)


def check_standin(path, bits):
    pe = pefile.PE(path)
    exports = {e.name: e.address for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name}
    check("stand-in exports JNI_CreateJavaVM under its plain name", b"JNI_CreateJavaVM" in exports, True)
    if bits == 32 and b"JNI_CreateJavaVM" in exports:
        # A standard-call function with three pointer arguments returns with `ret 12`.
        code = pe.get_data(exports[b"JNI_CreateJavaVM"], 4096)
        check("JNI_CreateJavaVM is standard-call (ret 12)", b"\xc2\x0c\x00" in code, True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bits", type=int, choices=(32, 64), required=True)
    parser.add_argument("--console", action="store_true", help="the console launcher")
    parser.add_argument("--service", action="store_true", help="the service launcher (a console image)")
    parser.add_argument("--icon", action="store_true", help="expect an icon")
    parser.add_argument("--version-string", action="append", default=[], metavar="KEY=VALUE",
                        help="expect a version resource with exactly these strings")
    parser.add_argument("launcher")
    parser.add_argument("standin", nargs="?")
    args = parser.parse_args()
    strings = dict(s.split("=", 1) for s in args.version_string)
    check_launcher(args.launcher, args.bits, args.console or args.service, args.icon, strings, args.service)
    if args.standin:
        check_standin(args.standin, args.bits)
    print(f"{len(failures)} failed" if failures else "all image checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
