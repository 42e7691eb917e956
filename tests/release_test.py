#!/usr/bin/env python3
"""jarwick as script/release makes it (build/release): its .deb installed with apt
in a Debian 11 and a Debian 13 root (tests/roots/debian.sh), its .tar.gz
unpacked here. In each, an ordinary user bundles Rhino with that system's own JDK
into a folder and a .deb, which installs and runs there, and makes a Windows x64
folder with an icon and version information, checked here with pefile."""

import contextlib
import glob
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

import common
from docs_links_test import broken_links
from portable_test import tool

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE = os.path.join(SOURCE, "build", "release")
# The x86-64 stand-in VM library that script/release builds with the windows-x64 preset.
STANDIN_DLL = os.environ.get("WINDOWS_STANDIN_JVM",
                             os.path.join(SOURCE, "build", "windows-x64", "standin", "plain", "jvm.dll"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "windows"))

RHINO = "/usr/share/java/rhino.jar"
SCRIPT = "print(6 * 7)\n"
VERSION_STRINGS = {"CompanyName": "Mozilla", "FileDescription": "JavaScript shell", "FileVersion": "1.7.14",
                   "ProductName": "rhino", "ProductVersion": "1.7.14", "OriginalFilename": "rhino.exe",
                   "InternalName": "rhino"}


def released(pattern):
    found = glob.glob(os.path.join(RELEASE, pattern))
    if len(found) != 1:
        raise AssertionError(f"no single {pattern} in {RELEASE}: run script/release first")
    return found[0]


def icon():
    """A 48-pixel Windows icon of one true-colour PNG image, which needs no icotool."""
    png = common.png(48, 48, lambda x, y: (200, 80, 40, 255))
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 48, 48, 0, 0, 1, 32, len(png), 22) + png


def share(folder):
    """What the bundles take from this machine: the stand-in runtime and the icon, readable by all."""
    os.makedirs(os.path.join(folder, "runtime", "bin", "server"))
    shutil.copy(STANDIN_DLL, os.path.join(folder, "runtime", "bin", "server", "jvm.dll"))
    with open(os.path.join(folder, "rhino.ico"), "wb") as f:
        f.write(icon())
    with open(os.path.join(folder, "a.js"), "w") as f:
        f.write(SCRIPT)
    for top, dirs, files in os.walk(folder):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)


def bundle_args(out):
    """Rhino into a folder and a .deb with the JDK on PATH (the system's own)."""
    # Named apart from Debian's own rhino package, which the system has.
    return ["--jar", RHINO, "--name", "jsshell", "--description", "JavaScript shell of the release test",
            "--output", f"{out}/rhino", "--package", "deb"]


def windows_args(out, shared):
    return ["--target", "windows-x64", "--runtime", f"{shared}/runtime", "--jar", RHINO, "--name", "rhino",
            "--icon", f"{shared}/rhino.ico", "--vendor", "Mozilla", "--description", "JavaScript shell",
            "--app-version", "1.7.14", "--output", f"{out}/windows"]


# (what is asked, the one line that names the package to install)
MISSING_TOOLS = [
    (["--package", "rpm"], "missing tools: rpmbuild (rpm); install them with: sudo apt install rpm"),
    (["--target", "windows-x64", "--runtime", "/mnt/release/runtime", "--package", "msi"],
     "missing tools: wixl (wixl); install them with: sudo apt install wixl"),
]


class Released:
    """The cases every released copy passes; `user(command)` runs a command as the
    ordinary user, returning (status, stdout, stderr); `out` is that user's folder."""

    def check_windows_folder(self, result, folder, service=False):
        """The folder's launcher (and with `service`, its service launcher) with the icon and
        version information asked for."""
        import check_image
        self.assertEqual(result[0], 0, result[1] + result[2])
        check_image.failures.clear()
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            check_image.check_launcher(os.path.join(folder, "rhino.exe"), 64, icon=True, strings=VERSION_STRINGS)
            if service:
                check_image.check_launcher(os.path.join(folder, "rhino-service.exe"), 64, console=True, icon=True,
                                           strings=VERSION_STRINGS, service=True)
        self.assertEqual(check_image.failures, [], said.getvalue())


class Debian(Released):
    """The .deb installed by apt in a cached root of SUITE, seen through an overlay (what
    dpkg and the bundles write stays in the test's own upper folder)."""

    SUITE = None

    @classmethod
    def setUpClass(cls):
        cls.root = tool([os.path.join(SOURCE, "tests", "roots", "debian.sh"), cls.SUITE],
                        f"tests/roots/debian.sh {cls.SUITE}").strip()
        cls.work = tempfile.mkdtemp(prefix=f"release-{cls.SUITE}-")
        common.overlay_work(cls.work)
        share(os.path.join(cls.work, "share"))
        cls.deb = os.path.basename(released("jarwick_*_all.deb"))
        shutil.copy(released("jarwick_*_all.deb"), os.path.join(cls.work, "share"))
        # apt takes what the root has: it has no package lists to download from.
        status, stdout, stderr = cls.run_as("root", "apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=120",
                                            f"/mnt/release/{cls.deb}")
        assert status == 0, f"apt-get install ./{cls.deb} failed:\n{stdout}{stderr}"
        cls.out = "/home/tester/out"
        cls.bundled = cls.run_as("tester", "jarwick", *bundle_args(cls.out))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", "--one-file-system", cls.work])

    @classmethod
    def run_as(cls, user, *command):
        result = common.in_root(cls.root, command, work=cls.work,
                                binds=[(os.path.join(cls.work, "share"), "/mnt/release", True)],
                                user=None if user == "root" else (user, f"/home/{user}"), timeout=900)
        return result.returncode, result.stdout, result.stderr

    def user(self, *command):
        return self.run_as("tester", *command)

    def test_rhino_folder_and_deb_of_the_systems_jdk_install_and_run(self):
        self.assertEqual(self.bundled[0], 0, self.bundled[1] + self.bundled[2])
        self.assertEqual(self.user(f"{self.out}/rhino/jsshell", "/mnt/release/a.js"), (0, "42\n", ""))
        # The folder's runtime is of the release the system's default JDK is of.
        status, versions, err = self.user("sh", "-c", f"grep -h '^JAVA_VERSION=' /usr/lib/jvm/default-java/release "
                                          f"{self.out}/rhino/jre/release")
        self.assertEqual(status, 0, err)
        system, folder = versions.splitlines()
        self.assertEqual(folder, system)
        # apt fetches what the .deb depends on that a headless system lacks (java.desktop's libraries).
        status, stdout, stderr = self.run_as("root", "sh", "-c", "apt-get update -qq && apt-get install -y -qq "
                                             f"-o DPkg::Lock::Timeout=120 {self.out}/jsshell_1.0.0_amd64.deb")
        self.assertEqual(status, 0, stdout + stderr)
        self.assertEqual(self.user("sh", "-c", "cd && exec jsshell /mnt/release/a.js"), (0, "42\n", ""))
        # Purged, it leaves /opt to the system: Debian 13's base-files makes /opt without listing it.
        status, stdout, stderr = self.run_as("root", "sh", "-c", "apt-get purge -y -qq -o DPkg::Lock::Timeout=120 "
                                             "jsshell && test -d /opt && ! test -e /opt/jsshell")
        self.assertEqual(status, 0, stdout + stderr)

    def test_windows_folder_with_icon_and_version(self):
        result = self.user("jarwick", *windows_args(self.out, "/mnt/release"))
        self.check_windows_folder(result, os.path.join(self.work, "upper", self.out.lstrip("/"), "windows"))

    def test_missing_format_tool_names_its_package(self):
        for args, line in MISSING_TOOLS:
            with self.subTest(args=args):
                status, stdout, stderr = self.user("jarwick", "--jar", RHINO, "--output", f"{self.out}/x", *args)
                self.assertEqual((status, stdout, stderr.splitlines()[-1:]), (1, "", [f"jarwick: {line}"]))
                self.assertEqual(self.user("test", "!", "-e", f"{self.out}/x")[0], 0, "a folder was made")


class Bullseye(Debian, unittest.TestCase):
    SUITE = "bullseye"


class Trixie(Debian, unittest.TestCase):
    SUITE = "trixie"


class Unpacked(Released, unittest.TestCase):
    """The .tar.gz unpacked in a temporary folder here, run by `nobody` with the JDK on PATH."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="release-unpacked-")
        os.chmod(cls.work, 0o755)
        share(os.path.join(cls.work, "share"))
        archive = released("jarwick-*.tar.gz")
        cls.tool = os.path.join(cls.work, os.path.basename(archive)[:-len(".tar.gz")])
        with tarfile.open(archive) as tar:
            tar.extractall(cls.work)
        cls.out = os.path.join(cls.work, "out")
        os.makedirs(cls.out)
        shutil.chown(cls.out, "nobody")
        # Trained too: an ordinary user's training runs, the one at /opt included, in user namespaces.
        cls.bundled = cls.user(os.path.join(cls.tool, "bin", "jarwick"), *bundle_args(cls.out), "--train", "--",
                               f"{cls.work}/share/a.js")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def user(cls, *command):
        result = subprocess.run(["runuser", "-u", "nobody", "--", "env", f"HOME={cls.out}", "LANG=C.UTF-8",
                                 *command], capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL,
                                cwd=cls.out)
        return result.returncode, result.stdout, result.stderr

    def test_rhino_folder_and_deb_with_the_released_launcher(self):
        self.assertEqual(self.bundled[0], 0, self.bundled[1] + self.bundled[2])
        self.assertEqual(self.user(f"{self.out}/rhino/jsshell", f"{self.work}/share/a.js"), (0, "42\n", ""))
        with open(os.path.join(self.out, "rhino", "jsshell"), "rb") as shipped, \
                open(os.path.join(self.tool, "lib", "jarwick", "launchers", "linux-x64", "launcher-linux"), "rb") as f:
            self.assertTrue(shipped.read() == f.read(), "the folder's launcher is not the release's")
        deb = os.path.join(self.out, "jsshell_1.0.0_amd64.deb")
        self.assertEqual(tool(["dpkg-deb", "-f", deb, "Package"], "dpkg-deb -f"), "jsshell\n")
        # The archive of the run that saw the folder at /opt (JDK 13-23's, or 24's cache).
        self.assertRegex(tool(["dpkg-deb", "-c", deb], "dpkg-deb -c"),
                         r"\./opt/jsshell/(trained/opt/jsshell/app\.jsa|app\.aot)\n", self.bundled[2])

    def test_docs_links_lead_to_pages_it_has(self):
        self.assertEqual(broken_links(os.path.join(self.tool, "share", "doc", "jarwick")), [])

    def test_windows_service_folder_with_icon_and_version(self):
        # This system has wixl: the MSI's service brings the release's service launcher.
        self.check_windows_folder(self.user(os.path.join(self.tool, "bin", "jarwick"),
                                            *windows_args(self.out, f"{self.work}/share"), "--service",
                                            "--package", "msi"),
                                  os.path.join(self.out, "windows"), service=True)


if __name__ == "__main__":
    import runner

    runner.main()
