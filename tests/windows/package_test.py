"""Tests of script/bundle's Windows packages: the exe's icon and version information,
the zip, the MSI installed, upgraded and removed under wine64, and signing, for
--target windows-x64: the launcher is the x86-64 one (WINDOWS_LAUNCHER), the runtime
the recording stand-in of the same build."""

import atexit
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUNDLE = os.path.join(ROOT, "script", "bundle")
CHECK_IMAGE = os.path.join(ROOT, "tests", "windows", "check_image.py")
JDK = os.environ.get("JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
LAUNCHER = os.environ["WINDOWS_LAUNCHER"]
CONSOLE_LAUNCHER = os.environ["WINDOWS_CONSOLE_LAUNCHER"]
STANDIN = os.environ["STANDIN"]
WORK = tempfile.mkdtemp(prefix="package-test-")
atexit.register(shutil.rmtree, WORK, True)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import common as support  # noqa: E402

UNINSTALL = "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def png(size):
    """A PNG with a gradient and partial transparency."""
    return support.png(size, size, lambda x, y: (x * 7 % 256, y * 7 % 256, 90, (40 + x) % 256))


def fixture():
    """A one-class program's jar, a stand-in Windows runtime, an icon, a signing key."""
    folder = os.path.join(WORK, "fixture")
    if os.path.isdir(folder):
        return folder
    os.makedirs(os.path.join(folder, "src", "app"))
    with open(os.path.join(folder, "src", "app", "Main.java"), "w") as f:
        f.write("package app; public class Main { public static void main(String[] a) {} }\n")
    result = run([os.path.join(JDK, "bin", "javac"), "--release", "8", "-d", os.path.join(folder, "classes"),
                  os.path.join(folder, "src", "app", "Main.java")])
    assert result.returncode == 0, result.stderr
    result = run([os.path.join(JDK, "bin", "jar"), "--create", "--file", os.path.join(folder, "app.jar"),
                  "--main-class", "app.Main", "-C", os.path.join(folder, "classes"), "app"])
    assert result.returncode == 0, result.stderr
    os.makedirs(os.path.join(folder, "runtime", "bin", "server"))
    shutil.copy(os.path.join(STANDIN, "plain", "jvm.dll"), os.path.join(folder, "runtime", "bin", "server"))
    with open(os.path.join(folder, "icon.png"), "wb") as f:
        f.write(png(48))
    for name in ("signer", "other"):
        result = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                      "-keyout", os.path.join(folder, name + "-key.pem"), "-out", os.path.join(folder, name + ".pem"),
                      "-subj", f"/CN=Test {name}", "-addext", "keyUsage=critical,digitalSignature",
                      "-addext", "extendedKeyUsage=codeSigning"])
        assert result.returncode == 0, result.stderr
    return folder


def bundle(out, *args, env=None):
    f = fixture()
    launcher = CONSOLE_LAUNCHER if "--console" in args else LAUNCHER
    return run([sys.executable, BUNDLE, "--jar", os.path.join(f, "app.jar"), "--output", out,
                "--target", "windows-x64", "--runtime", os.path.join(f, "runtime"), "--launcher", launcher,
                "--name", "demo", *args], env=env)


def made(test, *args, into=None):
    into = into or tempfile.mkdtemp(dir=WORK, prefix="made-")
    result = bundle(os.path.join(into, "app"), *args)
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    return into


class Resources(unittest.TestCase):
    def test_icon_and_version_information_beside_the_manifest(self):
        f = fixture()
        ico = os.path.join(WORK, "given.ico")
        result = run(["icotool", "-c", "-b", "32", "-o", ico, os.path.join(f, "icon.png")])
        self.assertEqual(result.returncode, 0, result.stderr)
        cases = [
            # UTF-8 text, quotes and backslashes reach the strings as given.
            (["--icon", os.path.join(f, "icon.png"), "--vendor", "Zoë \"Ünïcode\" Ltd", "--description",
              "Draws C:\\ things 😀", "--app-version", "2.5.17"],
             ["--icon", "CompanyName=Zoë \"Ünïcode\" Ltd", "FileDescription=Draws C:\\ things 😀",
              "FileVersion=2.5.17", "ProductName=demo", "ProductVersion=2.5.17", "OriginalFilename=demo.exe",
              "InternalName=demo"]),
            (["--icon", ico], ["--icon", "FileDescription=demo", "FileVersion=1.0.0", "ProductName=demo",
                               "ProductVersion=1.0.0", "OriginalFilename=demo.exe",
                               "InternalName=demo"]),
            (["--app-version", "1.0.0"], ["FileDescription=demo", "FileVersion=1.0.0", "ProductName=demo",
                                          "ProductVersion=1.0.0", "OriginalFilename=demo.exe",
                               "InternalName=demo"]),
            ([], []),  # no identity asked for: the launcher as built
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                out = os.path.join(made(self, *args), "app")
                check = [sys.executable, CHECK_IMAGE, "--bits", "64", os.path.join(out, "demo.exe")]
                for item in expected:
                    check[2:2] = [item] if item == "--icon" else ["--version-string", item]
                result = run(check)
                self.assertEqual(result.returncode, 0, result.stdout)
                if not args:
                    with open(LAUNCHER, "rb") as a, open(os.path.join(out, "demo.exe"), "rb") as b:
                        self.assertEqual(a.read(), b.read())

    def test_added_commands_with_their_own_kind_and_names(self):
        # The main command's GUI launcher; tool the console one, and view GUI as the main one.
        out = os.path.join(made(self, "--app-version", "1.2", "--add-launcher", "tool=app.Main",
                                "--add-launcher-console", "tool", "--add-launcher", "view=app.Main"), "app")
        common = ["FileDescription=demo", "FileVersion=1.2", "ProductName=demo", "ProductVersion=1.2"]
        cases = [("demo.exe", False, ["OriginalFilename=demo.exe", "InternalName=demo"]),
                 ("commands/tool/tool.exe", True, ["OriginalFilename=tool.exe", "InternalName=tool"]),
                 ("commands/view/view.exe", False, ["OriginalFilename=view.exe", "InternalName=view"])]
        for path, console, names in cases:
            with self.subTest(path=path):
                check = [sys.executable, CHECK_IMAGE, "--bits", "64", *(["--console"] if console else [])]
                for item in common + names:
                    check += ["--version-string", item]
                result = run(check + [os.path.join(out, *path.split("/"))])
                self.assertEqual(result.returncode, 0, result.stdout)


    def test_png_icon_made_an_ico_without_icoutils(self):
        """The .ico holds the PNG as given: the bundle needs no icotool for it."""
        import check_image
        import pefile

        bare = tempfile.mkdtemp(dir=WORK, prefix="bin-")  # only the JDK: no icotool
        os.symlink(os.path.join(JDK, "bin", "javac"), os.path.join(bare, "javac"))
        for side, written in ((48, 48), (256, 0)):  # an ICONDIRENTRY writes 256 as 0
            with self.subTest(side=side):
                image = os.path.join(WORK, f"icon-{side}.png")
                with open(image, "wb") as f:
                    f.write(png(side))
                out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="made-"), "app")
                result = bundle(out, "--icon", image, env=dict(os.environ, PATH=bare))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                found = check_image.resources(pefile.PE(os.path.join(out, "demo.exe")))
                self.assertEqual([data for kind, _, data in found if kind == check_image.RT_ICON], [png(side)])
                group = [data for kind, _, data in found if kind == check_image.RT_GROUP_ICON]
                self.assertEqual(struct.unpack_from("<HHHBBBBHHIH", group[0]),
                                 (0, 1, 1, written, written, 0, 0, 1, 32, len(png(side)), 1))


    def test_title_names_the_shortcut_and_the_installed_program(self):
        into = made(self, "--package", "msi", "--desktop", "--add-launcher", "tool=app.Main",
                    "--title", "Démo & Co's Tools")
        msi = os.path.join(into, "demo-1.0.0.msi")

        def rows(table):
            result = run(["msiinfo", "export", msi, table])
            self.assertEqual(result.returncode, 0, result.stderr)
            return [line.split("\t") for line in result.stdout.splitlines()[3:]]

        # The added command keeps its own name.
        self.assertEqual(sorted((row[2], row[4]) for row in rows("Shortcut")),
                         [("Démo & Co's Tools", "[INSTALLDIR]demo.exe"),
                          ("tool", "[INSTALLDIR]commands\\tool\\tool.exe")])
        properties = {row[0]: row[1] for row in rows("Property")}
        self.assertEqual(properties["ProductName"], "Démo & Co's Tools")


class Zip(unittest.TestCase):
    def test_zip_below_name_and_version_with_utf8_names_and_kept_times(self):
        content = os.path.join(WORK, "zip-content", "données")
        os.makedirs(os.path.join(content, "empty"))
        with open(os.path.join(content, "old.txt"), "w") as f:
            f.write("old\n")
        os.utime(os.path.join(content, "old.txt"), (0, 86400 * 365 * 5))  # 1975
        # What a package would never install so: setuid, world-writable.
        for name, mode in (("run.sh", 0o4755), ("shared.txt", 0o666)):
            with open(os.path.join(content, name), "w") as f:
                f.write(name + "\n")
            os.chmod(os.path.join(content, name), mode)
        jar_time = time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1))
        jar = os.path.join(fixture(), "app.jar")
        os.utime(jar, (jar_time, jar_time))
        into = made(self, "--package", "zip", "--app-version", "3.1", "--app-content", content)
        self.assertEqual(sorted(os.listdir(into)), ["app", "demo-3.1.zip"])
        with zipfile.ZipFile(os.path.join(into, "demo-3.1.zip")) as z:
            infos = {i.filename: i for i in z.infolist()}
            top = "demo-3.1/"
            folder = os.path.join(into, "app")
            expected = set()
            for path, dirs, files in os.walk(folder):
                relative = os.path.relpath(path, folder).replace(os.sep, "/")
                expected.add(top if relative == "." else f"{top}{relative}/")
                expected |= {f"{top}{'' if relative == '.' else relative + '/'}{name}" for name in files}
            self.assertEqual(set(infos), expected)
            self.assertEqual({name for name, i in infos.items() if not i.flag_bits & 0x800}, set())
            self.assertEqual(infos[top + "données/old.txt"].date_time, (1980, 1, 1, 0, 0, 0))
            self.assertEqual(infos[top + "app.jar"].date_time, (2001, 2, 3, 4, 5, 6))
            self.assertTrue(infos[top + "données/empty/"].is_dir())
            # Unix modes as a package gives them, and MS-DOS's folder attribute in its own byte.
            modes = {name: (oct(infos[top + name].external_attr >> 16), infos[top + name].external_attr & 0xFF)
                     for name in ("données/", "données/old.txt", "données/run.sh", "données/shared.txt",
                                  "app.jar")}
            self.assertEqual(modes, {"données/": ("0o40755", 0x10),
                                     "données/old.txt": ("0o100644", 0), "données/run.sh": ("0o100755", 0),
                                     "données/shared.txt": ("0o100644", 0), "app.jar": ("0o100644", 0)})
            for name in ("demo.exe", "app.jar", "config.json", "jre/bin/server/jvm.dll"):
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(z.read(top + name), f.read(), name)
        # Windows' own unpacker reads the UTF-8 names and keeps the folders.
        self.assertEqual(run(["unzip", "-qq", "-t", os.path.join(into, "demo-3.1.zip")]).returncode, 0)


class Signing(unittest.TestCase):
    def test_signed_exe_and_msi_verify_and_a_changed_byte_does_not(self):
        f = fixture()
        into = made(self, "--package", "msi", "--package", "zip", "--icon", os.path.join(f, "icon.png"),
                    "--sign-cert", os.path.join(f, "signer.pem"), "--sign-key", os.path.join(f, "signer-key.pem"))
        exe, msi = os.path.join(into, "app", "demo.exe"), os.path.join(into, "demo-1.0.0.msi")
        with zipfile.ZipFile(os.path.join(into, "demo-1.0.0.zip")) as z, open(exe, "rb") as e:
            self.assertEqual(z.read("demo-1.0.0/demo.exe"), e.read())
        for path in (exe, msi):
            with self.subTest(path=os.path.basename(path)):
                verify = ["osslsigncode", "verify", "-CAfile", os.path.join(f, "signer.pem")]
                result = run(verify + ["-in", path])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"Message digest algorithm *: SHA256")
                other = run(["osslsigncode", "verify", "-CAfile", os.path.join(f, "other.pem"), "-in", path])
                self.assertNotEqual(other.returncode, 0, other.stdout)
                changed = path + ".changed"
                with open(path, "rb") as source:
                    data = bytearray(source.read())
                data[len(data) // 3] ^= 0x01
                with open(changed, "wb") as out:
                    out.write(data)
                result = run(verify + ["-in", changed])
                self.assertNotEqual(result.returncode, 0, result.stdout)
        # The signed image still carries what was asked for.
        result = run([sys.executable, CHECK_IMAGE, "--bits", "64", "--icon", "--version-string", "ProductName=demo",
                      "--version-string", "FileDescription=demo", "--version-string", "FileVersion=1.0.0",
                      "--version-string", "ProductVersion=1.0.0", "--version-string", "OriginalFilename=demo.exe",
                      "--version-string", "InternalName=demo", exe])
        self.assertEqual(result.returncode, 0, result.stdout)


class BadInput(unittest.TestCase):
    def test_one_clear_line_and_nothing_made(self):
        f = fixture()
        work = tempfile.mkdtemp(dir=WORK, prefix="bad-")
        not_image = os.path.join(work, "icon.png")
        with open(not_image, "w") as out:
            out.write("not an image\n")
        broken_png = os.path.join(work, "broken.png")
        with open(broken_png, "wb") as out:
            out.write(png(16)[:40])
        broken_ico = os.path.join(work, "broken.ico")
        with open(broken_ico, "wb") as out:
            out.write(struct.pack("<HHHBBBBHHII", 0, 1, 1, 16, 16, 0, 0, 1, 32, 1128, 22) + bytes(100))
        odd_name = os.path.join(WORK, "aaaaaaaaaЖ.txt")
        with open(odd_name, "w") as out:
            out.write("a name wixl's short names cannot take\n")
        bare = os.path.join(work, "bin")  # a PATH with no wixl or osslsigncode
        os.makedirs(bare)
        no_tools = dict(os.environ, PATH=bare)
        wixl_only = os.path.join(bare, "wixl")  # a PATH with wixl, but not msitools' msibuild
        os.makedirs(wixl_only)
        os.symlink(shutil.which("wixl"), os.path.join(wixl_only, "wixl"))
        sign = ["--sign-cert", os.path.join(f, "signer.pem"), "--sign-key", os.path.join(f, "signer-key.pem")]
        cases = [
            (["--package", "msi", *sign], no_tools, "missing tools: wixl (wixl), osslsigncode (osslsigncode); "
             "install them with: sudo apt install wixl osslsigncode"),
            (sign, no_tools, "missing tools: osslsigncode (osslsigncode); install them with: sudo apt install "
             "osslsigncode"),
            (["--icon", not_image], None, f"--icon {not_image} is neither a PNG nor a Windows icon (.ico)"),
            (["--icon", broken_png], None, f"--icon {broken_png}: a PNG cut short"),
            (["--icon", broken_ico], None, f"--icon {broken_ico}: a Windows icon cut short"),
            (["--package", "msi", "--app-version", "256.0.0"], None,
             "--app-version 256.0.0: an MSI's version is major.minor.build, at most 255.255.65535"),
            (["--package", "msi", "--app-version", "1.0.65536"], None, "--app-version 1.0.65536: an MSI's version"),
            (["--package", "msi", "--app-version", "1.0-beta"], None, "--app-version 1.0-beta: an MSI's version"),
            (["--app-version", "1.70000"], None, "--app-version 1.70000: a Windows version is one to four numbers"),
            (["--sign-cert", os.path.join(f, "signer.pem"), "--sign-key", os.path.join(f, "other-key.pem")], None,
             f"cannot sign with --sign-cert {f}/signer.pem and --sign-key {f}/other-key.pem: "
             "the key does not belong to the certificate"),
            (["--sign-cert", os.path.join(f, "signer-key.pem"), "--sign-key", os.path.join(f, "signer-key.pem")],
             None, "cannot sign with --sign-cert"),
            (sign[:2], None, "signing needs both --sign-cert and --sign-key"),
            (["--timestamp-url", "http://ts.invalid"], None, "--timestamp-url is for signing"),
            # wixl crashes on such a name once the folder and the zip are made: neither is left.
            (["--package", "zip", "--package", "msi", "--app-content", odd_name], None,
             f"wixl could not make the MSI: it fails on long names with characters outside Windows-1252, "
             f"such as {os.path.basename(odd_name)}; rename them"),
            # The Windows desktop, per-user installs and services.
            (["--package", "msi", "--install-scope", "everyone"], None, "argument --install-scope: invalid choice"),
            (["--package", "zip", "--install-scope", "user"], None,
             "--install-scope user is for the MSI: it needs --package msi"),
            (["--package", "msi", "--install-scope", "user", "--service"], None,
             "--service installs a Windows service, which needs a machine install"),
            (["--package", "zip", "--service"], None, "--service is installed by a package: it needs --package msi"),
            (["--package", "msi", "--service", "--name", "d" * 257], None,
             f"--service: {'d' * 257} is no name for a Windows service"),
            (["--package", "msi", "--service"], dict(os.environ, PATH=wixl_only),
             "missing tools: msibuild (msitools); install them with: sudo apt install msitools"),
            (["--package", "msi", "--service", "--service-argument", "a\nb"], None,
             "--service-argument 'a\\nb': a service's command line holds no control character"),
            (["--package", "msi", "--service", "--service-argument", "-v", "--program-path-argument"], None,
             "--service-argument: a Windows service started as --program-path-argument starts it gets no arguments"),
            (["--package", "msi", "--desktop", "--title", "A/B"], None,
             "--title A/B: the Start-menu shortcut's file name cannot hold any of"),
            (["--package", "zip", "--title", "a\tb"], None, "--title 'a\\tb': it must be one line of UTF-8 text, "
             "without control characters (the control character U+0009 cannot go into the name a person reads)"),
            (["--package", "msi", "--menu-group", "Tools"], None, "--menu-group places the program's shortcuts: "
             "it needs --desktop"),
            (["--package", "msi", "--desktop", "--menu-group", "a/b"], None, "--menu-group a/b: a Start-menu folder's"),
            (["--package", "zip", "--desktop", "--desktop-shortcut"], None,
             "--desktop-shortcut is for the MSI: it needs --package msi"),
            (["--package", "msi", "--about-url", "example.org"], None, "--about-url example.org: give a web address"),
            (["--package", "msi", "--license-file", os.path.join(work, "missing.txt")], None,
             f"--license-file {os.path.join(work, 'missing.txt')}: no such file"),
            (["--package", "msi", "--license", "MIT"], None, "--license is the .rpm's License: it needs --package rpm"),
            (["--package", "msi", "--desktop", "--file-association", "a,,b=application/x-a"], None,
             "--file-association a,,b=application/x-a: give EXT[,EXT...]=MIME[,DESCRIPTION]"),
            (["--package", "msi", "--desktop", "--file-association", "a,b=application/x-a", "--file-association",
              "B=application/x-b"], None, "--file-association names an extension twice"),
            (["--package", "msi", "--desktop", "--file-association", "a=application/x-a",
              "--file-association-icon", "c=" + not_image], None,
             "--file-association-icon c=" + not_image + ": no --file-association names the extension c"),
            (["--package", "msi", "--desktop", "--file-association", "a,b=application/x-a",
              "--file-association-icon", "b=" + not_image], None,
             f"--file-association-icon {not_image} is neither a PNG nor a Windows icon (.ico)"),
            (["--package", "msi", "--service", "--launcher", os.path.join(work, "bin", "..", "icon.png")], None,
             "--service runs the program through the service launcher, which is not beside --launcher"),
            # Only when signing: the server cannot be reached, and nothing is left.
            (sign + ["--package", "zip", "--timestamp-url", "http://127.0.0.1:9/"], None,
             "could not sign the launcher"),
        ]
        for args, env, message in cases:
            with self.subTest(message=message):
                result = bundle(os.path.join(work, "out"), *args, env=env)
                # One failure line; notes on the way (the VM options left unchecked) are not failures,
                # and osslsigncode's own words come above its failure.
                support.refused(self, result, message, tool_output=message == "could not sign the launcher")
                self.assertEqual(sorted(os.listdir(work)), ["bin", "broken.ico", "broken.png", "icon.png"])


def packed(code):
    """A product or component code as Windows Installer names it in the registry:
    {12345678-9ABC-DEF0-1234-56789ABCDEF0} as 87654321CBA90FED21436587A9CBED0F."""
    g = code.strip("{}").replace("-", "")
    return g[7::-1] + g[11:7:-1] + g[15:11:-1] + "".join(g[i + 1] + g[i] for i in range(16, 32, 2))


def read_registry(path):
    """A Wine registry file as {key: {value lines}}, without its time stamps."""
    keys, key = {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read().replace("\\\n", "")
    for line in text.splitlines():
        if line.startswith("["):
            key = line[:line.rindex("]") + 1]
            keys[key] = set()
        elif key and line and not line.startswith("#"):
            keys[key].add(line)
    return keys


class WinePrefix(unittest.TestCase):
    """A Wine prefix of the test's own, and what it holds."""

    def setUp(self):
        self.prefix = tempfile.mkdtemp(dir=WORK, prefix="wineprefix-")
        # Wine links the user's desktop and documents to the home folder: one of the test's own.
        self.home = tempfile.mkdtemp(dir=WORK, prefix="home-")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", HOME=self.home,
                        WINEDLLOVERRIDES="winemenubuilder.exe=d")
        self.wine = os.environ["WINE"]
        self.wineserver = os.path.join(os.path.dirname(self.wine), "wineserver")
        self.assertEqual(self.run_wine("wineboot", "--init").returncode, 0)

    def tearDown(self):
        run([self.wineserver, "-k"], env=self.env)

    def run_wine(self, *args, env=None):
        result = run([self.wine, *args], env=dict(self.env, **(env or {})))
        # The registry reaches the prefix's files only once the server has ended.
        run([self.wineserver, "-w"], env=self.env)
        return result

    def state(self, *msis):
        """The files of drive C:, and the registry keys of the program that the MSIs
        `msis` install: those whose name or values name the program (its folder, its
        entries, its file types) or the MSIs' product, upgrade and component codes, as
        Windows Installer writes them. The rest is Wine's own, which it changes as
        programs run whatever they are (devices, fonts, performance counters, and in
        Wine 10 the display's keys), and the .pnf files in windows/inf, which its device
        set-up writes when it gets to it: on a loaded machine after the prefix is made."""
        marks = {"demo"}
        for msi in msis:
            properties, components = self.msi_tables(msi)
            for code in [properties["ProductCode"], properties["UpgradeCode"], *components.values()]:
                marks |= {code.lower(), packed(code).lower()}
        files = set()
        drive = os.path.join(self.prefix, "drive_c")
        for path, dirs, names in os.walk(drive):
            relative = os.path.relpath(path, drive)
            files |= {os.path.join(relative, n) for n in dirs + names
                      if not (relative == "windows/inf" and n.endswith(".pnf"))}
        registry = {}
        for name in ("system.reg", "user.reg", "userdef.reg"):
            for key, values in read_registry(os.path.join(self.prefix, name)).items():
                text = "\n".join([key, *values]).lower()
                # Windows Installer keeps its empty folders of products, as on Windows.
                if any(mark in text for mark in marks) and (values or "\\\\Installer\\\\" not in key):
                    registry[f"{name} {key}"] = values
        return files, registry

    def uninstall_entries(self):
        entries = {}
        for key, values in read_registry(os.path.join(self.prefix, "system.reg")).items():
            if key.startswith("[" + UNINSTALL + "{"):
                entries[key] = dict(v.split("=", 1) for v in values if "=" in v)
        return entries

    def msi_rows(self, path, table):
        """The rows of one of the MSI's tables, each a list of its columns."""
        result = run(["msiinfo", "export", path, table])
        self.assertEqual(result.returncode, 0, result.stderr)
        return [line.split("\t") for line in result.stdout.splitlines()[3:]]

    def msi_tables(self, path):
        """The MSI's properties, and its components' codes by component."""
        return [{row[0]: row[1] for row in self.msi_rows(path, table)} for table in ("Property", "Component")]

    def msiexec(self, *args):
        return self.run_wine("msiexec", *args, "/qn").returncode



class Install(WinePrefix):
    """The MSI installed, started, upgraded, refused when older and removed, in a
    Wine prefix of its own."""

    def test_install_start_upgrade_refuse_older_uninstall(self):
        f = fixture()
        old_only = os.path.join(WORK, "install-old", "old-only.txt")
        os.makedirs(os.path.dirname(old_only))
        with open(old_only, "w") as out:
            out.write("1.0.0\n")
        common = ["--package", "msi", "--vendor", "Zoë Tests", "--description", "A demo", "--desktop",
                  "--icon", os.path.join(f, "icon.png")]
        old = made(self, *common, "--app-content", old_only)
        # The new version ships the console launcher, as a program that moves to the command line would.
        new = made(self, *common, "--app-version", "1.0.1", "--console")
        old_msi, new_msi = (os.path.join(p, n) for p, n in ((old, "demo-1.0.0.msi"), (new, "demo-1.0.1.msi")))
        # The codes that make 1.0.1 replace 1.0.0: the same upgrade code, the same component per file.
        tables = [self.msi_tables(path) for path in (old_msi, new_msi)]
        # 64-bit components (msidbComponentAttributes64bit), in a package for x64.
        for path in (old_msi, new_msi):
            result = run(["msiinfo", "export", path, "Component"])
            attributes = {int(line.split("\t")[3]) & 0x100 for line in result.stdout.splitlines()[3:]}
            self.assertEqual(attributes, {0x100}, result.stdout)
            result = run(["msiinfo", "suminfo", path])
            self.assertRegex(result.stdout, r"(?m)^Template: x64;1033$")
        self.assertEqual(tables[0][0]["UpgradeCode"], tables[1][0]["UpgradeCode"])
        self.assertNotEqual(tables[0][0]["ProductCode"], tables[1][0]["ProductCode"])
        shared = set(tables[0][1]) & set(tables[1][1])
        self.assertEqual(len(shared), len(tables[1][1]))
        self.assertEqual({c: tables[0][1][c] for c in shared}, {c: tables[1][1][c] for c in shared})
        before = self.state(old_msi, new_msi)
        # The 64-bit Program Files, not Program Files (x86).
        installed = os.path.join(self.prefix, "drive_c", "Program Files", "demo")

        self.assertEqual(self.msiexec("/i", old_msi), 0)
        expected = {"app.jar", "config.json", "demo.exe", "old-only.txt",
                    "jre/bin/server/jvm.dll"}
        listed = {os.path.relpath(os.path.join(p, n), installed) for p, _, ns in os.walk(installed) for n in ns}
        self.assertEqual(listed, expected)
        with open(os.path.join(installed, "demo.exe"), "rb") as a, \
                open(os.path.join(old, "app", "demo.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        entries = self.uninstall_entries()
        self.assertEqual([(e['"DisplayName"'], e['"DisplayVersion"'], e['"Publisher"']) for e in entries.values()],
                         [('"demo"', '"1.0.0"', '"Zo\\xeb Tests"')])
        shortcuts = [p for p in self.state()[0] - before[0] if p.endswith("demo.lnk")]
        self.assertEqual(len(shortcuts), 1, shortcuts)
        icons = [v for k, vs in read_registry(os.path.join(self.prefix, "system.reg")).items() for v in vs
                 if v.startswith('"ProductIcon"=')]
        self.assertEqual(len(icons), 1, icons)
        icon = icons[0].split("=", 1)[1].strip('"').replace("\\\\", "/").replace("C:", "drive_c", 1)
        with open(os.path.join(self.prefix, icon), "rb") as out:
            self.assertEqual(out.read(4), b"\0\0\1\0")  # the uninstall entry's icon is an .ico

        # The installed launcher starts the program from Program Files.
        log = os.path.join(WORK, "installed-vm.log")
        result = self.run_wine("C:\\Program Files\\demo\\demo.exe", env={"STANDIN_LOG": "Z:" + log.replace("/", "\\")})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(log, encoding="utf-8", errors="replace") as out:
            calls = out.read().splitlines()
        self.assertIn("option 0: -Djava.class.path=C:\\Program Files\\demo/app.jar", calls)
        self.assertEqual(calls[-1], "DestroyJavaVM options-intact=yes")

        # 1.0.1 replaces 1.0.0, whose own file goes with it.
        self.assertEqual(self.msiexec("/i", new_msi), 0)
        self.assertFalse(os.path.exists(os.path.join(installed, "old-only.txt")))
        with open(os.path.join(installed, "demo.exe"), "rb") as a, \
                open(os.path.join(new, "app", "demo.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # The installed console launcher hands main its arguments, as java gives them.
        log = os.path.join(WORK, "installed-console-vm.log")
        result = self.run_wine("C:\\Program Files\\demo\\demo.exe", "a b", "\u4e2d",
                               env={"STANDIN_LOG": "Z:" + log.replace("/", "\\")})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(log, encoding="utf-8", errors="replace") as out:
            args = [c for c in out.read().splitlines() if c.startswith("arg ")]
        self.assertEqual(args, ["arg 0: a b", "arg 1: \u4e2d"])
        self.assertEqual([e['"DisplayVersion"'] for e in self.uninstall_entries().values()], ['"1.0.1"'])

        # An older version is refused: ERROR_INSTALL_FAILURE (1603), cut to 8 bits by Wine.
        self.assertEqual(self.msiexec("/i", old_msi), 1603 & 0xFF)
        self.assertEqual([e['"DisplayVersion"'] for e in self.uninstall_entries().values()], ['"1.0.1"'])

        self.assertEqual(self.msiexec("/x", new_msi), 0)
        files, registry = self.state(old_msi, new_msi)
        # Windows Installer's own cache folder stays (as on Windows), but empty.
        self.assertEqual(sorted(files ^ before[0]), ["windows/Installer"])
        changed = {k: (before[1].get(k), registry.get(k)) for k in set(registry) | set(before[1])
                   if registry.get(k) != before[1].get(k)}
        self.maxDiff = None
        self.assertEqual(changed, {})


class PerUser(WinePrefix):
    """A per-user MSI: into the user's own programs folder, its keys in HKCU alone,
    upgraded and removed like the per-machine one."""

    def test_install_into_the_users_programs_upgrade_and_uninstall_leaving_nothing(self):
        f = fixture()
        common = ["--package", "msi", "--install-scope", "user", "--desktop", "--menu-group", "Demo Tools",
                  "--icon", os.path.join(f, "icon.png"), "--file-association", "dmo=application/x-demo-doc"]
        old = made(self, *common)
        new = made(self, *common, "--app-version", "1.0.1")
        old_msi, new_msi = (os.path.join(p, n) for p, n in ((old, "demo-1.0.0.msi"), (new, "demo-1.0.1.msi")))
        # No elevation asked for: word count bit 3, and no ALLUSERS.
        result = run(["msiinfo", "suminfo", old_msi])
        self.assertEqual(int(re.search(r"(?m)^Source: (\d+)", result.stdout).group(1)) & 8, 8, result.stdout)
        self.assertNotIn("ALLUSERS", self.msi_tables(old_msi)[0])
        before = self.state(old_msi, new_msi)
        self.assertEqual(self.msiexec("/i", old_msi), 0)
        files = self.state(old_msi, new_msi)[0] - before[0]
        users = [p for p in files if re.fullmatch(r"users/[^/]+/AppData/Local/Programs/demo/demo\.exe", p)]
        self.assertEqual(len(users), 1, sorted(files))
        self.assertFalse([p for p in files if p.startswith(("Program Files", "windows/system32"))], sorted(files))
        # The user's own Start menu (AppData's), not every user's (ProgramData's).
        self.assertEqual(len([p for p in files if re.fullmatch(
            r"users/[^/]+/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Demo Tools/demo\.lnk", p)]), 1,
            sorted(files))
        # The program's keys are the user's: its file type and its own key, and none in HKLM.
        user = read_registry(os.path.join(self.prefix, "user.reg"))
        machine = read_registry(os.path.join(self.prefix, "system.reg"))
        self.assertEqual(user.get("[Software\\\\Classes\\\\.dmo]"),
                         {'@="demo.dmo"', '"Content Type"="application/x-demo-doc"'})
        self.assertIn("[Software\\\\demo\\\\demo]", user)
        self.assertFalse([k for k in machine if k.startswith(("[Software\\\\Classes\\\\.dmo",
                                                              "[Software\\\\Classes\\\\demo.",
                                                              "[Software\\\\demo"))])

        self.assertEqual(self.msiexec("/i", new_msi), 0)
        listed = [p for p in self.state(old_msi, new_msi)[0] - before[0] if p.endswith("/demo/config.json")]
        self.assertEqual(len(listed), 1, listed)
        self.assertEqual(self.msiexec("/i", old_msi), 1603 & 0xFF)
        self.assertEqual(self.msiexec("/x", new_msi), 0)
        files, registry = self.state(old_msi, new_msi)
        # Windows Installer's own cache folders stay (as on Windows), the user's one too, but empty.
        left = sorted(files ^ before[0])
        self.assertEqual([re.sub(r"^users/[^/]+/", "users/USER/", p) for p in left],
                         ["users/USER/AppData/Roaming/Microsoft/Installer", "windows/Installer"])
        self.assertEqual([os.listdir(os.path.join(self.prefix, "drive_c", p)) for p in left], [[], []])
        self.maxDiff = None
        self.assertEqual({k: (before[1].get(k), registry.get(k)) for k in set(registry) | set(before[1])
                          if registry.get(k) != before[1].get(k)}, {})


class Service(WinePrefix):
    """--service: the MSI installs a Windows service that runs the program through the
    service launcher, started at install, stopped by net stop with the program's
    shutdown hook run, and gone after uninstall."""

    def wine_now(self, *args):
        """A command in the session that stays up (services run between commands)."""
        return run([self.wine, *args], env=self.env)

    def status(self):
        return support.service_state(self.wine_now("sc", "query", "demo").stdout)

    def wait_for(self, state):
        def reached():
            status = self.status()
            return status if status.get("STATE") == state else None

        return support.wait_for(self, reached, lambda: f"state {state} of the service: {self.status()}")

    def test_installed_started_stopped_with_its_shutdown_hook_and_gone_after_uninstall(self):
        log, hook = os.path.join(WORK, "service-vm.log"), os.path.join(WORK, "service-hook.txt")
        # The service gets the service manager's environment: the stand-in's settings are VM options.
        # A description with a property's brackets, which the service manager gets as text.
        common = ["--package", "msi", "--service", "--description", "serves [WindowsFolder] data",
                  "--service-argument", "--port",
                  "--service-argument", "two words", "--argument", "-f",
                  "--vm-option", "-Dstandin.log=Z:" + log.replace("/", "\\"), "--vm-option", "-Dstandin.fail=serve",
                  "--vm-option", "-Dstandin.hook=Z:" + hook.replace("/", "\\")]
        msi = os.path.join(made(self, *common), "demo-1.0.0.msi")
        newer = os.path.join(made(self, *common, "--service-argument", "v2", "--app-version", "1.0.1"),
                             "demo-1.0.1.msi")
        # Restarted after a failure, as the Linux unit is: rows that Windows Installer 5 applies
        # to the service of the service launcher's component (Wine's installer skips them).
        rows = {table: self.msi_rows(msi, table)
                for table in ("File", "MsiServiceConfig", "MsiServiceConfigFailureActions", "Directory",
                              "CreateFolder")}
        # Its working folder, %ProgramData%\demo, made by the MSI.
        self.assertIn(["SERVICEDATA", "CommonAppDataFolder", "demo"], rows["Directory"])
        self.assertEqual([r[0] for r in rows["CreateFolder"] if r[0] == "SERVICEDATA"], ["SERVICEDATA"])
        component = [r[1] for r in rows["File"] if r[2].endswith("demo-service.exe")]
        self.assertEqual([r[1:] for r in rows["MsiServiceConfig"]], [["demo", "1", "4", "1", *component]])
        self.assertEqual([r[1:3] + r[6:] for r in rows["MsiServiceConfigFailureActions"]],
                         [["demo", "1", "1[~]1[~]0", "5000[~]5000[~]0", *component]])
        before = self.state(msi, newer)
        # A session that stays up; its first program starts Wine's services, whose output goes nowhere.
        for command in ([self.wineserver, "-p"], [self.wine, "wineboot"]):
            subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)

        self.assertEqual(self.wine_now("msiexec", "/i", msi, "/qn").returncode, 0)
        self.assertTrue(os.path.isdir(os.path.join(self.prefix, "drive_c", "ProgramData", "demo")))
        # Started at install, by the service launcher, with the service's arguments after the program's.
        self.assertEqual(self.wait_for("4").get("WIN32_EXIT_CODE"), "0")
        key = "HKLM\\System\\CurrentControlSet\\Services\\demo"
        image = self.wine_now("reg", "query", key, "/v", "ImagePath").stdout
        # (Wine's installer leaves the path unquoted; Windows' quotes it.)
        self.assertRegex(image, r'REG_SZ\s+"?C:\\Program Files\\demo\\demo-service\.exe"? --port "two words"\n')
        self.assertRegex(self.wine_now("reg", "query", key, "/v", "Start").stdout, r"REG_DWORD\s+0x2")  # at boot
        self.assertEqual([r[12] for r in self.msi_rows(msi, "ServiceInstall")], ["serves [\\[]WindowsFolder[\\]] data"])
        self.assertRegex(self.wine_now("reg", "query", key, "/v", "Description").stdout,
                         r"REG_SZ\s+serves \[WindowsFolder\] data\r?\n")
        # Running is reported once the VM is made, before main: its arguments come after.
        support.wait_for(self, lambda: support.log_lines(log, "serving"), f"'serving' in {log}")
        self.assertEqual(support.log_lines(log, "arg "), ["arg 0: -f", "arg 1: --port", "arg 2: two words"])

        stopped = self.wine_now("net", "stop", "demo")
        self.assertEqual(stopped.returncode, 0, stopped.stdout)
        self.assertEqual(self.wait_for("1").get("WIN32_EXIT_CODE"), "0")
        with open(hook) as f:
            self.assertEqual(f.read(), "status 0\n")
        os.remove(hook)
        started = self.wine_now("net", "start", "demo")
        self.assertEqual(started.returncode, 0, started.stdout)
        self.wait_for("4")

        # Upgraded while it runs: the old one stopped (its hook runs), the new one (its command
        # line one argument longer) started.
        self.assertEqual(self.wine_now("msiexec", "/i", newer, "/qn").returncode, 0)
        with open(hook) as f:
            self.assertEqual(f.read(), "status 0\n")
        os.remove(hook)
        self.assertEqual(self.wait_for("4").get("WIN32_EXIT_CODE"), "0")
        self.assertRegex(self.wine_now("reg", "query", key, "/v", "ImagePath").stdout,
                         r'demo-service\.exe"? --port "two words" v2\n')

        # Removed while it runs: stopped (its hook runs again), then deleted with its files.
        self.assertEqual(self.wine_now("msiexec", "/x", newer, "/qn").returncode, 0)
        self.assertTrue(os.path.exists(hook))
        self.assertEqual(self.status(), {})
        self.assertNotEqual(self.wine_now("reg", "query", key).returncode, 0)
        run([self.wineserver, "-k"], env=self.env)
        run([self.wineserver, "-w"], env=self.env)
        files, registry = self.state(msi, newer)
        # The service's data folder (%ProgramData%\demo, which Wine keeps under users/Public)
        # stays, as a Linux service's state folder does; Windows Installer removes it where empty.
        self.assertEqual(sorted(files ^ before[0]), ["users/Public/demo", "windows/Installer"])
        # The program's keys: its service's, and any other that names it.
        self.assertEqual([k for k in registry if "demo" in k.lower()], [])


class Commands(WinePrefix):
    def test_added_command_installed_with_its_shortcut_runs_on_the_folders_runtime_and_goes_at_uninstall(self):
        into = made(self, "--package", "msi", "--desktop", "--console", "--add-launcher", "tool=app.Main")
        msi = os.path.join(into, "demo-1.0.0.msi")
        before = self.state()
        self.assertEqual(self.msiexec("/i", msi), 0)
        shortcuts = sorted(os.path.basename(p) for p in self.state()[0] - before[0] if p.endswith(".lnk"))
        self.assertEqual(shortcuts, ["demo.lnk", "tool.lnk"])
        # The command below the folder loads the folder's VM, with the folder's paths.
        log = os.path.join(WORK, "command-vm.log")
        result = self.run_wine("C:\\Program Files\\demo\\commands\\tool\\tool.exe", "x",
                               env={"STANDIN_LOG": "Z:" + log.replace("/", "\\")})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(log, encoding="utf-8", errors="replace") as out:
            calls = out.read().splitlines()
        self.assertIn("option 0: -Djava.class.path=C:\\Program Files\\demo/app.jar", calls)
        self.assertIn("arg 0: x", calls)
        self.assertEqual(self.msiexec("/x", msi), 0)
        self.assertEqual(sorted(self.state()[0] ^ before[0]), ["windows/Installer"])


class FileTypes(WinePrefix):
    def test_file_type_opens_with_the_program_and_goes_at_uninstall(self):
        f = fixture()
        ico = os.path.join(WORK, "type.ico")
        self.assertEqual(run(["icotool", "-c", "-b", "32", "-o", ico, os.path.join(f, "icon.png")]).returncode, 0)
        licence = os.path.join(WORK, "LICENSE.txt")
        with open(licence, "w") as out:
            out.write("Permission is granted.\n")
        # The GUI launcher: main gets the file as javaw would give it.
        into = made(self, "--package", "msi", "--desktop", "--icon", os.path.join(f, "icon.png"),
                    "--file-association", "dmo,DMX=application/x-demo-doc,Demo document",
                    "--file-association", ".dm2=application/x-demo-two", "--file-association-icon", "dmx=" + ico,
                    "--menu-group", "Demo Tools", "--desktop-shortcut", "--about-url", "https://example.org/demo",
                    "--license-file", licence)
        msi = os.path.join(into, "demo-1.0.0.msi")
        self.assertEqual(self.msi_tables(msi)[0]["ARPURLINFOABOUT"], "https://example.org/demo")
        before = self.state(msi)
        self.assertEqual(self.msiexec("/i", msi), 0)
        installed = os.path.join(self.prefix, "drive_c", "Program Files", "demo")
        with open(os.path.join(installed, "LICENSE.txt")) as out:
            self.assertEqual(out.read(), "Permission is granted.\n")
        shortcuts = sorted("/".join(p.split("/")[-2:]) for p in self.state()[0] - before[0] if p.endswith(".lnk"))
        self.assertEqual([p for p in shortcuts if not p.startswith("Desktop/")], ["Demo Tools/demo.lnk"])
        # One on the desktop: Wine 8 links it to the home folder, Wine 10 keeps it in drive C:.
        self.assertEqual([n for n in os.listdir(self.home) if n.endswith(".lnk")]
                         + [p.split("/")[1] for p in shortcuts if p.startswith("Desktop/")], ["demo.lnk"])
        keys = read_registry(os.path.join(self.prefix, "system.reg"))
        exe = '\\"C:\\\\Program Files\\\\demo\\\\demo.exe\\"'
        classes = "[Software\\\\Classes\\\\"
        expected = {
            ".dmo]": {'@="demo.dmo"', '"Content Type"="application/x-demo-doc"'},
            ".DMX]": {'@="demo.dmo"', '"Content Type"="application/x-demo-doc"'},
            "demo.dmo]": {'@="Demo document"'},
            "demo.dmo\\\\shell\\\\open\\\\command]": {f'@="{exe} \\"%1\\""'},
            # The type's own icon, installed with the program.
            "demo.dmo\\\\DefaultIcon]": {'@="C:\\\\Program Files\\\\demo\\\\filetype-icons\\\\dmo.ico,0"'},
            ".dm2]": {'@="demo.dm2"', '"Content Type"="application/x-demo-two"'},
            "demo.dm2]": {'@="DM2 file of demo"'},
            "demo.dm2\\\\DefaultIcon]": {'@="C:\\\\Program Files\\\\demo\\\\demo.exe,0"'},
        }
        for key, values in expected.items():
            self.assertEqual(keys.get(classes + key), values, key)
        with open(os.path.join(installed, "filetype-icons", "dmo.ico"), "rb") as a, open(ico, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Opened as Explorer opens it: the shell finds the class and runs its command with the file,
        # whose name has spaces and characters outside the ANSI code page.
        log = os.path.join(WORK, "file-type-vm.log")
        for name in ("a doc.dmo", "Zo\u00eb \u4e2d\u6587 \u0101.dmx"):
            with self.subTest(name=name):
                document = os.path.join(self.prefix, "drive_c", name)
                with open(document, "w") as out:
                    out.write("document\n")
                if os.path.exists(log):
                    os.remove(log)
                result = self.run_wine("start", "/wait", "C:\\" + name,
                                       env={"STANDIN_LOG": "Z:" + log.replace("/", "\\"), "LANG": "C.UTF-8"})
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                with open(log, encoding="utf-8", errors="replace") as out:
                    args = [c for c in out.read().splitlines() if c.startswith("arg ")]
                # main gets the document alone, whole, as javaw would give it.
                self.assertEqual(args, ["arg 0: C:\\" + name])
                os.remove(document)
        self.assertEqual(self.msiexec("/x", msi), 0)
        files, registry = self.state(msi)
        self.assertEqual(sorted(files ^ before[0]), ["windows/Installer"])
        self.assertEqual([n for n in os.listdir(self.home) if n.endswith(".lnk")], [])
        self.maxDiff = None
        self.assertEqual({k: (before[1].get(k), registry.get(k)) for k in set(registry) | set(before[1])
                          if registry.get(k) != before[1].get(k)}, {})


if __name__ == "__main__":
    # The tests' entry, one folder up.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import runner

    runner.main()
