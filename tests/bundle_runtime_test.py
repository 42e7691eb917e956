#!/usr/bin/env python3
"""--runtime VENDOR:RELEASE and runtime archives, against a server of the test's
own on 127.0.0.1 that answers as Adoptium's API v3 does, holding archives made
from the JDKs this machine has (Debian's x64 JDK 17; its aarch64 JDK 17 from
tests/arm64/sysroot.sh; a stand-in Windows JDK of JDK 17's jmods and a PE
jvm.dll). Also where a Linux folder runs (its glibc reach), and the release
page's showing of it. Each bundle gets its own XDG_CACHE_HOME and TMPDIR."""

import atexit
import functools
import glob
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "script"))

from bundler import page, reach  # noqa: E402
import common  # noqa: E402

BUNDLE = os.path.join(SOURCE, "script", "bundle")
JDK17 = os.environ.get("JDK17", "/usr/lib/jvm/java-17-openjdk-amd64")
RHINO = os.path.realpath("/usr/share/java/rhino.jar")
RHINO_MAIN = "org.mozilla.javascript.tools.shell.Main"
QEMU = shutil.which("qemu-aarch64-static")
WORK = tempfile.mkdtemp(prefix="bundle-runtime-test-")
atexit.register(shutil.rmtree, WORK, True)
# The parts of a JDK a bundle uses (not its docs, man pages, headers, sources).
JDK_PARTS = ("bin", "conf", "jmods", "legal", "lib", "release")


def has_jdk17():
    return os.path.isfile(os.path.join(JDK17, "jmods", "java.base.jmod")) and os.path.isfile(RHINO)


def jdk_version(jdk):
    with open(os.path.join(jdk, "release")) as f:
        return re.search(r'^JAVA_VERSION="([^"]+)"', f.read(), re.M).group(1)


def pack_jdk(jdk, top, archive, root="/", extra=()):
    """The JDK as a distribution publishes it: one top folder, no link leading out
    (those into /etc are replaced by their files, looked up below `root`; dangling
    ones left out). `extra`: (name, bytes) added below the top folder."""
    def resolve(path):
        for _ in range(40):
            if not os.path.islink(path):
                return path
            target = os.readlink(path)
            path = os.path.join(root, target.lstrip("/")) if target.startswith("/") else \
                os.path.join(os.path.dirname(path), target)
        return None

    with tarfile.open(archive, "w:gz", compresslevel=1) as tar:
        for part in JDK_PARTS:
            for here, dirs, files in os.walk(os.path.join(jdk, part)):
                dirs.sort()
                for name in sorted(files) + [d for d in dirs if os.path.islink(os.path.join(here, d))]:
                    path = os.path.join(here, name)
                    inside = os.path.relpath(path, jdk)
                    if os.path.islink(path) and not os.readlink(path).startswith("/"):
                        target = os.path.normpath(os.path.join(os.path.dirname(inside), os.readlink(path)))
                        if not target.startswith("..") and os.path.exists(path):
                            info = tarfile.TarInfo(f"{top}/{inside}")
                            info.type, info.linkname = tarfile.SYMTYPE, os.readlink(path)
                            tar.addfile(info)
                            continue
                    real = resolve(path)
                    if real and os.path.isfile(real):
                        tar.add(real, f"{top}/{inside}")
            if os.path.isfile(os.path.join(jdk, part)):
                tar.add(os.path.join(jdk, part), f"{top}/{part}")
        for name, data in extra:
            add_bytes(tar, f"{top}/{name}", data)
    return archive


def add_bytes(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    tar.addfile(info, io.BytesIO(data))


def pe_dll(machine):
    """The first bytes of a PE DLL: enough for the bundle's check."""
    head = bytearray(0x80)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, 0x44, machine, 1, 0, 0, 0, 0xE0, 0x2102)
    return bytes(head)


def pe_exe(path, machine):
    head = bytearray(pe_dll(machine))
    struct.pack_into("<H", head, 0x44 + 18, 0x0102)
    with open(path, "wb") as f:
        f.write(head)
    return path


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Api:
    """Adoptium's v3 API on 127.0.0.1: /v3/assets/latest/{feature}/hotspot and
    /v3/assets/release_name/eclipse/{name}, answering with the assets added, and
    /download/{file}. Every request is kept."""

    def __init__(self):
        self.assets = []  # (feature, release_name, binary)
        self.files = {}
        self.requests = []
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):  # noqa: N802 (http.server's name)
                api.requests.append(self.path)
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                found = re.fullmatch(r"/v3/assets/latest/(\d+)/hotspot", url.path)
                named = re.fullmatch(r"/v3/assets/release_name/eclipse/([^/]+)", url.path)
                if found or named:
                    matches = [(release, b) for feature, release, b in api.assets
                               if (str(feature) == found.group(1) if found else
                                   release == urllib.parse.unquote(named.group(1)))
                               and all(b[k] == query.get(q, b[k]) for k, q in
                                       (("os", "os"), ("architecture", "architecture"), ("image_type", "image_type")))]
                    if not matches:
                        return self.answer(404, b'{"errorMessage": "No releases match the request"}')
                    if found:
                        body = [{"binary": b, "release_name": r, "vendor": "eclipse",
                                 "version": {"semver": r[4:], "major": int(found.group(1))}} for r, b in matches]
                    else:
                        body = {"binaries": [b for _, b in matches], "release_name": matches[0][0],
                                "vendor": "eclipse"}
                    return self.answer(200, json.dumps(body).encode())
                name = url.path.rpartition("/")[2]
                if url.path.startswith("/download/") and name in api.files:
                    with open(api.files[name], "rb") as f:
                        data = f.read()
                    if name.startswith("cut-"):  # the connection ends half-way
                        self.send_response(200)
                        self.send_header("Content-Length", str(len(data)))
                        self.end_headers()
                        self.wfile.write(data[:len(data) // 2])
                        return
                    return self.answer(200, data, "application/octet-stream")
                self.answer(404, b"{}")

            def answer(self, code, body, kind="application/json"):
                self.send_response(code)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def add(self, feature, release, os_name, arch, image, archive, checksum=None):
        name = os.path.basename(archive)
        self.files[name] = archive
        self.assets.append((feature, release, {
            "os": os_name, "architecture": arch, "image_type": image, "jvm_impl": "hotspot",
            "package": {"name": name, "link": f"{self.url}/download/{name}", "size": os.path.getsize(archive),
                        "checksum": checksum or sha256(archive)}}))

    def asked(self):
        """The requests since the last call."""
        found, self.requests = self.requests, []
        return found

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def private_env(api_url=None):
    """A cache and a TMPDIR of the bundle's own, and the API's address."""
    home = tempfile.mkdtemp(dir=WORK, prefix="env-")
    for name in ("cache", "tmp"):
        os.makedirs(os.path.join(home, name))
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(home, "cache"), TMPDIR=os.path.join(home, "tmp"),
               LC_ALL="C.UTF-8")
    env.pop(JARWICK_API, None)
    if api_url:
        env[JARWICK_API] = api_url
    return env


JARWICK_API = "JARWICK_RUNTIME_API"


def bundle(env, *args):
    return subprocess.run([sys.executable, BUNDLE, "--jdk", env.get("BUNDLE_JDK", JDK17), *args],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, cwd=WORK, env=env, timeout=900)


def output():
    return os.path.join(tempfile.mkdtemp(dir=WORK, prefix="out-"), "folder")


def modules_of(jre):
    with open(os.path.join(jre, "release")) as f:
        return re.search(r'^MODULES="([^"]*)"', f.read(), re.M).group(1).split()


def cache_files(env):
    """What the cache holds: its files, and its folders other than the bundle's own
    three (a runtime's folder named, not what is in it)."""
    root = os.path.join(env["XDG_CACHE_HOME"], "jarwick", "runtimes")
    # The bundle's own work folder is looked into too: a run leaves nothing there.
    own = (os.path.dirname(root), root, os.path.join(root, "asked"), os.path.join(root, "downloads"),
           os.path.join(os.path.dirname(root), "work"), os.path.join(os.path.dirname(root), "jdeps"))
    found = []
    # launcher-tests is the checkout's, where linux/portable/build.sh rebuilds the shipped
    # launcher once its sources changed (script/test does before the tests).
    for here, dirs, files in os.walk(env["XDG_CACHE_HOME"]):
        if here == env["XDG_CACHE_HOME"]:
            dirs[:] = [d for d in dirs if d != "launcher-tests"]
        # What jdeps found, kept for the next bundle of the same jars, is no runtime's.
        if here != os.path.join(os.path.dirname(root), "jdeps"):
            found += [os.path.relpath(os.path.join(here, f), root) for f in files]
        found += [os.path.relpath(os.path.join(here, d), root) + "/" for d in dirs if os.path.join(here, d) not in own]
        dirs[:] = [d for d in dirs if os.path.join(here, d) in own]
    return sorted(found)


def du(path):
    total = 0
    for here, _, files in os.walk(path):
        total += sum(os.lstat(os.path.join(here, f)).st_size for f in files)
    return total


@functools.lru_cache(maxsize=None)
def linux_jdk_archive():
    version = jdk_version(JDK17)
    return pack_jdk(JDK17, f"jdk-{version}+7", os.path.join(WORK, f"OpenJDK17U-jdk_x64_linux_{version}.tar.gz"))


@functools.lru_cache(maxsize=None)
def windows_jdk_archive():
    """A stand-in Windows JDK's zip: the layout (bin/server/jvm.dll, jmods/, release)
    with JDK 17's own jmods, the only ones of that release here."""
    version = jdk_version(JDK17)
    top = f"jdk-{version}+7"
    path = os.path.join(WORK, f"OpenJDK17U-jdk_x64_windows_{version}.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(f"{top}/bin/server/jvm.dll", pe_dll(0x8664))
        z.writestr(f"{top}/bin/java.exe", pe_dll(0x8664))
        z.write(os.path.join(JDK17, "release"), f"{top}/release")
        for jmod in sorted(glob.glob(os.path.join(JDK17, "jmods", "*.jmod"))):
            z.write(jmod, f"{top}/jmods/{os.path.basename(jmod)}")
    return path


def tiny_archive(name, entries):
    """A .tar.gz of `entries`: (name, kind, data or link target)."""
    path = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="tiny-"), name)
    with tarfile.open(path, "w:gz") as tar:
        for entry, kind, data in entries:
            if kind == "file":
                add_bytes(tar, entry, data)
            else:
                info = tarfile.TarInfo(entry)
                info.type = {"link": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE, "dir": tarfile.DIRTYPE,
                             "device": tarfile.CHRTYPE}[kind]
                info.linkname = data or ""
                tar.addfile(info)
    return path


def fixture_jar():
    """A jar whose main prints a line: a program needing java.base only."""
    work = tempfile.mkdtemp(dir=WORK, prefix="jar-")
    os.makedirs(os.path.join(work, "src", "app"))
    with open(os.path.join(work, "src", "app", "Main.java"), "w") as f:
        f.write('package app; public class Main { public static void main(String[] a) '
                '{ System.out.println("hello " + String.join(",", a)); } }\n')
    subprocess.run([os.path.join(JDK17, "bin", "javac"), "-d", os.path.join(work, "classes"),
                    os.path.join(work, "src", "app", "Main.java")], check=True)
    jar = os.path.join(work, "app.jar")
    subprocess.run([os.path.join(JDK17, "bin", "jar"), "--create", "--file", jar, "--main-class", "app.Main",
                    "-C", os.path.join(work, "classes"), "."], check=True)
    return jar


def one_line(test, result, expected):
    """The bundle stopped with status 1 and one `jarwick: ` line that starts with `expected`."""
    common.refused(test, result, expected)


@unittest.skipUnless(has_jdk17(), f"needs Debian's JDK 17 with its jmods at {JDK17} and rhino")
class Fetching(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = Api()
        version = jdk_version(JDK17)
        cls.release = f"jdk-{version}+7"
        cls.api.add(17, cls.release, "linux", "x64", "jdk", linux_jdk_archive())

    @classmethod
    def tearDownClass(cls):
        cls.api.close()

    def test_fetched_jdk_makes_a_trimmed_runtime_once(self):
        env = private_env(self.api.url)
        self.api.asked()
        first, second = output(), output()
        started = time.monotonic()
        cold = bundle(env, "--runtime", "temurin:17", "--jar", RHINO, "--output", first)
        cold_seconds = time.monotonic() - started
        self.assertEqual(cold.returncode, 0, cold.stderr)
        asked = self.api.asked()
        self.assertEqual([urllib.parse.urlsplit(p).path for p in asked],
                         ["/v3/assets/latest/17/hotspot", f"/download/{os.path.basename(linux_jdk_archive())}"])
        self.assertEqual(dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(asked[0]).query)),
                         {"os": "linux", "architecture": "x64", "image_type": "jdk", "vendor": "eclipse"})
        run = subprocess.run([os.path.join(first, "launcher-linux"), "-e", "print(6 * 7)"], capture_output=True,
                             text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual((run.stdout, run.returncode), ("42\n", 0), run.stderr)
        modules = modules_of(os.path.join(first, "jre"))
        self.assertIn("java.scripting", modules)
        self.assertNotIn("jdk.jshell", modules)
        # The cache: the archive's top folder, unpacked under its SHA-256, in folders of the user's alone.
        runtimes = os.path.join(env["XDG_CACHE_HOME"], "jarwick", "runtimes")
        checksum = sha256(linux_jdk_archive())
        self.assertEqual(sorted(os.listdir(runtimes)), sorted(["asked", checksum, "downloads"]))
        self.assertEqual(os.listdir(os.path.join(runtimes, "downloads")), [])
        self.assertTrue(os.path.isfile(os.path.join(runtimes, checksum, "bin", "jlink")))
        for folder in (os.path.dirname(runtimes), runtimes, os.path.join(runtimes, "asked"),
                       os.path.join(runtimes, "downloads")):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
        # Not a progress bar in a log.
        self.assertNotIn(" MB", cold.stderr)

        started = time.monotonic()
        warm = bundle(env, "--runtime", "temurin:17", "--jar", RHINO, "--output", second)
        warm_seconds = time.monotonic() - started
        self.assertEqual(warm.returncode, 0, warm.stderr)
        self.assertEqual(self.api.asked(), [])
        self.assertEqual(modules_of(os.path.join(second, "jre")), modules)
        print(f"\nlinux-x64 --runtime temurin:17: cold cache {cold_seconds:.1f} s, warm {warm_seconds:.1f} s",
              file=sys.stderr)

        # An exact version asks for that release by name; the archive it names is there already.
        exact = bundle(env, "--runtime", "temurin:" + self.release[4:], "--jar", RHINO, "--output", output())
        self.assertEqual(exact.returncode, 0, exact.stderr)
        self.assertEqual([urllib.parse.urlsplit(p).path for p in self.api.asked()],
                         [f"/v3/assets/release_name/eclipse/{urllib.parse.quote(self.release, safe='')}"])

        # --refresh-runtime asks again for the newest update, and downloads only an archive the cache lacks.
        refreshed = bundle(env, "--runtime", "17", "--refresh-runtime", "--jar", RHINO, "--output", output())
        self.assertEqual(refreshed.returncode, 0, refreshed.stderr)
        self.assertEqual([urllib.parse.urlsplit(p).path for p in self.api.asked()], ["/v3/assets/latest/17/hotspot"])

    def test_reach_of_a_folder_made_with_debian_12s_jdk_and_with_temurins(self):
        # Debian 12's JDK 17 needs glibc 2.34 (its libjvm.so); Temurin's Linux builds, and the launcher, 2.17.
        temurin = sorted(glob.glob("/usr/lib/jvm/temurin-*-jdk-amd64"))
        cases = [
            ([], "reach: glibc 2.34 or newer: Debian 12, Ubuntu 22.04, RHEL 9, Fedora 35 and later\n",
             "jarwick: note: the folder needs glibc 2.34, newer than Debian 11's (2.31): --runtime temurin:17, "
             "whose Linux builds need glibc 2.17, reaches older systems"),
        ] + [(["--runtime", temurin[-1]],
              "reach: glibc 2.17 or newer: Debian 10, Ubuntu 18.04, RHEL 7, Fedora 28 and later\n", None)] * bool(temurin)
        for args, line, note in cases:
            with self.subTest(args=args):
                result = bundle(private_env(), *args, "--jar", RHINO, "--output", output())
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(line, result.stdout)
                if note:
                    self.assertIn(note, result.stderr)
                else:
                    self.assertNotIn("glibc", result.stderr)

    def test_an_archive_is_unpacked_into_the_cache_by_its_checksum(self):
        env = private_env("http://127.0.0.1:9")  # never asked
        out = output()
        result = bundle(env, "--runtime", linux_jdk_archive(), "--jar", fixture_jar(), "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        run = subprocess.run([os.path.join(out, "launcher-linux"), "x"], capture_output=True, text=True,
                             timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.stdout, "hello x\n", run.stderr)
        # java.base, and on 17 its elliptic curves, a module of their own.
        self.assertEqual(modules_of(os.path.join(out, "jre")), ["java.base", "jdk.crypto.ec"])
        self.assertEqual(cache_files(env), [sha256(linux_jdk_archive()) + "/"])

    def test_bad_runtimes_stop_in_one_line_and_leave_nothing(self):
        api = Api()
        self.addCleanup(api.close)
        top = "jdk-17.0.9+9"
        good = tiny_archive("good.tar.gz", [(f"{top}/release", "file", b'JAVA_VERSION="17.0.9"\n')])
        bad = {
            "outside": [(f"{top}/release", "file", b""), (f"{top}/../../evil", "file", b"x")],
            "absolute": [("/tmp/evil", "file", b"x")],
            "link-out": [(f"{top}/lib/link", "link", "../../../etc/passwd")],
            "link-absolute": [(f"{top}/lib/link", "link", "/etc/passwd")],
            "device": [(f"{top}/dev", "device", None)],
            "two-tops": [(f"{top}/release", "file", b""), ("other/release", "file", b"")],
        }
        api.add(17, top, "linux", "x64", "jdk", good, checksum="0" * 64)
        api.add(18, top, "linux", "x64", "jdk", tiny_archive("cut-short.tar.gz", [
            (f"{top}/release", "file", os.urandom(4096))]))
        for n, (name, entries) in enumerate(bad.items()):
            api.add(11 + n, top, "linux", "x64", "jdk", tiny_archive(f"{name}.tar.gz", entries))
        down = socket.socket()
        down.bind(("127.0.0.1", 0))
        down_url = f"http://127.0.0.1:{down.getsockname()[1]}"
        down.close()  # nothing listens there now
        cases = [
            ("a wrong checksum", api.url, ["17"], "the jdk of temurin:17 for linux x64 (good.tar.gz): the download's "
             f"SHA-256 is {sha256(good)}, the API says {'0' * 64}"),
            ("an entry outside", api.url, ["11"], "the jdk of temurin:11 for linux x64 (outside.tar.gz): the entry "
             f"{top}/../../evil leads out"),
            ("an absolute name", api.url, ["12"], "the jdk of temurin:12 for linux x64 (absolute.tar.gz): the entry "
             "/tmp/evil has an absolute name"),
            ("a link that leads out", api.url, ["13"], f"the jdk of temurin:13 for linux x64 (link-out.tar.gz): "
             f"the link {top}/lib/link -> ../../../etc/passwd leads out"),
            ("an absolute link", api.url, ["14"], f"the jdk of temurin:14 for linux x64 (link-absolute.tar.gz): "
             f"the link {top}/lib/link -> /etc/passwd leads out"),
            ("a device file", api.url, ["15"], f"the jdk of temurin:15 for linux x64 (device.tar.gz): the entry "
             f"{top}/dev is a device"),
            ("two top folders", api.url, ["16"], "the jdk of temurin:16 for linux x64 (two-tops.tar.gz): more "
             "than one top folder"),
            ("a download cut short", api.url, ["18"], "cannot download the jdk of temurin:18 for linux x64 "
             "(cut-short.tar.gz): "),
            ("an exact version without its build", api.url, ["temurin:17.0.9"], "--runtime temurin:17.0.9: give an "
             "exact version with its build, as in temurin:21.0.5+11"),
            ("a release the API lacks", api.url, ["29"], "--runtime temurin:29: Temurin has no jdk of that release "
             "for linux x64 ("),
            ("a server that is down", down_url, ["17"], f"--runtime temurin:17: cannot reach the runtime API at "
             f"{down_url}"),
            ("an unknown vendor", api.url, ["corretto:17"], "--runtime corretto:17: unknown runtime vendor corretto"),
            ("a 32-bit Windows release after 21", api.url, ["25", "--target", "windows-x86"],
             "--runtime temurin:25: Temurin builds no 32-bit Windows runtime after release 21"),
            ("an http API elsewhere", "http://example.org", ["17"], "the runtime API http://example.org "
             f"({JARWICK_API}): only https"),
            ("no such folder", api.url, ["./nowhere"], "--runtime ./nowhere: no such folder, archive or "
             "VENDOR:RELEASE"),
        ]
        for what, url, runtime, expected in cases:
            with self.subTest(what):
                env = private_env(url)
                out = output()
                api.asked()
                result = bundle(env, "--runtime", *runtime, "--jar", RHINO, "--output", out)
                one_line(self, result, expected)
                self.assertFalse(os.path.lexists(out))
                self.assertEqual(cache_files(env), [])
                if what in ("an unknown vendor", "a 32-bit Windows release after 21", "no such folder",
                            "an exact version without its build"):
                    self.assertEqual(api.asked(), [], "asked before the bundle knew the input was bad")

    def test_a_cache_folder_others_can_write_is_refused(self):
        env = private_env("http://127.0.0.1:9")
        jarwick = os.path.join(env["XDG_CACHE_HOME"], "jarwick")
        os.mkdir(jarwick, 0o700)
        os.chmod(jarwick, 0o777)
        result = bundle(env, "--runtime", linux_jdk_archive(), "--jar", RHINO, "--output", output())
        one_line(self, result, f"the runtime cache folder {jarwick} is not a folder of your own that only you "
                               "can write")
        self.assertEqual(os.listdir(jarwick), [])


@unittest.skipUnless(has_jdk17(), f"needs Debian's JDK 17 with its jmods at {JDK17} and rhino")
class Windows(unittest.TestCase):
    """A Windows JDK (the stand-in: the layout, with JDK 17's jmods, as jlink cannot tell
    a Windows java.base from this one's by anything else than its platform, which it
    does not check when linking JDK 17 jmods) goes through jlink."""

    @classmethod
    def setUpClass(cls):
        cls.api = Api()
        cls.release = f"jdk-{jdk_version(JDK17)}+7"
        cls.api.add(17, cls.release, "windows", "x64", "jdk", windows_jdk_archive())
        cls.api.add(17, cls.release, "linux", "x64", "jdk", linux_jdk_archive())
        cls.launcher = pe_exe(os.path.join(WORK, "launcher-windows.exe"), 0x8664)

    @classmethod
    def tearDownClass(cls):
        cls.api.close()

    def windows_bundle(self, env, *args):
        return bundle(env, "--target", "windows-x64", "--launcher", self.launcher, "--jar", RHINO, *args)

    def test_windows_runtime_is_linked_with_the_modules_the_program_needs(self):
        env = private_env()
        out = output()
        result = self.windows_bundle(env, "--runtime", "temurin:17", "--runtime-api", self.api.url,
                                     "--add-modules", "java.sql", "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        modules = modules_of(os.path.join(out, "jre"))
        self.assertIn("java.scripting", modules)
        self.assertIn("java.sql", modules)
        self.assertNotIn("jdk.jshell", modules)
        # No reach line: that is for Linux folders.
        self.assertNotIn("reach:", result.stdout)
        jmods = os.listdir(os.path.join(env["XDG_CACHE_HOME"], "jarwick", "runtimes", sha256(windows_jdk_archive()),
                                        "jmods"))
        self.assertLess(len(modules), len(jmods) / 2)
        print(f"\nwindows-x64: {len(modules)} of the stand-in JDK's {len(jmods)} modules, the runtime "
              f"{du(os.path.join(out, 'jre')) / 1e6:.1f} MB", file=sys.stderr)

    def test_a_jdk_of_another_release_fetches_the_linux_jdk_of_the_runtimes_release_for_jlink(self):
        others = [j for j in glob.glob("/usr/lib/jvm/*") if not os.path.islink(j)
                  and os.path.isfile(os.path.join(j, "release")) and jdk_version(j).split(".")[0] != "17"
                  and os.access(os.path.join(j, "bin", "javac"), os.X_OK)]
        if not others:
            self.skipTest("needs a JDK of a release other than 17 under /usr/lib/jvm")
        env = dict(private_env(self.api.url), BUNDLE_JDK=others[0])
        out = output()
        result = self.windows_bundle(env, "--runtime", "temurin:17", "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        paths = sorted(urllib.parse.urlsplit(p).path for p in self.api.asked())
        self.assertIn(f"/download/{os.path.basename(linux_jdk_archive())}", paths)
        self.assertIn(f"/download/{os.path.basename(windows_jdk_archive())}", paths)
        self.assertEqual(jdk_version(os.path.join(out, "jre")), jdk_version(JDK17))

    def test_a_runtime_without_jmods_is_shipped_whole_with_a_note(self):
        env = private_env()
        given = os.path.join(tempfile.mkdtemp(dir=WORK), "jre")
        os.makedirs(os.path.join(given, "bin", "server"))
        with open(os.path.join(given, "bin", "server", "jvm.dll"), "wb") as f:
            f.write(pe_dll(0x8664))
        out = output()
        result = self.windows_bundle(env, "--runtime", given, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"jarwick: note: --runtime {given} has no jmods: the folder gets it as it is, whole",
                      result.stderr)
        self.assertEqual(os.listdir(os.path.join(out, "jre", "bin", "server")), ["jvm.dll"])

    def test_release_24_on_without_jmods_ships_the_jre_with_a_note(self):
        # From 24 a JDK has no jmods; where the API offers no jmods image either, its JRE goes whole.
        api = Api()
        self.addCleanup(api.close)
        top = "jdk-25+36-jre"
        jre = tiny_archive("OpenJDK25U-jre_x64_windows.tar.gz", [
            (f"{top}/bin/server/jvm.dll", "file", pe_dll(0x8664)), (f"{top}/release", "file", b'JAVA_VERSION="25"\n')])
        api.add(25, "jdk-25+36", "windows", "x64", "jre", jre)
        env = private_env(api.url)
        out = output()
        result = self.windows_bundle(env, "--runtime", "temurin:25", "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("jarwick: note: --runtime temurin:25 offers no jmods for windows x64: the folder gets its JRE "
                      "as it is, whole", result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "jre"))), ["bin", "release"])
        self.assertEqual([dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(p).query)).get("image_type")
                          for p in api.asked() if p.startswith("/v3/")], ["jmods", "jre"])


@functools.lru_cache(maxsize=None)
def arm64_sysroot():
    """The arm64 tree of tests/arm64/sysroot.sh (cached; made where missing), with Debian's aarch64 JDK 17."""
    made = subprocess.run([os.path.join(SOURCE, "tests", "arm64", "sysroot.sh")], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, JDK_HOME=JDK17))
    if made.returncode != 0:
        raise AssertionError("tests/arm64/sysroot.sh failed:\n" + made.stderr)
    return made.stdout.strip()


@unittest.skipUnless(has_jdk17() and QEMU, "needs qemu-aarch64-static (qemu-user-static)")
class Arm64(unittest.TestCase):
    def test_fetched_aarch64_jdk_makes_a_trimmed_runtime_that_runs_under_qemu(self):
        root = arm64_sysroot()
        jdk = os.path.join(root, "usr", "lib", "jvm", "java-17-openjdk-arm64")
        archive = pack_jdk(jdk, "jdk-17.0.9+9", os.path.join(WORK, "OpenJDK17U-jdk_aarch64_linux.tar.gz"), root=root)
        api = Api()
        self.addCleanup(api.close)
        api.add(17, "jdk-17.0.9+9", "linux", "aarch64", "jdk", archive)
        env = dict(private_env(api.url), QEMU_LD_PREFIX=root)
        out = output()
        result = bundle(env, "--runtime", "temurin:17", "--target", "linux-arm64", "--jar", RHINO, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("jdk.jshell", modules_of(os.path.join(out, "jre")))
        run = subprocess.run([QEMU, "-L", root, os.path.join(out, "launcher-linux"), "-e", "print(6 * 7)"],
                             capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual((run.stdout, run.returncode), ("42\n", 0), run.stderr)


class Reach(unittest.TestCase):
    def test_oldest_releases_with_a_glibc(self):
        cases = [
            ("2.17", "glibc 2.17 or newer: Debian 10, Ubuntu 18.04, RHEL 7, Fedora 28 and later"),
            ("2.28", "glibc 2.28 or newer: Debian 10, Ubuntu 20.04, RHEL 8, Fedora 29 and later"),
            ("2.34", "glibc 2.34 or newer: Debian 12, Ubuntu 22.04, RHEL 9, Fedora 35 and later"),
            ("2.38", "glibc 2.38 or newer: Debian 13, Ubuntu 24.04, RHEL 10, Fedora 39 and later"),
            ("2.41", "glibc 2.41 or newer: Debian 13, Fedora 42 and later"),
            ("2.99", "glibc 2.99 or newer: none of the releases known here"),
            (None, "no particular glibc"),
        ]
        for glibc, expected in cases:
            with self.subTest(glibc):
                self.assertEqual(reach.describe(glibc), expected)

    @unittest.skipUnless(shutil.which("dpkg-deb"), "needs dpkg-deb")
    def test_a_debs_depends_raise_the_floor(self):
        work = tempfile.mkdtemp(dir=WORK)
        os.makedirs(os.path.join(work, "p", "DEBIAN"))
        with open(os.path.join(work, "p", "DEBIAN", "control"), "w") as f:
            f.write("Package: p\nVersion: 1\nArchitecture: amd64\nMaintainer: m <m@example.org>\n"
                    "Description: d\nDepends: libasound2 (>= 1.9.16), libc6 (>= 2.36), zlib1g\n")
        deb = os.path.join(work, "p.deb")
        subprocess.run(["dpkg-deb", "--build", "--root-owner-group", os.path.join(work, "p"), deb], check=True,
                       capture_output=True)
        self.assertEqual(reach.named_by(deb, "deb"), "2.36")
        self.assertEqual(reach.newest("2.34", reach.named_by(deb, "deb")), "2.36")

    def test_the_page_and_latest_json_show_each_packages_reach(self):
        state = {"name": "demo", "url": "https://example.org/demo", "files": [
            {"version": "1.0", "target": "linux-x64", "format": "deb", "path": "pool/demo_1.0_amd64.deb", "size": 10,
             "sha256": "a" * 64, "added": "2027-01-04", "reach": reach.record("2.34")},
            {"version": "1.0", "target": "windows-x64", "format": "zip", "path": "windows/demo-1.0.zip", "size": 10,
             "sha256": "b" * 64, "added": "2027-01-04"}]}
        shown = "\n".join(page.file_list(state["files"]))
        self.assertIn('<span class="reach" data-glibc="2.34">runs on glibc 2.34 or newer: Debian 12, Ubuntu 22.04, '
                      "RHEL 9, Fedora 35 and later</span>", shown)
        self.assertEqual(shown.count('class="reach"'), 1)
        latest = page.latest(state, lambda kind, a, b: (a > b) - (a < b))
        self.assertEqual(latest["platforms"]["linux-x64"]["packages"]["deb"]["reach"],
                         {"glibc": "2.34", "oldest": {"Debian": "12", "Ubuntu": "22.04", "RHEL": "9", "Fedora": "35"}})
        self.assertNotIn("reach", latest["platforms"]["windows-x64"]["packages"]["zip"])


if __name__ == "__main__":
    import runner

    runner.main()
