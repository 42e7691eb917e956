"""The program's icon and version information that script/bundle writes into a
built launcher, against the launcher linked with the same resources compiled by
windres from the .rc the bundle wrote before it could edit images (the
references: this file writes their .rc with --write-rc at build time).

Environment: LAUNCHER and CONSOLE_LAUNCHER, the launchers as built; WINDRES, the
folder of the references and their icons."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "script"))

from bundler import exe  # noqa: E402

# Each case is the options of one bundle, and the launcher it starts from.
CASES = {
    "gui": dict(launcher="LAUNCHER", icon="gui.ico", vendor=None, description=None, app_version="1.2",
                package_name="app", name="app.exe"),
    # UTF-8 text with quotes, a backslash, a character beyond 16 bits and white space runs.
    "console": dict(launcher="CONSOLE_LAUNCHER", icon=None, vendor='Zoë "Ünïcode"  Ltd',
                    description="Draws C:\\ things 😀\tfast", app_version="2.5.17.65535", package_name="démo",
                    name="démo.exe"),
}


def ico(images):
    """An .ico of (width, colours, planes, bits, data) images."""
    head, body = struct.pack("<HHH", 0, 1, len(images)), b""
    offset = 6 + 16 * len(images)
    for width, colours, planes, bits, data in images:
        head += struct.pack("<BBBBHHII", width % 256, width % 256, colours, 0, planes, bits, len(data),
                            offset + len(body))
        body += data
    return head + body


# Images of odd sizes, together more than a page: one whose entry leaves planes and
# bits to be worked out from its colour count, a 256-pixel one (its size written as 0).
ICONS = {"gui.ico": ico([(16, 0, 1, 32, bytes(range(256)) * 4 + b"\x01"),
                         (32, 16, 0, 0, b"\x28" + b"\x7f" * 520),
                         (256, 0, 1, 32, b"\x89PNG\r\n\x1a\n" + b"\x55" * 6001)])}


# What each case's version information must say, written out: the version as four
# numbers, the description falling back to the package name, white space runs as one
# space, no CompanyName without a vendor.
VERSION_INFO = {
    "gui": ("1,2,0,0", {"FileDescription": "app", "FileVersion": "1.2", "ProductName": "app",
                        "ProductVersion": "1.2", "OriginalFilename": "app.exe", "InternalName": "app"}),
    "console": ("2,5,17,65535", {"CompanyName": 'Zoë "Ünïcode" Ltd', "FileDescription": "Draws C:\\ things 😀 fast",
                                 "FileVersion": "2.5.17.65535", "ProductName": "démo",
                                 "ProductVersion": "2.5.17.65535", "OriginalFilename": "démo.exe",
                                 "InternalName": "démo"}),
}


def rc_text(text):
    """A string as windres reads it between quotes."""
    return text.replace("\\", "\\\\").replace('"', '""')


def write_rc(case, folder):
    """The .rc of the case's resources, for windres."""
    numbers, strings = VERSION_INFO[case]
    lines = ["#pragma code_page(65001)"]
    if CASES[case]["icon"]:
        lines.append(f'1 ICON "{rc_text(os.path.join(folder, CASES[case]["icon"]))}"')
    lines += ["1 VERSIONINFO", f"FILEVERSION {numbers}", f"PRODUCTVERSION {numbers}",
              "FILEOS 0x40004", "FILETYPE 0x1", "BEGIN", '  BLOCK "StringFileInfo"', "  BEGIN",
              '    BLOCK "040904b0"', "    BEGIN"]
    lines += [f'      VALUE "{key}", "{rc_text(value)}"' for key, value in strings.items()]
    lines += ["    END", "  END", '  BLOCK "VarFileInfo"', "  BEGIN", '    VALUE "Translation", 0x409, 1200',
              "  END", "END", ""]
    return "\n".join(lines)


def write_references(folder):
    os.makedirs(folder, exist_ok=True)
    for name, data in ICONS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    for name in CASES:
        with open(os.path.join(folder, name + ".rc"), "w", encoding="utf-8") as f:
            f.write(write_rc(name, folder))


def resources(pe):
    return {(kind.id, name.id, language.id): pe.get_data(language.data.struct.OffsetToData,
                                                          language.data.struct.Size)
            for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries for name in kind.directory.entries
            for language in name.directory.entries}


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pe-resources-")
        cls.addClassCleanup(shutil.rmtree, cls.work)

    def written(self, case, launcher=None):
        """The launcher (by default the case's own) with the case's resources, as the bundle writes it."""
        options = types.SimpleNamespace(**CASES[case])
        if options.icon:
            options.icon = os.path.join(os.environ["WINDRES"], options.icon)
        work = tempfile.mkdtemp(dir=self.work)
        return exe.with_resources(options, work, launcher or os.environ[CASES[case]["launcher"]])

    def test_same_resources_and_layout_as_windres_and_the_linker(self):
        import pefile

        for case in CASES:
            reference = os.path.join(os.environ["WINDRES"], f"windres-{case}.exe")
            # The reference itself as the start too: its resources replaced, and its
            # resource section's raw size left unaligned by the linker.
            for start in (os.environ[CASES[case]["launcher"]], reference):
                with self.subTest(case=case, start=os.path.basename(start)):
                    path = self.written(case, start)
                    ours, theirs = pefile.PE(path), pefile.PE(reference)
                    self.assertEqual(resources(ours), resources(theirs))
                    # The sections after the resources moved where the linker put them; the rest is as built.
                    self.assertEqual([(s.Name, s.VirtualAddress, s.PointerToRawData) for s in ours.sections],
                                     [(s.Name, s.VirtualAddress, s.PointerToRawData) for s in theirs.sections])
                    self.assertEqual([s.get_data() for s in ours.sections if s.Name != b".rsrc\0\0\0"],
                                     [s.get_data() for s in theirs.sections if s.Name != b".rsrc\0\0\0"])
                    for field in ("SizeOfImage", "SizeOfInitializedData", "SizeOfCode"):
                        self.assertEqual(getattr(ours.OPTIONAL_HEADER, field),
                                         getattr(theirs.OPTIONAL_HEADER, field), field)
                    directories = [[(d.VirtualAddress, d.Size) for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY]
                                   for pe in (ours, theirs)]
                    del directories[0][2], directories[1][2]  # the resources' own, laid out another way
                    self.assertEqual(directories[0], directories[1])
                    # Without the resources parsed: pefile writes some version strings back changed.
                    headers = pefile.PE(path, fast_load=True)
                    self.assertEqual(headers.generate_checksum(), headers.OPTIONAL_HEADER.CheckSum)

    def test_a_signed_launcher_loses_its_signature_and_is_signed_again(self):
        key, cert = os.path.join(self.work, "key.pem"), os.path.join(self.work, "cert.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", key, "-out", cert,
             "-subj", "/CN=Test signer", "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=codeSigning"])
        sign = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256"]
        signed = os.path.join(self.work, "signed.exe")
        run(sign + ["-in", os.environ["LAUNCHER"], "-out", signed])
        with open(self.written("gui"), "rb") as plain, open(self.written("gui", signed), "rb") as unsigned:
            self.assertEqual(plain.read(), unsigned.read())
        again = os.path.join(self.work, "again.exe")
        run(sign + ["-in", self.written("gui", signed), "-out", again])
        self.assertIn("Signature verification: ok", run(["osslsigncode", "verify", "-CAfile", cert, "-in", again]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write-rc"]:
        write_references(sys.argv[2])
    else:
        # The tests' entry, one folder up.
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        import runner

        runner.main()
