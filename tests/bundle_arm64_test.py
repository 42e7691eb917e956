#!/usr/bin/env python3
"""The linux-arm64 target: the shipped aarch64 launcher (linux/portable/build.sh
--aarch64), and a real program (Debian's Rhino) bundled from Debian's arm64
JDK of the host JDK's release, run under qemu-aarch64-static as that JDK's own
java runs it. The JDK and the libraries it runs on come from
tests/arm64/sysroot.sh; compiling the launcher needs root (chroot), as do the
packages' training at /opt."""

import atexit
import functools
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import common
from portable_test import glibc_demands, tool

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = os.path.join(SOURCE, "script", "bundle")
RHINO = os.path.realpath("/usr/share/java/rhino.jar")
RHINO_MAIN = "org.mozilla.javascript.tools.shell.Main"
QEMU = shutil.which("qemu-aarch64-static")
# The C library, the parts that glibc before 2.34 keeps apart, and the dynamic loader.
ALLOWED_LIBRARIES = {"libc.so.6", "libdl.so.2", "libpthread.so.0", "ld-linux-aarch64.so.1"}
NAME, VERSION = "rhino-arm64", "1.7.14"
WORK = tempfile.mkdtemp(prefix="bundle-arm64-test-")
atexit.register(shutil.rmtree, WORK, True)


@functools.lru_cache(maxsize=None)
def aarch64_launcher():
    return tool([os.path.join(SOURCE, "linux", "portable", "build.sh"), "--aarch64"], "build.sh --aarch64").strip()


@functools.lru_cache(maxsize=None)
def sysroot():
    """The arm64 tree: Debian's JDK at usr/lib/jvm, and the libraries qemu gives it."""
    return tool([os.path.join(SOURCE, "tests", "arm64", "sysroot.sh")], "tests/arm64/sysroot.sh").strip()


@functools.lru_cache(maxsize=None)
def arm64_jdk():
    """java-<release>-openjdk-arm64, not the java-1.<release>.0 link to it."""
    (jdk,) = [path for path in glob.glob(os.path.join(sysroot(), "usr", "lib", "jvm", "java-*-openjdk-arm64"))
              if not os.path.islink(path)]
    return jdk


def emulated(command, env=None, cwd=None):
    """A run of an aarch64 program, its output as bytes."""
    return subprocess.run([QEMU, "-L", sysroot(), *command], capture_output=True, timeout=300, cwd=cwd or WORK,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))


def bundle(*args, ld_prefix=None):
    """script/bundle for linux-arm64; qemu finds the arm64 libraries at ld_prefix (default: the sysroot)."""
    return subprocess.run([sys.executable, BUNDLE, "--target", "linux-arm64", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, cwd=WORK, timeout=900,
                          env=dict(os.environ, QEMU_LD_PREFIX=sysroot() if ld_prefix is None else ld_prefix))


def rhino_folder(*args):
    out = os.path.join(tempfile.mkdtemp(dir=WORK), "folder")
    result = bundle("--runtime", arm64_jdk(), "--jar", RHINO, "--name", NAME, "--output", out, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    return out


def class_sources(run):
    """Each class the run loaded, with where from (-Xlog:class+load on standard output)."""
    sources = {}
    for line in run.stdout.decode(errors="replace").splitlines():
        found = re.search(r"\] (\S+) source: (.*)$", line)
        if found:
            sources[found.group(1)] = found.group(2)
    return sources


def needs_emulation(test):
    return unittest.skipUnless(QEMU and os.path.isfile(RHINO),
                               "needs qemu-aarch64-static (qemu-user-static) and rhino")(test)


class Launcher(unittest.TestCase):
    def test_aarch64_launcher_needs_glibc_2_17_and_the_c_library_only(self):
        launcher = aarch64_launcher()
        header = tool(["readelf", "-h", launcher], "readelf -h")
        self.assertRegex(header, r"Machine:\s+AArch64")
        needed, too_new = glibc_demands(launcher)
        self.assertEqual(too_new, {}, "symbol versions above GLIBC_2.17 (version: symbols)")
        self.assertLessEqual(needed, ALLOWED_LIBRARIES, "libraries other than the C library")
        self.assertIn("libc.so.6", needed)


@needs_emulation
class Rhino(unittest.TestCase):
    """An untrained folder of Rhino: its launcher under qemu gives, byte for byte,
    what the arm64 JDK's java -cp gives under qemu."""

    maxDiff = None
    SCRIPT = 'print("args " + arguments.join("|")); java.lang.System.exit(arguments.length)'
    CASES = [
        # (what, Rhino's arguments, the status java gives)
        ("an expression", ["-e", "print(6 * 7)"], 0),
        ("a script with arguments, its exit status", ["args.js", "one", "two words", ""], 3),
        ("an error thrown", ["-e", "throw new Error('no such thing')"], 3),
    ]

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(WORK, "args.js"), "w") as f:
            f.write(cls.SCRIPT + "\n")
        cls.folder = rhino_folder()

    def test_folder_runs_as_java_does(self):
        java = os.path.join(arm64_jdk(), "bin", "java")
        for what, args, status in self.CASES:
            with self.subTest(what):
                expected = emulated([java, "-cp", RHINO, RHINO_MAIN, *args])
                # The JDK runs here: else both could fail alike.
                self.assertEqual(expected.returncode, status, expected.stderr.decode(errors="replace"))
                launched = emulated([os.path.join(self.folder, NAME), *args])
                self.assertEqual((launched.stdout, launched.stderr, launched.returncode),
                                 (expected.stdout, expected.stderr, expected.returncode))

    def test_folder_has_the_aarch64_launcher_and_a_runtime_of_its_own(self):
        with open(aarch64_launcher(), "rb") as a, open(os.path.join(self.folder, NAME), "rb") as b:
            self.assertTrue(a.read() == b.read(), "the folder's launcher is not build.sh --aarch64's")
        jre = os.path.join(self.folder, "jre")
        self.assertRegex(tool(["readelf", "-h", os.path.join(jre, "lib", "server", "libjvm.so")], "readelf"),
                         r"Machine:\s+AArch64")
        # jdeps's modules, not the whole JDK; and the runtime's own archive.
        with open(os.path.join(jre, "release")) as f:
            modules = re.search(r'^MODULES="([^"]*)"', f.read(), re.M).group(1).split()
        self.assertIn("java.base", modules)
        self.assertNotIn("jdk.jshell", modules)
        self.assertTrue(os.path.isfile(os.path.join(jre, "lib", "server", "classes.jsa")))


@needs_emulation
class Trained(unittest.TestCase):
    """A trained folder of Rhino and its .deb, .rpm and .tar.gz."""

    @classmethod
    def setUpClass(cls):
        cls.folder = rhino_folder("--app-version", VERSION, "--description", "JavaScript on the JVM",
                                  "--package", "deb", "--package", "rpm", "--package", "tar.gz",
                                  "--train", "--", "-e", "print(1 + 1)")
        cls.into = os.path.dirname(cls.folder)

    def test_trained_folder_loads_rhino_from_its_archive(self):
        run = emulated([os.path.join(self.folder, NAME), "-e", "print(2 + 2)"],
                       env={"JAVA_TOOL_OPTIONS": "-Xlog:class+load=info:stdout"})
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertIn(b"\n4\n", run.stdout)
        with zipfile.ZipFile(RHINO) as jar:
            in_jar = {n[:-len(".class")].replace("/", ".") for n in jar.namelist() if n.endswith(".class")}
        # Not the classes Rhino compiles the script into as it runs.
        rhino = {name: source for name, source in class_sources(run).items() if name in in_jar}
        self.assertIn("org.mozilla.javascript.Context", rhino)
        self.assertEqual({n: s for n, s in rhino.items() if not s.startswith("shared objects file")}, {},
                         "Rhino's classes read from the jar, not the archive")

    def test_deb_is_an_arm64_package_of_the_folder(self):
        deb = os.path.join(self.into, f"{NAME}_{VERSION}_arm64.deb")
        fields = dict(re.findall(r"^(\S+): (.*)$", tool(["dpkg-deb", "-f", deb], "dpkg-deb -f"), re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), (NAME, VERSION, "arm64"))
        # The packages dpkg-shlibdeps names for the same runtime on x86-64 (Rhino's jdeps
        # modules take in java.desktop); libc6 at what the arm64 libjvm.so needs: Debian
        # 12's (JDK 17) asks for GLIBC_2.34, Debian 13's (JDK 21) for GLIBC_2.38.
        with open(os.path.join(arm64_jdk(), "release")) as f:
            release = re.search(r'^JAVA_VERSION="(\d+)', f.read(), re.M).group(1)
        glibc = {"17": "2.34", "21": "2.38"}[release]
        self.assertEqual(fields["Depends"].split(", "), [
            "libasound2", f"libc6 (>= {glibc})", "libfreetype6", "libgcc-s1", "libgif7", "libharfbuzz0b",
            "libjpeg62-turbo", "liblcms2-2", "libpng16-16", "libstdc++6", "libx11-6", "libxext6", "libxi6",
            "libxrender1", "libxtst6", "zlib1g"])
        listing = tool(["dpkg-deb", "-c", deb], "dpkg-deb -c")
        for path in (f"./opt/{NAME}/{NAME}", f"./opt/{NAME}/jre/lib/server/libjvm.so",
                     f"./opt/{NAME}/trained/opt/{NAME}/app.jsa", f"./usr/bin/{NAME} -> /opt/{NAME}/{NAME}"):
            self.assertIn(path, listing)
        # The folder's own archive serves only at the folder's path.
        self.assertNotIn(f"./opt/{NAME}/trained{os.path.realpath(self.folder)}", listing)

    @unittest.skipUnless(os.geteuid() == 0, "showing the package's folder at /opt needs root")
    def test_deb_program_runs_trained_at_opt(self):
        unpacked = tempfile.mkdtemp(dir=WORK)
        tool(["dpkg-deb", "-x", os.path.join(self.into, f"{NAME}_{VERSION}_arm64.deb"), unpacked], "dpkg-deb -x")
        # The package's folder seen at /opt/<name> by this run alone.
        run = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
             'mount --bind "$1" /opt && shift && exec "$@"', "sh", os.path.join(unpacked, "opt"),
             QEMU, "-L", sysroot(), f"/opt/{NAME}/{NAME}", "-e", "print(3 + 3)"],
            capture_output=True, timeout=300, stdin=subprocess.DEVNULL,
            env=dict(os.environ, JAVA_TOOL_OPTIONS="-Xlog:class+load=info:stdout"))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertIn(b"\n6\n", run.stdout)
        self.assertTrue(class_sources(run).get("org.mozilla.javascript.Context", "").startswith("shared objects file"))

    def test_rpm_and_tar_gz(self):
        rpm = os.path.join(self.into, f"{NAME}-{VERSION}-1.aarch64.rpm")
        self.assertEqual(tool(["rpm", "-qp", "--qf", "%{ARCH}", rpm], "rpm -qp"), "aarch64")
        requires = tool(["rpm", "-qp", "--requires", rpm], "rpm -qp --requires").split("\n")
        self.assertIn("libc.so.6(GLIBC_2.34)(64bit)", requires)
        self.assertIn("libz.so.1()(64bit)", requires)
        self.assertFalse([r for r in requires if r.startswith("libjvm.so")], "the runtime's own library required")
        with tarfile.open(os.path.join(self.into, f"{NAME}-{VERSION}.tar.gz")) as tar:
            names = tar.getnames()
        self.assertIn(f"{NAME}-{VERSION}/{NAME}", names)
        self.assertIn(f"{NAME}-{VERSION}/jre/bin/java", names)


@needs_emulation
class BadInput(unittest.TestCase):
    def test_refused_with_one_line(self):
        host_jdk = os.environ.get("JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
        temurin = os.environ.get("TEMURIN_HOME", "/usr/lib/jvm/temurin-25-jdk-amd64")
        # An aarch64 runtime without the jmods that jlink needs.
        bare = tempfile.mkdtemp(dir=WORK)
        shutil.copy(os.path.join(arm64_jdk(), "release"), bare)
        os.makedirs(os.path.join(bare, "lib", "server"))
        os.symlink(os.path.join(arm64_jdk(), "lib", "server", "libjvm.so"), os.path.join(bare, "lib", "server", "libjvm.so"))
        cases = [
            # (what, arguments, QEMU_LD_PREFIX, words of the one line)
            ("no --runtime", [], None, "--target linux-arm64 needs --runtime"),
            ("an x86-64 JDK", ["--runtime", host_jdk], None, "not an aarch64 JDK"),
            ("no jmods", ["--runtime", bare], None, "no jmods"),
            ("another release than --jdk's", ["--runtime", arm64_jdk(), "--jdk", temurin], None, "same release"),
            ("no arm64 C library for qemu", ["--runtime", arm64_jdk()], "", "QEMU_LD_PREFIX"),
            ("an x86-64 launcher", ["--runtime", arm64_jdk(), "--launcher", sys.executable], None,
             "not an aarch64 Linux program"),
        ]
        for what, args, ld_prefix, words in cases:
            with self.subTest(what):
                if "--jdk" in args and not os.path.isdir(temurin):
                    self.skipTest(f"no JDK of another release at {temurin}")
                if ld_prefix == "" and os.path.exists("/lib/ld-linux-aarch64.so.1"):
                    self.skipTest("this machine has the arm64 C library")
                out = os.path.join(WORK, "refused")
                result = bundle("--jar", RHINO, "--output", out, *args, ld_prefix=ld_prefix)
                common.refused(self, result, words, absent=[out], notes=False, match="within")


if __name__ == "__main__":
    import runner

    runner.main()
