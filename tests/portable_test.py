#!/usr/bin/env python3
"""The launcher that script/bundle ships (linux/portable/build.sh): what it asks
of the C library, and a bundled folder started in a Debian 11 root, where it
must do what the bundled runtime's own java does there; the folder's .deb
installed, run and removed there."""

import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import common

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORTABLE = os.path.join(SOURCE, "linux", "portable")
BUNDLE = os.path.join(SOURCE, "script", "bundle")
PROBE_JAR = os.environ.get("PROBE_JAR")
# The launcher built with the host's tool chain, which needs the host's glibc.
HOST_LAUNCHER = os.environ.get("LAUNCHER")
# Debian's OpenJDK 17 itself needs GLIBC_2.34; Temurin's builds need no more than 2.17.
TEMURIN = os.environ.get("TEMURIN_HOME", "/usr/lib/jvm/temurin-25-jdk-amd64")

NEWEST_GLIBC = (2, 17)
# The C library, the parts that glibc before 2.34 keeps apart, and the dynamic loader.
ALLOWED_LIBRARIES = {"libc.so.6", "libdl.so.2", "libpthread.so.0", "ld-linux-x86-64.so.2"}


def tool(command, what, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{what} failed with status {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def portable_launcher():
    """The shipped launcher, built if missing or out of date."""
    return tool([os.path.join(PORTABLE, "build.sh")], "linux/portable/build.sh").strip()


def debian11_root():
    return tool([os.path.join(PORTABLE, "root.sh")], "linux/portable/root.sh").strip()


def glibc_demands(binary):
    """The libraries the binary needs, and each GLIBC_ version above NEWEST_GLIBC
    (GLIBC_PRIVATE too) that the loader would ask for, with the symbols that ask for it."""
    dynamic = tool(["readelf", "-d", "-W", binary], "readelf -d")
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    # What the loader checks: the version needs, whichever symbols name them.
    versions = tool(["readelf", "-V", "-W", binary], "readelf -V")
    required = set(re.findall(r"Name: (GLIBC_\S+)", versions))

    def too_new(version):
        number = re.fullmatch(r"GLIBC_([0-9]+(?:\.[0-9]+)*)", version)
        return not number or tuple(int(p) for p in number.group(1).split(".")) > NEWEST_GLIBC

    symbols = {v: [] for v in required if too_new(v)}
    for line in tool(["objdump", "-T", "-w", binary], "objdump -T").splitlines():
        found = re.search(r"\((GLIBC_\S+)\)\s+(\S+)$", line)
        if found and found.group(1) in symbols:
            symbols[found.group(1)].append(found.group(2))
    return needed, symbols


class Symbols(unittest.TestCase):
    def test_shipped_launcher_needs_glibc_2_17_and_the_c_library_only(self):
        needed, too_new = glibc_demands(portable_launcher())
        self.assertEqual(too_new, {}, "symbol versions above GLIBC_2.17 (version: symbols)")
        self.assertLessEqual(needed, ALLOWED_LIBRARIES, "libraries other than the C library")
        self.assertIn("libc.so.6", needed)

    def test_up_to_date_launcher_is_given_to_an_ordinary_user(self):
        # Its folder belongs to root: the user may read the launcher there, not take the build's lock.
        shipped = portable_launcher()
        result = subprocess.run(["runuser", "-u", "nobody", "--", os.path.join(PORTABLE, "build.sh")],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, shipped + "\n", ""))

    def test_check_finds_what_the_host_build_needs(self):
        # The check's own fixture: the launcher built on this host asks for this glibc.
        host = tuple(int(p) for p in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split("."))
        if host <= (2, 33):
            self.skipTest(f"this host's glibc {host} is too old to show a version above 2.33")
        _, too_new = glibc_demands(HOST_LAUNCHER)
        self.assertIn("__libc_start_main", [s for symbols in too_new.values() for s in symbols])


class Debian11Run(unittest.TestCase):
    """One folder bundled with Temurin 25 and the shipped launcher; each case
    writes its VM options into config.json and starts the program in the Debian
    11 root by the launcher and by the runtime's java -cp."""

    maxDiff = None
    CASES = [
        # (what, program arguments, VM options, status java gives)
        ("arguments, properties and heap size", ["one", "two words", "", "-x"],
         ["-Xmx64m", "-Dprobe.x=a b", "-Dprobe.show=probe.x,java.home,java.class.path,sun.java.command"], 0),
        ("System.exit status", ["a"], ["-Dprobe.mode=exit:7"], 7),
        ("uncaught exception", [], ["-Dprobe.mode=throw"], 1),
        ("non-daemon thread waited for", [], ["-Dprobe.mode=thread"], 0),
    ]

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(TEMURIN, "bin", "jlink")):
            raise unittest.SkipTest(f"no Temurin 25 JDK at {TEMURIN}: the Debian 11 run needs a runtime "
                                    "that runs on glibc 2.31 (set TEMURIN_HOME to use another)")
        cls.root = debian11_root()
        cls.work = tempfile.mkdtemp(prefix="portable-test-")
        cls.folder = os.path.join(cls.work, "app")
        # The launcher the bundle ships when none is given.
        tool([sys.executable, BUNDLE, "--jdk", TEMURIN, "--jar", PROBE_JAR, "--main-class", "probe.Main",
              "--output", cls.folder], "script/bundle")
        cls.jar = "/mnt/app/" + os.path.basename(PROBE_JAR)
        assert os.path.isfile(os.path.join(cls.folder, os.path.basename(PROBE_JAR)))
        with open(os.path.join(cls.folder, "config.json")) as f:
            cls.bundled_vm_args = json.load(f).get("vmArgs") or []

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def in_debian11(self, command):
        """Runs command in the root with the folder at /mnt/app, in private mount
        and process namespaces: the cached root stays as it is (seen read-only,
        /tmp empty), and no mount outlives the run."""
        return common.in_root(self.root, command, binds=[(self.folder, "/mnt/app", False)],
                              env=["PATH=/usr/bin:/bin"], timeout=120, text=False)

    def test_bundle_ships_the_portable_launcher(self):
        shipped = os.path.join(self.folder, "launcher-linux")
        self.assertTrue(filecmp.cmp(portable_launcher(), shipped, shallow=False),
                        "the folder's launcher-linux is not the one linux/portable/build.sh makes")

    def test_launcher_does_what_java_does(self):
        for what, args, vm_options, status in self.CASES:
            with self.subTest(what):
                with open(os.path.join(self.folder, "config.json")) as f:
                    config = json.load(f)
                # After those the bundle writes (the library path, the command java would name).
                config["vmArgs"] = self.bundled_vm_args + vm_options
                with open(os.path.join(self.folder, "config.json"), "w") as f:
                    json.dump(config, f)
                java = self.in_debian11(["/mnt/app/jre/bin/java", *vm_options, "-cp", self.jar, "probe.Main", *args])
                # The runtime runs there: else both could fail alike.
                self.assertEqual(java.returncode, status, java.stderr.decode(errors="replace"))
                self.assertIn(b"args %d\n" % len(args), java.stdout)
                launched = self.in_debian11(["/mnt/app/launcher-linux"] + args)
                self.assertEqual((launched.stdout.decode(errors="replace"), launched.stderr.decode(errors="replace"),
                                  launched.returncode),
                                 (java.stdout.decode(errors="replace"), java.stderr.decode(errors="replace"),
                                  java.returncode))


class Debian11Package(unittest.TestCase):
    """A Temurin 25 folder's .deb, made without --description (so with the default
    summary, which lintian accepts, else the bundle stops): installed with dpkg -i in a
    writable overlay of the Debian 11 root (glibc 2.31), run from PATH there as the
    runtime's java -cp runs, and removed with dpkg -r; purged where /opt is owned by no
    package (as on Debian 13, whose base-files makes it in its install script), and
    where it is missing, /opt stays."""

    def test_deb_installs_runs_from_path_and_goes_in_debian11(self):
        if not os.path.isfile(os.path.join(TEMURIN, "bin", "jlink")):
            self.skipTest(f"no Temurin 25 JDK at {TEMURIN}")
        root = debian11_root()
        work = tempfile.mkdtemp(prefix="portable-deb-")
        self.addCleanup(shutil.rmtree, work, True)
        out = os.path.join(work, "out")
        tool([sys.executable, BUNDLE, "--jdk", TEMURIN, "--jar", PROBE_JAR, "--main-class", "probe.Main",
              "--output", os.path.join(out, "hi"), "--name", "hi", "--package", "deb", "--package", "rpm"],
             "script/bundle")
        deb = os.path.join(out, "hi_1.0.0_amd64.deb")
        # What the launcher (GLIBC_2.16) and Temurin's libjvm.so (GLIBC_2.17) need, not the
        # build machine's 2.34; the rpm asks for the same.
        self.assertEqual(tool(["dpkg-deb", "-f", deb, "Depends"], "dpkg-deb -f").strip(), "libc6 (>= 2.17)")
        requires = tool(["rpm", "-qpR", os.path.join(out, "hi-1.0.0-1.x86_64.rpm")], "rpm -qpR")
        self.assertEqual(max(tuple(int(n) for n in v.split(".")) for v in re.findall(r"\(GLIBC_([\d.]+)\)", requires)),
                         (2, 17))
        # Each run sees the root through the same overlay: what dpkg changes stays in
        # `upper`, the cached root as it is.
        common.overlay_work(work)

        def debian11(*command):
            result = common.in_root(root, command, work=work, binds=[(out, "/mnt", False)], timeout=300)
            return result.returncode, result.stdout, result.stderr

        status, stdout, stderr = debian11("dpkg", "-i", "/mnt/hi_1.0.0_amd64.deb")
        self.assertEqual(status, 0, stdout + stderr)
        args = ["one", "two words", ""]
        java = debian11("/opt/hi/jre/bin/java", "-cp", "/opt/hi/" + os.path.basename(PROBE_JAR), "probe.Main", *args)
        self.assertEqual(java[0], 0, java[2])
        self.assertEqual(debian11("sh", "-c", 'cd /tmp && exec hi "$@"', "sh", *args), java)
        status, stdout, stderr = debian11("dpkg", "-r", "hi")
        self.assertEqual(status, 0, stdout + stderr)
        gone = "test ! -e /opt/hi && test ! -e /usr/bin/hi && ! dpkg -s hi 2>/dev/null"
        self.assertEqual(debian11("sh", "-c", gone), (0, "", ""))
        self.assertEqual(debian11("dpkg", "-P", "hi")[0], 0)
        unowned = r"sed -i '\#^/opt$#d' /var/lib/dpkg/info/base-files.list && ! dpkg -S /opt"
        for setup in (unowned, "rmdir /opt"):
            with self.subTest(setup=setup):
                self.assertEqual(debian11("sh", "-c", setup)[0], 0)
                status, stdout, stderr = debian11("dpkg", "-i", "/mnt/hi_1.0.0_amd64.deb")
                self.assertEqual(status, 0, stdout + stderr)
                self.assertEqual(debian11("dpkg", "-P", "hi")[0], 0)
                self.assertEqual(debian11("stat", "-c", "%F %a %U %G", "/opt"), (0, "directory 755 root root\n", ""))


if __name__ == "__main__":
    import runner

    runner.main()
