"""What the bundle takes from the jars and beside them: the main jar's manifest
as java -jar reads it, the properties java -cp sets, files beside the jars, and
class paths that jdeps cannot read."""

import functools
import grp
import io
import json
import os
import pwd
import resource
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
import zlib

import common
from bundle_test import BUNDLE, JDK, LAUNCHER, WORK, bundle, run, start

PROPS = """package props;
public class Props {
  public static void main(String[] args) throws Exception {
    for (String name : new String[] {"java.class.path", "sun.java.command", "java.library.path"})
      System.out.println(name + "=" + System.getProperty(name));
    java.io.File jar = new java.io.File(System.getProperty("java.class.path").split(java.io.File.pathSeparator)[0]);
    java.io.File data = new java.io.File(jar.getParentFile().getParentFile(), "data/hello.txt");
    if (data.exists()) System.out.println("data " + new String(java.nio.file.Files.readAllBytes(data.toPath())).trim());
    if (args.length > 0 && args[0].equals("open")) {
      java.lang.reflect.Field value = String.class.getDeclaredField("value");
      value.setAccessible(true);  // needs Add-Opens: java.base/java.lang
      System.out.println("opened");
    }
  }
}
"""


def javac(folder, sources, *options):
    src = os.path.join(folder, "src")
    for name, text in sources.items():
        os.makedirs(os.path.join(src, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
    classes = os.path.join(folder, "classes-" + str(len(os.listdir(folder))))
    result = run([os.path.join(JDK, "bin", "javac"), "-d", classes, *options]
                 + [os.path.join(src, name) for name in sources])
    assert result.returncode == 0, result.stderr
    return classes


def jar(path, classes, manifest=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    command = [os.path.join(JDK, "bin", "jar"), "--create", "--file", path]
    if manifest:
        with open(path + ".mf", "w") as f:
            f.write(manifest)
        command += ["--manifest", path + ".mf"]
    result = run(command + ["-C", classes, "."])
    assert result.returncode == 0, result.stderr
    return path


# Prints each argument; for a folder, also the words/hello.txt it holds.
GREET = """package greet;
public class Greet {
  public static void main(String[] args) throws Exception {
    for (String a : args) {
      java.io.File words = new java.io.File(a, "words/hello.txt");
      System.out.println(words.exists() ? a + ": " + new String(java.nio.file.Files.readAllBytes(words.toPath())).trim()
                                        : a);
    }
  }
}
"""


@functools.lru_cache(maxsize=None)
def props_jars():
    """props/props.jar, whose manifest names its main class in java's own
    spelling-blind way and asks for an opened package, and other/other.jar."""
    folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-props-")
    classes = javac(folder, {"props/Props.java": PROPS}, "--release", "11")
    main = jar(os.path.join(folder, "jars", "props", "props.jar"), classes,
               "Main-class: props.Props\nAdd-Opens: java.base/java.lang java.base/no.such.pkg\n"
               # What the runtime lacks: a module jdeps did not choose, one of no JDK, a package of none.
               "Add-Exports: java.desktop/sun.awt jdk.deploy/com.sun.deploy.config java.base/com.apple.eawt\n"
               "Launcher-Agent-Class: props.Agent\n")
    other = jar(os.path.join(folder, "jars", "other", "other.jar"),
                javac(folder, {"other/Other.java": "package other; public class Other {}"}))
    return main, other


def lines(output):
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def zeros(mib):
    """A raw deflate stream of MIB MiB of zeros, a zip bomb's: once the window is all
    zeros, each further MiB packs to the same kilobyte."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = packer.compress(bytes(1 << 20)) + packer.flush(zlib.Z_SYNC_FLUSH)
    each = packer.compress(bytes(1 << 20)) + packer.flush(zlib.Z_SYNC_FLUSH)
    return first + each * (mib - 1) + packer.flush()


def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def crafted_jar(path, entries):
    """A jar written byte by byte, so that an entry may say what size it likes: ENTRIES
    are (name, deflated bytes, the size it says they unpack to, their CRC-32)."""
    body, central = bytearray(), bytearray()
    for name, packed, size, crc in entries:
        encoded = name.encode()
        central += struct.pack("<4s6H3I5H2I", b"PK\1\2", 20, 20, 0, 8, 0, 0x21, crc, len(packed), size,
                               len(encoded), 0, 0, 0, 0, 0, len(body)) + encoded
        body += struct.pack("<4s5H3I2H", b"PK\3\4", 20, 0, 8, 0, 0x21, crc, len(packed), size,
                            len(encoded), 0) + encoded + packed
    end = struct.pack("<4s4H2IH", b"PK\5\6", 0, 0, len(entries), len(entries), len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)
    return path


def measured_bundle(*args):
    """The bundle run as bundle() runs it, with its peak memory (KiB) and seconds. Under a
    2 GiB address-space limit: a bundle that read what it should not fails rather than
    taking the machine's memory; a bundle that hangs is killed after two minutes."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        begun = time.monotonic()
        child = subprocess.Popen(
            [sys.executable, BUNDLE, "--launcher", LAUNCHER, *args], stdin=subprocess.DEVNULL, stdout=out,
            stderr=err, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30)))
        guard = threading.Timer(120, child.kill)
        guard.start()
        _, status, usage = os.wait4(child.pid, 0)
        guard.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - begun
        err.seek(0)
        return child.returncode, err.read().decode(), usage.ru_maxrss, seconds


class Manifest(unittest.TestCase):
    def test_main_class_and_opened_packages_come_from_the_main_jar(self):
        main, other = props_jars()
        out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-out-"), "app")
        result = bundle("--jar", main, "--class-path", other, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("has Launcher-Agent-Class: props.Agent, which the java command handles and the launcher "
                      "does not", result.stderr)
        # java -jar skips what the runtime lacks without a word; given to the VM it would warn on every start.
        self.assertIn("4 manifest entries of " + main + " name a module or package that the runtime lacks; skipped, "
                      "as java -jar skips them: Add-Exports: java.desktop/sun.awt, Add-Exports: jdk.deploy/"
                      "com.sun.deploy.config, Add-Exports: java.base/com.apple.eawt, Add-Opens: java.base/no.such.pkg",
                      result.stderr)
        got = start(out, ["open"])
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        self.assertIn("opened\n", got.stdout)


class Properties(unittest.TestCase):
    def test_class_path_and_command_as_java_cp_sets_them(self):
        main, other = props_jars()
        out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-out-"), "app")
        # The launcher's name is the jar's folder: the jars go below a folder of their own.
        result = bundle("--jar", main, "--class-path", other, "--output", out, "--name", "props")
        self.assertEqual(result.returncode, 0, result.stderr)
        got = start(out, ["a", "b c"], name="props")
        self.assertEqual(got.returncode, 0, got.stderr)
        expected = run([os.path.join(JDK, "bin", "java"), "-cp", os.pathsep.join([main, other]), "props.Props",
                        "a", "b c"])
        want, have = lines(expected.stdout), lines(got.stdout)
        self.assertEqual(have["sun.java.command"], want["sun.java.command"])
        self.assertEqual(have["java.class.path"],
                         os.pathsep.join([os.path.join(out, "jars", "props", "props.jar"),
                                          os.path.join(out, "jars", "other", "other.jar")]))
        # The build machine's library folders (Debian's /usr/lib/jni) are not the program's.
        self.assertEqual(have["java.library.path"], out)
        # The launcher sets the name tools such as jps show, as java does, from the main class.
        with open(os.path.join(out, "config.json")) as f:
            config = json.load(f)
        self.assertEqual(config["mainClass"], "props.Props")
        self.assertEqual([a for a in config["vmArgs"] if a.startswith("-Dsun.java.command")], [])


class AppContent(unittest.TestCase):
    def test_files_beside_the_jars_and_their_native_libraries(self):
        main, other = props_jars()
        content = tempfile.mkdtemp(dir=WORK, prefix="bundle-content-")
        os.makedirs(os.path.join(content, "data"))
        with open(os.path.join(content, "data", "hello.txt"), "w") as f:
            f.write("hello\n")
        os.makedirs(os.path.join(content, "lib", "x"))
        for name in ("libone.so", "x/libtwo.so.1"):
            open(os.path.join(content, "lib", name), "w").close()
        # Links as Debian's data folders have them: out of the folder (to a file, to a folder), inside it.
        os.makedirs(os.path.join(content, "elsewhere", "docs"))
        for name, text in (("license.txt", "terms\n"), ("docs/guide.txt", "guide\n")):
            with open(os.path.join(content, "elsewhere", name), "w") as f:
                f.write(text)
        links = {"license": "../elsewhere/license.txt", "docs": os.path.join(content, "elsewhere", "docs"),
                 "alias": "hello.txt", "gone": "../nowhere"}
        for name, target in links.items():
            os.symlink(target, os.path.join(content, "data", name))
        out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-out-"), "app")
        result = bundle("--jar", main, "--class-path", other, "--output", out,
                        "--app-content", os.path.join(content, "data"), "--app-content", os.path.join(content, "lib"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"jarwick: note: --app-content {os.path.join(content, 'data')}: 1 link that leads nowhere, "
                      "left out: data/gone -> ../nowhere\n", result.stderr)
        # Each link that leads out of the given folders is named with what it leads to; "alias" is not.
        self.assertEqual(sorted(line for line in result.stderr.splitlines() if "leads out of" in line), [
            f"jarwick: note: --app-content {content}/data: the link {content}/data/docs leads out of the given "
            f"folders, to {content}/elsewhere/docs; its files are copied from there",
            f"jarwick: note: --app-content {content}/data: the link {content}/data/license leads out of the given "
            f"folders, to {content}/elsewhere/license.txt; it is copied from there"])
        got = start(out)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(lines(got.stdout)["java.library.path"], f"{out}/lib:{out}/lib/x")
        self.assertIn("data hello\n", got.stdout)
        data = os.path.join(out, "data")
        copied = {name: (os.readlink(os.path.join(data, name)) if os.path.islink(os.path.join(data, name)) else None)
                  for name in links if os.path.lexists(os.path.join(data, name))}
        # What lies outside is copied; a link inside the folder stays as it was; one to nothing is left out.
        self.assertEqual(copied, {"license": None, "docs": None, "alias": "hello.txt"})
        for name, text in (("license", "terms\n"), ("docs/guide.txt", "guide\n")):
            with open(os.path.join(data, name)) as f:
                self.assertEqual(f.read(), text)

    def test_what_the_vendor_gave_gets_the_modes_a_package_gives(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-modes-")
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(data, "shared"))
        files = {"suid.sh": 0o4755, "sgid.sh": 0o2755, "ww.txt": 0o666, "shared/group.txt": 0o664,
                 "plugin.jar": 0o755, "secret.txt": 0o640, "theirs.txt": 0o600}
        for name, mode in files.items():
            with open(os.path.join(data, name), "w") as f:
                f.write(name + "\n")
            os.chmod(os.path.join(data, name), mode)
        os.chmod(os.path.join(data, "shared"), 0o1777)
        if os.geteuid() == 0:
            os.chown(os.path.join(data, "secret.txt"), 0, 0)
            os.chown(os.path.join(data, "theirs.txt"), 65534, 65534)
        classes = javac(work, {"m/Main.java": "package m; public class Main { public static void main(String[] a) "
                                              "{ System.out.println(\"main \" + d.Dep.class.getName()); } }",
                               "d/Dep.java": "package d; public class Dep {}"})
        main = jar(os.path.join(work, "app", "main.jar"), classes,
                   "Main-Class: m.Main\nClass-Path: ../elsewhere/dep.jar\n")
        os.chmod(main, 0o755)  # as Debian ships one, which lintian would refuse in a package
        dep = jar(os.path.join(work, "elsewhere", "dep.jar"), classes)
        os.chmod(dep, 0o755)
        # The launcher given too, setuid and writable by all.
        launcher = os.path.join(work, "launcher-linux")
        shutil.copyfile(os.environ["LAUNCHER"], launcher)
        os.chmod(launcher, 0o4777)
        out = os.path.join(work, "out")
        result = bundle("--jar", main, "--app-content", data, "--output", out, "--name", "modes",
                        "--app-version", "1.0", "--package", "tar.gz", "--package", "deb", launcher=launcher)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"jarwick: note: 1 jar that the manifests name lies outside the folders of the jars given, "
                      f"bundled as java loads it: {dep} (named by {main})\n", result.stderr)
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["classPath"], ["elsewhere/dep.jar", "app/main.jar"])
        expected = {"data": 0o755, "data/suid.sh": 0o755, "data/sgid.sh": 0o755, "data/ww.txt": 0o644,
                    "data/shared": 0o755, "data/shared/group.txt": 0o644, "data/plugin.jar": 0o644,
                    "data/secret.txt": 0o644, "data/theirs.txt": 0o644, "app/main.jar": 0o644,
                    "elsewhere/dep.jar": 0o644, "modes": 0o755}
        with tarfile.open(os.path.join(work, "modes-1.0.tar.gz")) as tar:
            in_tar = {m.name[len("modes-1.0/"):]: m.mode for m in tar.getmembers()}
        deb = subprocess.run(["dpkg-deb", "--fsys-tarfile", os.path.join(work, "modes_1.0_amd64.deb")],
                             capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(deb)) as tar:
            in_deb = {m.name[len("./opt/modes/"):]: m.mode for m in tar.getmembers()}
        for where, got in (("folder", {p: stat.S_IMODE(os.lstat(os.path.join(out, p)).st_mode) for p in expected}),
                           ("tar.gz", in_tar), ("deb", in_deb)):
            with self.subTest(where):
                self.assertEqual({p: oct(got.get(p, 0)) for p in expected}, {p: oct(m) for p, m in expected.items()})
        with self.subTest("notes of files that only root may read"):
            if os.geteuid() != 0:
                self.skipTest("only root reads a file that others may not")
            theirs = (pwd.getpwuid(65534).pw_name, grp.getgrgid(65534).gr_name)
            self.assertIn(f"jarwick: note: --app-content {data}: 2 files that only root may read here, bundled with "
                          f"mode 0644 for every user where they are installed: {data}/secret.txt (0640 root:root), "
                          f"{data}/theirs.txt (0600 {theirs[0]}:{theirs[1]})\n", result.stderr)

    def test_devices_pipes_and_entries_too_large_stop_the_bundle_at_once(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-unbounded-")
        special = os.path.join(work, "special")
        for name in ("fifo", "socket", "zero", "device", "loop"):
            os.makedirs(os.path.join(special, name))
        os.symlink(".", os.path.join(special, "loop", "again"))
        os.mkfifo(os.path.join(special, "fifo", "pipe"))
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(os.path.join(special, "socket", "sock"))
        os.symlink("/dev/zero", os.path.join(special, "zero", "data.bin"))
        try:
            os.mknod(os.path.join(special, "device", "zero"), stat.S_IFCHR | 0o666, os.makedev(1, 5))
            device = None
        except OSError as e:
            device = f"no device node made here ({e.strerror}): mknod needs root with CAP_MKNOD"
        manifest = b"Manifest-Version: 1.0\r\nMain-Class: p.Main\r\nSplashScreen-Image: splash.png\r\n\r\n"
        main_class = ("p/Main.class", deflated(b""), 0, 0)

        def splash_jar(name, packed, size):
            return crafted_jar(os.path.join(work, name), [
                ("META-INF/MANIFEST.MF", deflated(manifest), len(manifest), zlib.crc32(manifest)), main_class,
                ("splash.png", packed, size, 0)])

        # 4 GiB of zeros in 4 MB. Each CRC-32 is left 0: the bundle must stop before it would check one.
        bomb = zeros(4096)
        says_4g = splash_jar("says-4g.jar", bomb, 0xFFFFFFFE)
        lies = splash_jar("lies.jar", bomb, 1 << 20)
        big_manifest = crafted_jar(os.path.join(work, "big-manifest.jar"),
                                   [("META-INF/MANIFEST.MF", bomb, 0xFFFFFFFE, 0), main_class])
        endless_main = crafted_jar(os.path.join(work, "endless-main.jar"),
                                   [("META-INF/MANIFEST.MF", zeros(64), 64 << 20, 0), main_class])
        plain = splash_jar("plain.jar", deflated(b""), 0)
        cases = [
            (["--app-content", os.path.join(special, "fifo")], None,
             f"--app-content {special}/fifo: {special}/fifo/pipe is a named pipe (FIFO); a folder ships files, "
             "folders and links only"),
            (["--app-content", os.path.join(special, "socket")], None,
             f"--app-content {special}/socket: {special}/socket/sock is a socket; a folder ships files, folders "
             "and links only"),
            (["--app-content", os.path.join(special, "zero")], None,
             f"--app-content {special}/zero: {special}/zero/data.bin (a link to /dev/zero) is a character device; "
             "a folder ships files, folders and links only"),
            (["--app-content", os.path.join(special, "device")], device,
             f"--app-content {special}/device: {special}/device/zero is a character device; a folder ships files, "
             "folders and links only"),
            # A folder of classes is copied as java reads it, links followed: the same holds.
            (["--class-path", os.path.join(special, "zero")], None,
             f"--class-path {special}/zero: {special}/zero/data.bin (a link to /dev/zero) is a character device; "
             "a folder ships files, folders and links only"),
            (["--class-path", os.path.join(special, "device")], device,
             f"--class-path {special}/device: {special}/device/zero is a character device; a folder ships files, "
             "folders and links only"),
            (["--class-path", os.path.join(special, "fifo")], None,
             f"--class-path {special}/fifo: {special}/fifo/pipe is a named pipe (FIFO); a folder ships files, "
             "folders and links only"),
            (["--class-path", os.path.join(special, "loop")], None,
             f"--class-path {special}/loop: the link {special}/loop/again leads back to a folder that contains it"),
            (says_4g, None, f"the splash screen image splash.png of the jar {says_4g} unpacks to 4294967294 bytes, "
                            "more than the 64 MiB that the bundle reads of it"),
            # zipfile unpacks no more than the entry says: the rest is never read, and the CRC does not match.
            (lies, None, f"cannot read the splash screen image splash.png of the jar {lies}: Bad CRC-32 for file "
                         "'splash.png'"),
            (big_manifest, None, f"the manifest META-INF/MANIFEST.MF of the jar {big_manifest} unpacks to "
                                 "4294967294 bytes, more than the 64 MiB that the bundle reads of it"),
            (endless_main, None, f"the main section of the manifest of the jar {endless_main} is longer than the "
                                 "8 MiB that the bundle reads of it"),
        ]
        for given, skip, message in cases:
            with self.subTest(message=message):
                if skip:
                    self.skipTest(skip)
                args = ["--jar", given] if isinstance(given, str) else ["--jar", plain, *given]
                status, stderr, peak, seconds = measured_bundle(*args, "--output", os.path.join(work, "out"))
                self.assertEqual((status, stderr.splitlines()[-1:]), (1, [f"jarwick: {message}"]), stderr)
                self.assertFalse(os.path.lexists(os.path.join(work, "out")))
                # Refused before anything is read in full: a Python process's own memory (about 20 MB).
                self.assertLess(peak, 200 << 10, f"{peak} KiB in {seconds:.1f} s")

    def test_content_at_a_name_of_its_own_found_by_appdir_from_a_moved_folder(self):
        """A data folder named like the command goes in as SRC=NAME, and the program
        is handed its place as $APPDIR: the folder works wherever it is moved."""
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-named-")
        classes = javac(work, {"greet/Greet.java": GREET}, "--release", "11")
        main = jar(os.path.join(work, "greet.jar"), classes, "Main-Class: greet.Greet\n")
        data = os.path.join(work, "greet")  # the command's own name
        os.makedirs(os.path.join(data, "words"))
        with open(os.path.join(data, "words", "hello.txt"), "w") as f:
            f.write("hello\n")
        made = os.path.join(work, "made", "greet")
        result = bundle("--jar", main, "--name", "greet", "--output", made,
                        "--app-content", f"{data}=share/greet", "--app-content", f"{data}/words/hello.txt=hi.txt",
                        "--argument", "$APPDIR/share/greet", "--default-argument", "$APPDIR/hi.txt",
                        "--add-launcher", "other=greet.Greet", "--add-launcher-argument", "other=$APPDIR/share/greet",
                        "--vm-option", f"-Dmade={made}/hi.txt", "--desktop")
        self.assertEqual(result.returncode, 0, result.stderr)
        # Where everything went, one entry for each name at the top.
        self.assertIn("jarwick: the folder: greet (the launcher), config.json (what it starts), jre/ (the runtime), "
                      "commands/ (1 command), greet.jar, hi.txt (--app-content), share/ (--app-content)\n",
                      result.stdout)
        self.assertIn("jarwick: note: --desktop without --package: the folder itself gets no menu entry; a package "
                      "installs it (--package deb or rpm)\n", result.stderr)
        # Named here, the folder's path would be the build machine's once installed.
        self.assertIn(f"jarwick: note: --vm-option -Dmade={made}/hi.txt names the folder where it is made here; "
                      f"moved or installed, the folder is elsewhere: write $APPDIR for {made}, as in "
                      "-Dmade=$APPDIR/hi.txt\n", result.stderr)
        moved = os.path.join(work, "moved")
        os.rename(made, moved)
        for command, args, expected in (
                ("greet", [], [f"{moved}/share/greet: hello", f"{moved}/hi.txt"]),
                ("greet", ["$APPDIR"], [f"{moved}/share/greet: hello", "$APPDIR"]),  # the user's, as typed
                ("commands/other/other", [], [f"{moved}/share/greet: hello"])):
            with self.subTest(command=command, args=args):
                got = start(moved, args, name=command)
                self.assertEqual((got.returncode, got.stdout.splitlines()), (0, expected), got.stderr)

    def test_bad_content_and_a_jar_without_main_class(self):
        main, other = props_jars()
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-bad-")
        config = os.path.join(work, "config.json")
        open(config, "w").close()
        out = os.path.join(work, "out")
        for folder, name, target in (("loop", "a", "b"), ("loop", "b", "a"),
                                     ("back", "up", os.path.join(work, "outside")),
                                     ("outside", "again", os.path.join(work, "outside"))):
            os.makedirs(os.path.join(work, folder), exist_ok=True)
            os.symlink(target, os.path.join(work, folder, name))
        cases = [
            (["--jar", main, "--app-content", os.path.join(work, "loop")],
             f"--app-content {os.path.join(work, 'loop')}: the link {os.path.join(work, 'loop', 'a')} leads round "
             "in a loop"),
            (["--jar", main, "--app-content", os.path.join(work, "back")],
             f"--app-content {os.path.join(work, 'back')}: the link {os.path.join(work, 'outside', 'again')} leads "
             "back to a folder that contains it"),
            (["--jar", main, "--app-content", os.path.join(work, "none")],
             f"no file or folder at {os.path.join(work, 'none')} (--app-content)"),
            (["--jar", main, "--app-content", config],
             f"--app-content {config}: the folder already has config.json; rename it, or give it a place of its "
             f"own with --app-content {config}=NAME"),
            (["--jar", main, "--app-content", config + "=jre/extra.json"],
             f"--app-content {config}=jre/extra.json: the folder already has jre; rename it, or give it a place "
             f"of its own with --app-content {config}=NAME"),
            (["--jar", main, "--app-content", config + "=etc/a.json", "--app-content", config + "=etc"],
             f"--app-content {config}=etc: the folder already has etc/a.json; rename it, or give it a place "
             f"of its own with --app-content {config}=NAME"),
            *[(["--jar", main, "--app-content", f"{config}={name}"],
               f"--app-content {config}={name}: give SRC=NAME, NAME a relative path in the folder without '..', "
               "as in data=share/data") for name in ("../up", "a/../../b", "/abs", "", ".")],
            (["--jar", other], f"--main-class is needed: the manifest of {other} names no Main-Class"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                result = bundle("--output", out, *args)
                common.refused(self, result, message, match="whole")
                self.assertEqual(sorted(os.listdir(work)), ["back", "config.json", "loop", "outside"])


# A program laid out as vendors ship them: its home is the folder above its jar's
# (bin/, lib/x.jar, conf/), and it loads plugin jars from its home at run time.
HOME = """package home;
public class Home {
  public static void main(String[] args) throws Exception {
    java.io.File jar = new java.io.File(Home.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    java.io.File home = jar.getParentFile().getParentFile();
    java.io.File conf = new java.io.File(home, "conf/app.conf");
    if (!conf.exists()) throw new IllegalStateException("unable to find conf/app.conf in the home directory " + home);
    java.net.URL plugin = new java.io.File(home, "plugins/plug.jar").toURI().toURL();
    Class<?> plug = new java.net.URLClassLoader(new java.net.URL[] {plugin}).loadClass("plug.Plug");
    System.out.println("home " + home + " " + plug.getMethod("run").invoke(null));
  }
}
"""
# The plugin alone needs java.sql, a module that no jar given to the bundle names.
PLUG = """package plug;
public class Plug { public static String run() { return "plug " + java.sql.Types.class.getSimpleName(); } }
"""
# Classes and a resource in a folder, as java -cp takes one.
RESOURCE = """package res;
public class Resource {
  public static void main(String[] args) throws Exception {
    try (java.io.InputStream in = Resource.class.getResourceAsStream("/res/hello.txt")) {
      System.out.println(new String(in.readAllBytes()).trim());
    }
  }
}
"""


class JarPlaces(unittest.TestCase):
    def test_a_program_that_finds_its_home_from_its_jar(self):
        folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-home-")
        app = os.path.join(folder, "app")
        main = jar(os.path.join(app, "lib", "home.jar"), javac(folder, {"home/Home.java": HOME}),
                   "Main-Class: home.Home\n")
        jar(os.path.join(app, "plugins", "plug.jar"), javac(folder, {"plug/Plug.java": PLUG}))
        os.makedirs(os.path.join(app, "conf"))
        with open(os.path.join(app, "conf", "app.conf"), "w") as f:
            f.write("x\n")
        # A link to a jar that is not there, as packages leave them: never shipped, never read.
        os.symlink("/usr/share/java/no-such-library.jar", os.path.join(app, "lib", "gone.jar"))
        out = os.path.join(folder, "out")
        content = [a for name in ("lib", "conf", "plugins") for a in ("--app-content", os.path.join(app, name))]
        result = bundle("--jar", main, *content, "--output", out, "--train", cwd=folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("lib/gone.jar -> /usr/share/java/no-such-library.jar", result.stderr)
        with open(os.path.join(out, "config.json")) as f:
            config = json.load(f)
        # The jar stays at its place in its folder, copied once.
        self.assertEqual(config["classPath"], ["lib/home.jar"])
        self.assertEqual([n for n in os.listdir(os.path.join(out, "lib")) if n.endswith(".jar")], ["home.jar"])
        self.assertFalse(os.path.exists(os.path.join(out, "home.jar")))
        with open(os.path.join(out, "jre", "release")) as f:
            self.assertIn("java.sql", f.read())
        got = start(out)
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, f"home {out} plug Types\n", ""))
        self.assertTrue([a for a in config["vmArgs"] if a.startswith(("-XX:SharedArchiveFile", "-XX:AOTCache"))])

    def test_a_class_path_folder_as_java_cp_takes_it(self):
        folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-cp-folder-")
        main = jar(os.path.join(folder, "main.jar"), javac(folder, {"res/Resource.java": RESOURCE}),
                   "Main-Class: res.Resource\n")
        classes = os.path.join(folder, "dist")
        os.makedirs(os.path.join(classes, "res"))
        with open(os.path.join(classes, "res", "hello.txt"), "w") as f:
            f.write("hello\n")
        out = os.path.join(folder, "out")
        result = bundle("--jar", main, "--class-path", classes, "--output", out, "--train", cwd=folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # No VM writes an archive for a class path that holds a folder with files.
        self.assertIn("jarwick: note: no training: the class path holds the folder dist", result.stderr)
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["classPath"], ["main.jar", "dist"])
        expected = run([os.path.join(JDK, "bin", "java"), "-cp", os.pathsep.join([main, classes]), "res.Resource"])
        got = start(out)
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, "hello\n", ""))
        self.assertEqual(expected.stdout, got.stdout)


class Modules(unittest.TestCase):
    def test_a_class_path_jdeps_cannot_read_gets_java_se_and_what_programs_load_by_name(self):
        # A modular jar that requires a module that is not there: jdeps gives up. The
        # program takes sun.misc.Unsafe by reflection, as JavaFX and Netty do.
        folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-modular-")
        gone = javac(folder, {"gone/module-info.java": "module gone { exports gone; }",
                              "gone/gone/Gone.java": "package gone; public class Gone {}"})
        needs = javac(folder, {"needs/module-info.java": "module needs { requires gone; }",
                               "needs/needs/Main.java": "package needs; public class Main { public static void "
                                                        "main(String[] a) throws Exception { System.out.println("
                                                        "Class.forName(\"sun.misc.Unsafe\").getName()); } }"},
                      "--module-path", gone)
        main = jar(os.path.join(folder, "needs.jar"), needs)
        out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-out-"), "app")
        result = bundle("--jar", main, "--main-class", "needs.Main", "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        # One line: that, and why.
        said = "jarwick: note: jdeps cannot read the jars (Module gone not found, required by needs); the runtime " \
               "gets every module of Java SE (java.se) and those that programs load by name: jdk.unsupported, " \
               "jdk.zipfs, jdk.localedata, "
        self.assertEqual([line[:len(said)] for line in result.stderr.splitlines() if "jdeps" in line], [said],
                         result.stderr)
        with open(os.path.join(out, "jre", "release")) as f:
            modules = f.read()
        for module in ("java.sql", "jdk.unsupported", "jdk.localedata", "jdk.zipfs"):
            self.assertIn(module, modules)
        got = start(out)
        self.assertEqual((got.returncode, got.stdout.splitlines()[-1:]), (0, ["sun.misc.Unsafe"]), got.stderr)

    def test_a_module_path_jar_inside_app_content_is_shipped_once_at_its_place_there(self):
        # As JRuby's: lib/ruby.jar is both in --app-content lib and on the module path.
        folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-once-")
        home = os.path.join(folder, "home")
        jar(os.path.join(home, "lib", "ruby.jar"), javac(folder, {
            "r/Ruby.java": "package r; public class Ruby { public static void main(String[] a) {"
                           " System.out.println(Ruby.class.getModule().getName()); } }"}, "--release", "11"))
        start_jar = jar(os.path.join(folder, "start", "start.jar"), javac(folder, {
            "s/Start.java": "package s; public class Start { public static void main(String[] a) throws Exception {"
                            " Class.forName(\"r.Ruby\").getMethod(\"main\", String[].class)"
                            ".invoke(null, (Object) a); } }"}, "--release", "11"))
        out = os.path.join(folder, "app")
        result = bundle("--jar", start_jar, "--main-class", "s.Start", "--module-path",
                        os.path.join(home, "lib", "ruby.jar"), "--add-modules", "ruby",
                        "--app-content", os.path.join(home, "lib"), "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        copies = [os.path.relpath(os.path.join(top, n), out) for top, _, files in os.walk(out) for n in files
                  if n == "ruby.jar"]
        self.assertEqual(copies, ["lib/ruby.jar"])
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["modulePath"], ["lib/ruby.jar"])
        got = start(out)
        self.assertEqual((got.returncode, got.stdout), (0, "ruby\n"), got.stderr)

    def test_a_multi_release_jar_is_read_as_the_runtime_loads_it(self):
        # Only the class for release 17 and later needs java.sql; the runtime loads that one.
        folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-multi-")
        call = "package mr; public class Main { public static void main(String[] a) { System.out.println(%s); } }"
        base = javac(folder, {"base/mr/Main.java": call % '"base"'}, "--release", "11")
        newer = javac(folder, {"newer/mr/Main.java": call % "java.sql.Types.class.getName()"}, "--release", "17")
        main = os.path.join(folder, "mr.jar")
        made = run([os.path.join(JDK, "bin", "jar"), "--create", "--file", main, "-C", base, ".",
                    "--release", "17", "-C", newer, "."])
        self.assertEqual(made.returncode, 0, made.stderr)
        out = os.path.join(folder, "app")
        result = bundle("--jar", main, "--main-class", "mr.Main", "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        got = start(out)
        self.assertEqual((got.returncode, got.stdout), (0, "java.sql.Types\n"), got.stderr)


class Layout(unittest.TestCase):
    def test_jars_that_share_no_folder_go_below_jars_at_short_places(self):
        # Two unrelated absolute folders: the test's, and one in /var/tmp.
        here = tempfile.mkdtemp(dir=WORK, prefix="bundle-layout-")
        there = tempfile.mkdtemp(dir="/var/tmp", prefix="bundle-layout-")
        self.addCleanup(shutil.rmtree, there, True)
        sources = {"lay/Main.java": "package lay; public class Main { public static void main(String[] a) { "
                                    "System.out.println(dep.D.n() + fx.F.n() + one.U.n() + two.U.n()); } }"}
        for name in ("dep.D", "fx.F", "one.U", "two.U"):
            package, cls = name.split(".")
            sources[f"{package}/{cls}.java"] = (f"package {package}; public class {cls} "
                                                f"{{ public static String n() {{ return \"{name} \"; }} }}")
        classes = javac(here, sources)

        def packaged(path, package, manifest=None):
            only = os.path.join(here, "only-" + package)
            shutil.copytree(os.path.join(classes, package), os.path.join(only, package))
            return jar(path, only, manifest)

        # app.jar names dep.jar by a relative URL: the two keep their places relative to each other.
        main = packaged(os.path.join(here, "app", "app.jar"), "lay", "Class-Path: ../lib/dep.jar\n")
        packaged(os.path.join(here, "lib", "dep.jar"), "dep")
        others = [packaged(os.path.join(there, *path), package)
                  for path, package in ((("fx", "lib", "fx.jar"), "fx"), (("one", "util.jar"), "one"),
                                        (("two", "util.jar"), "two"))]
        out = os.path.join(here, "out")
        args = ["--jar", main, "--main-class", "lay.Main", "--output", out]
        result = bundle(*args, *[a for other in others for a in ("--class-path", other)])
        self.assertEqual(result.returncode, 0, result.stderr)
        places = ["jars/lib/dep.jar", "jars/app/app.jar", "jars/fx.jar", "jars/util.jar", "jars/two/util.jar"]
        got = start(out)
        self.assertEqual((got.returncode, got.stdout), (0, "dep.D fx.F one.U two.U \n"), got.stderr)
        self.assertEqual(sorted(os.path.relpath(os.path.join(top, n), out) for top, _, names in
                                os.walk(os.path.join(out, "jars")) for n in names), sorted(places))


if __name__ == "__main__":
    import runner

    runner.main()
