"""Tests of script/bundle: from an application's jars to a runnable application
folder. The fixture is a small multi-jar program built here with javac."""

import atexit
import functools
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import zipfile

import common

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = os.path.join(ROOT, "script", "bundle")
JDK = os.environ.get("JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
LAUNCHER = os.environ.get("LAUNCHER")
REPORT_KEYS = ("config file: ", "jar: ", "mainClass: ", "vmArg ")
# Every folder the tests make, removed at the end.
WORK = tempfile.mkdtemp(prefix="bundle-test-")
atexit.register(shutil.rmtree, WORK, True)

SOURCES = {
    # Not public: java runs it all the same.
    "app/Main.java": """package app;
class Main {
  public static void main(String[] args) {
    System.out.println("args " + java.util.Arrays.toString(args));
    System.out.println(dep.Dep.describe() + " " + extra.Extra.name() + " " + abs.Abs.name());
    if (System.getProperty("show.where") != null) {
      System.out.println("abs from " + abs.Abs.class.getProtectionDomain().getCodeSource().getLocation().getPath());
    }
    if (args.length > 0 && args[0].startsWith("exit:")) System.exit(Integer.parseInt(args[0].substring(5)));
    if (args.length > 0 && args[0].equals("throw")) fail();
  }
  static void fail() {
    try {
      Integer.parseInt("x");
    } catch (NumberFormatException e) {
      throw new IllegalStateException("app failure", e);
    }
  }
}
""",
    # A program that runs until it is ended, as a desktop program does, unless told to exit.
    "app/Stay.java": """package app;
import java.io.*;
class Stay {
  public static void main(String[] args) throws Exception {
    Runtime.getRuntime().addShutdownHook(new Thread(() -> System.out.println("shutdown hook ran")));
    System.out.println("started " + dep.Dep.describe() + " " + extra.Extra.name() + " " + abs.Abs.name());
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    for (String line; (line = in.readLine()) != null; ) System.out.println("read " + line);
    if (args.length > 0 && args[0].startsWith("exit:")) System.exit(Integer.parseInt(args[0].substring(5)));
    Thread.sleep(Long.MAX_VALUE);
  }
}
""",
    # Public: the start class calls it directly rather than through a method handle.
    "app/Cli.java": "package app; public class Cli { public static void main(String[] a) { Main.main(a); } }",
    "dep/Dep.java": "package dep; public class Dep { public static String describe() { return \"dep \" + more.More.name(); } }",
    # Only this jar needs java.sql.
    "more/More.java": "package more; public class More { public static String name() { return java.sql.Timestamp.class.getSimpleName(); } }",
    "extra/Extra.java": "package extra; public class Extra { public static String name() { return \"extra\"; } }",
    "abs/Abs.java": "package abs; public class Abs { public static String name() { return \"abs\"; } }",
}
DEP_JAR = "lib/a dependency whose name is long enough that the manifest line folds.jar"


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def make_jar(path, classes, packages, class_path=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    command = [os.path.join(JDK, "bin", "jar"), "--create", "--file", path]
    if class_path:
        manifest = path + ".mf"
        with open(manifest, "w") as f:
            f.write(f"Class-Path: {class_path}\n")
        command += ["--manifest", manifest]
    for package in packages:
        command += ["-C", classes, package]
    result = run(command)
    assert result.returncode == 0, result.stderr


@functools.lru_cache(maxsize=None)
def fixture():
    """The program's jars: app.jar names a dependency by a relative URL that leaves its
    folder (which names one more), a jar by an absolute path, and a jar that does not
    exist; extra.jar is given with --class-path."""
    folder = tempfile.mkdtemp(dir=WORK, prefix="bundle-fixture-")
    src = os.path.join(folder, "src")
    for name, text in SOURCES.items():
        os.makedirs(os.path.join(src, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
    classes = os.path.join(folder, "classes")
    result = run([os.path.join(JDK, "bin", "javac"), "--release", "11", "-g", "-d", classes]
                 + [os.path.join(src, name) for name in SOURCES])
    assert result.returncode == 0, result.stderr
    jars = os.path.join(folder, "jars")
    make_jar(os.path.join(jars, "more", "more.jar"), classes, ["more"])
    make_jar(os.path.join(jars, DEP_JAR), classes, ["dep"], "../more/more.jar")
    make_jar(os.path.join(jars, "abs", "abs.jar"), classes, ["abs"])
    make_jar(os.path.join(jars, "extra", "extra.jar"), classes, ["extra"])
    app_class_path = " ".join(["../" + DEP_JAR.replace(" ", "%20"), os.path.join(jars, "abs", "abs.jar"),
                               "gone.jar"])
    make_jar(os.path.join(jars, "app", "app.jar"), classes, ["app"], app_class_path)
    return jars


def app_args(*extra, main="app.Main"):
    jars = fixture()
    return ["--jar", os.path.join(jars, "app", "app.jar"), "--main-class", main,
            "--class-path", os.path.join(jars, "extra", "extra.jar"), *extra]


def bundle(*args, cwd=None, launcher=None):
    return run([sys.executable, BUNDLE, "--launcher", launcher or LAUNCHER, *args], cwd=cwd)


def without_report(stdout):
    return "".join(line for line in stdout.splitlines(True) if not line.startswith(REPORT_KEYS))


def java_run(args, jdk=JDK, java=None, main="app.Main"):
    """What `java -cp app.jar:extra.jar app.Main args` gives, on the full JDK or a given java."""
    jars = fixture()
    class_path = os.pathsep.join([os.path.join(jars, "app", "app.jar"), os.path.join(jars, "extra", "extra.jar")])
    return run([java or os.path.join(jdk, "bin", "java"), "-cp", class_path, main, *args])


def java_feature(jdk):
    with open(os.path.join(jdk, "release")) as f:
        version = next(line for line in f if line.startswith("JAVA_VERSION=")).split("=")[1].strip().strip('"')
    return int(version.split(".")[0])


@functools.lru_cache(maxsize=None)
def built(*args, main="app.Main"):
    """An application folder, made once per set of arguments and shared by the tests
    that only read it."""
    out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-out-"), "my app")
    result = bundle(*app_args("--output", out, *args, main=main))
    assert result.returncode == 0, result.stderr
    return out, result


def write_vm_args(folder, vm_args):
    path = os.path.join(folder, "config.json")
    with open(path) as f:
        config = json.load(f)
    config["vmArgs"] = vm_args
    with open(path, "w") as f:
        json.dump(config, f)


def start(folder, args=(), name="launcher-linux", env=None, cwd=None):
    return run([os.path.join(folder, name), *args], cwd=cwd or tempfile.gettempdir(),
               env=dict(os.environ, **(env or {})))


def load_sources(folder, args=()):
    """Where each class of a run came from, and the VM's warnings, from its logs."""
    logs = tempfile.mkdtemp(dir=WORK, prefix="bundle-log-")
    classes, warnings = os.path.join(logs, "classes.log"), os.path.join(logs, "warnings.log")
    result = start(folder, args, env={"JAVA_TOOL_OPTIONS": f"-Xlog:class+load=info:file={classes} "
                                                           f"-Xlog:all=warning:file={warnings}"})
    assert result.returncode == 0, result.stderr
    sources = {}
    with open(classes) as f:
        for line in f:
            parts = line.split("] ", 1)[-1].split(" source: ")
            if len(parts) == 2:
                sources[parts[0].strip()] = parts[1].strip()
    with open(warnings) as f:
        return sources, f.read()


def shared(sources):
    return {name for name, source in sources.items() if source.startswith("shared objects file")}


def jdks():
    """The test JDK and one JDK of every other release installed beside it."""
    found = {java_feature(JDK): JDK}
    parent = os.path.dirname(os.path.realpath(JDK))
    for name in sorted(os.listdir(parent)):
        jdk = os.path.join(parent, name)
        if os.path.isfile(os.path.join(jdk, "bin", "jlink")) and os.path.isfile(os.path.join(jdk, "release")):
            found.setdefault(java_feature(jdk), jdk)
    print("training with", ", ".join(sorted(found.values())), file=sys.stderr)
    return sorted(found.values())


class Folder(unittest.TestCase):
    def test_jars_keep_their_places_and_bytes_and_the_runtime_has_their_modules(self):
        out, result = built()
        jars = fixture()
        # gone.jar: named, missing, skipped as java skips it, in one note.
        self.assertIn("jarwick: note: 1 jar that the manifests name is not there", result.stderr)
        # Characters a URL must escape become '_'.
        for place in ("app/app.jar", DEP_JAR, "more/more.jar", "abs/abs.jar", "extra/extra.jar"):
            with self.subTest(place=place):
                copy, original = os.path.join(out, place.replace(" ", "_")), os.path.join(jars, place)
                with open(copy, "rb") as a, open(original, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                self.assertEqual(os.stat(copy).st_mtime_ns, os.stat(original).st_mtime_ns)
        with open(os.path.join(out, "jre", "release")) as f:
            modules = next(line for line in f if line.startswith("MODULES=")).split('"')[1].split()
        self.assertIn("java.sql", modules)  # needed by more.jar alone, two manifests away
        for absent in ("jre/include", "jre/man"):
            self.assertFalse(os.path.exists(os.path.join(out, absent)), absent)
        self.assertTrue(os.path.isfile(os.path.join(out, "jre", "lib", "server", "classes.jsa")))
        # Nothing is left beside the folder.
        self.assertEqual(os.listdir(os.path.dirname(out)), ["my app"])

    def test_classes_come_from_the_folder_even_when_a_manifest_names_an_absolute_path(self):
        out, _ = built("--vm-option", "-Dshow.where=1")
        run_ = start(out)
        self.assertEqual(run_.returncode, 0, run_.stderr)
        self.assertIn(f"abs from {urllib.parse.quote(os.path.join(out, 'abs', 'abs.jar'))}\n", run_.stdout)

    def test_vm_options_and_name(self):
        out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-out-"), "app")
        result = bundle("--jar", os.environ["PROBE_JAR"], "--main-class", "probe/Main", "--output", out,
                        "--name", "probe", "--vm-option", "-Xshare:on", "--vm-option", "-Dprobe.show=x.y",
                        "--vm-option", "-Dx.y=a \"quoted\" value", "--add-modules", "java.logging")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["vmArgs"], ["-Djava.library.path=$APPDIR", "-Xshare:on", "-Dprobe.show=x.y", "-Dx.y=a \"quoted\" value"])
        with open(os.path.join(out, "jre", "release")) as f:
            self.assertIn("java.logging", f.read())
        # -Xshare:on makes the VM fail unless the runtime's archive is usable.
        run_ = start(out, ["one"], name="probe")
        self.assertEqual(run_.returncode, 0, run_.stderr)
        self.assertIn("args 1\narg 0: one\n", run_.stdout)
        self.assertIn("property x.y=a \"quoted\" value\n", run_.stdout)


class Arguments(unittest.TestCase):
    CASES = [
        (["a", "b c", "", "--help"], 0),
        (["exit:3"], 3),
        # The same exception, its cause and trace reach the handler as under java.
        (["throw"], 1),
    ]

    def test_the_program_gets_what_java_gives_it(self):
        for main in ("app.Main", "app.Cli"):
            out, _ = built(main=main)
            for args, status in self.CASES:
                with self.subTest(main=main, args=args):
                    # java on the full JDK: the runtime's classes keep their line numbers, so the
                    # JDK's frames of a trace read the same (Integer.java:668, not Unknown Source).
                    expected = java_run(args, main=main)
                    got = start(out, args)
                    self.assertEqual(expected.returncode, status, expected.stderr)
                    # Byte for byte, in a pipe: the launch report is off.
                    self.assertEqual((got.returncode, got.stdout, got.stderr),
                                     (status, expected.stdout, expected.stderr))

    def test_strip_java_debug_leaves_the_jdks_frames_without_line_numbers(self):
        out, _ = built("--strip-java-debug")
        got = start(out, ["throw"])
        self.assertEqual(got.returncode, 1, got.stderr)
        self.assertIn("\tat java.base/java.lang.Integer.parseInt(Unknown Source)\n", got.stderr)
        # The program's own classes are its own: not stripped.
        self.assertIn("\tat app.Main.fail(Main.java:14)\n", got.stderr)

    def test_program_path_argument_keeps_the_launchers_path_first(self):
        out, _ = built("--program-path-argument")
        got = start(out, ["a"])
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(f"args [{os.path.join(out, 'launcher-linux')}, a]\n", got.stdout)
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["mainClass"], "app/Main")


class Training(unittest.TestCase):
    """Per JDK: the trained folder loads the program's classes from its archive; moved
    or copied elsewhere it runs the same and keeps at least the runtime's own archive."""

    def test_trained_folder_moved_and_copied(self):
        for jdk in jdks():
            with self.subTest(jdk=jdk):
                self.check_training(jdk, java_feature(jdk))

    def check_training(self, jdk, feature):
        here = tempfile.mkdtemp(dir=WORK, prefix="bundle-train-")
        out = os.path.join(here, "trained")
        result = bundle(*app_args("--output", out, "--jdk", jdk, "--train", "--", "a", "b"), cwd=here)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "config.json")) as f:
            vm_args = json.load(f)["vmArgs"]
        self.assertTrue([a for a in self.archive_options(vm_args) if "$APPDIR/" in a], vm_args)
        program = ["app.Main", "dep.Dep", "more.More", "abs.Abs", "extra.Extra"]

        sources, _ = load_sources(out)
        for name in program:
            self.assertIn("shared objects file", sources[name], name)
        # Zipped modules only where the AOT cache holds the classes (JDK 24 and later);
        # each compressed resource starts with the magic number 0xCAFEFAFA, in the image's byte order.
        with open(os.path.join(out, "jre", "lib", "modules"), "rb") as f:
            self.assertEqual(b"\xfa\xfa\xfe\xca" in f.read(), feature >= 24, "compressed modules")

        expected = java_run(["x", "y z"], jdk)
        moved = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-moved-"), "elsewhere")
        os.rename(out, moved)
        copied = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-copied-"), "copy")
        # A copy that does not keep modification times.
        shutil.copytree(moved, copied, copy_function=shutil.copy)
        # The same folder untrained, as the bar.
        untrained = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-untrained-"), "untrained")
        shutil.copytree(moved, untrained, symlinks=True)
        write_vm_args(untrained, [a for a in vm_args if a not in self.archive_options(vm_args)])
        bar = shared(load_sources(untrained)[0])
        self.assertIn("java.lang.Object", bar)
        for folder in (moved, copied):
            got = start(folder, ["x", "y z"])
            self.assertEqual((got.returncode, without_report(got.stdout), got.stderr),
                             (0, expected.stdout, expected.stderr), folder)
            sources, warnings = load_sources(folder)
            # Nothing tried and dropped, and at least what the untrained folder shares.
            self.assertEqual(warnings, "", folder)
            self.assertLessEqual(bar, shared(sources), folder)
            if feature >= 24:
                self.assertIn("shared objects file", sources["app.Main"], folder)

    @staticmethod
    def archive_options(vm_args):
        return [a for a in vm_args if a.startswith(("-XX:AOTCache=", "-XX:SharedArchiveFile=", "-Xlog:"))]

    def test_no_archive_where_the_vm_would_not_use_or_write_it(self):
        older = next((j for j in jdks() if java_feature(j) < 24), None)
        # A jar whose manifest names a folder, as LibreOffice's libreoffice.jar names "../":
        # no VM writes an archive for a class path with a folder that holds files.
        names_folder = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-dirs-"), "lib", "names-folder.jar")
        make_jar(names_folder, fixture(), [], "../")
        cases = [("JDK 17 loads no archived class from a folder whose path has a space", older, "with space", [],
                  "jarwick: note: no training: JDK "),
                 ("a manifest names a folder", JDK, "trained", ["--class-path", names_folder],
                  "/lib/names-folder.jar names the folder ../, and JDK ")]
        for label, jdk, name, extra, said in cases:
            with self.subTest(label):
                if jdk is None:
                    self.skipTest("no JDK older than 24 here")
                here = tempfile.mkdtemp(dir=WORK, prefix="bundle-train-")
                out = os.path.join(here, name)
                result = bundle(*app_args("--output", out, "--jdk", jdk, *extra, "--train", "--", "a"), cwd=here)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(said, result.stderr)
                with open(os.path.join(out, "config.json")) as f:
                    self.assertEqual(self.archive_options(json.load(f)["vmArgs"]), [])
                self.assertEqual(start(out, ["a"]).returncode, 0)

    def test_a_failed_training_run_stops_the_bundle_with_its_output(self):
        failed = "jarwick: the training run failed with status 4 (its output is above)\n"
        cases = [
            ("app.Main", ["--", "exit:4"], "args [exit:4]\n", failed),
            # A status that is not among those named fails as well, even for a run
            # that would have been ended, with the output the run had.
            ("app.Stay", ["--train-seconds", "600", "--train-status", "3", "--", "exit:4"],
             "started dep Timestamp extra abs\nshutdown hook ran\n", failed),
            # Given a time to run, it ends by itself at once, as a program that hands off to
            # a running instance of itself does.
            ("app.Stay", ["--train-seconds", "600", "--", "exit:0"], "started dep Timestamp extra abs\n",
             "jarwick: the training run ended by itself after "),
        ]
        for main, args, output, message in cases:
            with self.subTest(args=args):
                here = tempfile.mkdtemp(dir=WORK, prefix="bundle-train-")
                out = os.path.join(here, "trained")
                result = bundle(*app_args("--output", out, "--train", *args, main=main), cwd=here)
                self.assertEqual(result.returncode, 1)
                self.assertIn(output, result.stdout)
                self.assertEqual(result.stderr.splitlines(True)[-1][:len(message)], message, result.stderr)
                self.assertEqual(os.listdir(here), [])


class TrainingRuns(unittest.TestCase):
    """On the test JDK: a run that the bundle ends as a user closing the program would, or
    that ends by itself with a status named as success, leaves an archive the folder
    uses; the run's output goes to a log, not to the terminal."""

    COUNT = re.compile(r"^training: (\d+) lines of the run's output \((\d+) on standard output, "
                       r"(\d+) on standard error\) in (.+)$", re.M)

    def cut_too_soon(self, result):
        """Whether the bundle ended the run before the program had read its input: it
        says so in its failure, or the run's log lacks the lines."""
        if result.returncode != 0:
            return "give a longer --train-seconds" in result.stderr
        count = self.COUNT.search(result.stdout)
        if not count:
            return False
        with open(os.path.join(count.group(4), "stdout.log")) as f:
            return "read two\n" not in f.read()

    def test_runs_that_count_as_success(self):
        given = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-input-"), "input.txt")
        with open(given, "w") as f:
            f.write("one\ntwo\n")
        # Ended after 12 s, on every JDK (from 24 the VM assembles the cache in a child
        # VM as it shuts down): its hooks and the archive's writing run. A cut that came
        # before the program had read its input (on busy cores) is made again with twice
        # the time: what is checked is the cut, not how soon the program is up.
        cases = [(["--jdk", jdk, "--train-seconds", "12", "--train-input", given],
                  "read one\nread two\nshutdown hook ran\n") for jdk in jdks()]
        # Ended by itself with a status named as success (a run given --train-seconds that ends
        # by itself long before is no success: see test_a_failed_training_run_stops_the_bundle_with_its_output).
        cases.append((["--train-status", "0,3", "--", "exit:3"],
                      "started dep Timestamp extra abs\nshutdown hook ran\n"))
        for args, output in cases:
            with self.subTest(args=args):
                for _ in range(3):
                    here = tempfile.mkdtemp(dir=WORK, prefix="bundle-run-")
                    out = os.path.join(here, "trained")
                    result = bundle(*app_args("--output", out, "--train", *args, main="app.Stay"), cwd=here)
                    if "--train-seconds" not in args or not self.cut_too_soon(result):
                        break
                    at = args.index("--train-seconds") + 1
                    args = [*args[:at], str(2 * int(args[at])), *args[at + 1:]]
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotIn("shutdown hook ran", result.stdout + result.stderr)
                count = self.COUNT.search(result.stdout)
                self.assertTrue(count, result.stdout)
                logs = count.group(4)
                self.addCleanup(shutil.rmtree, logs, True)
                with open(os.path.join(logs, "stdout.log")) as f:
                    logged = f.read()
                self.assertIn(output, logged)
                self.assertEqual(int(count.group(2)), len(logged.splitlines()))
                sources, _ = load_sources(out, ["exit:0"])
                for name in ("app.Stay", "dep.Dep", "more.More", "extra.Extra"):
                    self.assertIn("shared objects file", sources[name], name)


def pe_file(path, machine, dll):
    """The first bytes of a PE image: enough for the bundle's check."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    head = bytearray(0x80)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, 0x44, machine, 1, 0, 0, 0, 0xE0, 0x0102 | (0x2000 if dll else 0))
    with open(path, "wb") as f:
        f.write(bytes(head))


class BadInput(unittest.TestCase):
    def test_one_clear_line_and_no_folder(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-bad-")
        jars = fixture()
        out = os.path.join(work, "out")
        not_empty = os.path.join(work, "full")
        os.makedirs(not_empty)
        open(os.path.join(not_empty, "keep"), "w").close()
        no_jlink = os.path.join(work, "jdk")
        os.makedirs(os.path.join(no_jlink, "bin"))
        os.symlink(os.path.join(JDK, "bin", "javac"), os.path.join(no_jlink, "bin", "javac"))
        x86_launcher = os.path.join(work, "x86", "launcher-windows.exe")
        pe_file(x86_launcher, 0x14C, False)
        x64_launcher = os.path.join(work, "x64", "launcher-windows.exe")
        pe_file(x64_launcher, 0x8664, False)
        runtimes = {}
        for name, machine, dll in (("x64", 0x8664, True), ("exe", 0x14C, False), ("good", 0x14C, True),
                                   ("arm64", 0xAA64, True)):
            runtimes[name] = os.path.join(work, "runtime-" + name)
            pe_file(os.path.join(runtimes[name], "bin", "client" if name != "x64" else "server", "jvm.dll"),
                    machine, dll)
        runtimes["none"] = os.path.join(work, "runtime-none")
        os.makedirs(os.path.join(runtimes["none"], "bin", "server"))
        windows = ["--target", "windows-x86", "--launcher", x86_launcher, "--runtime"]
        windows64 = ["--target", "windows-x64", "--launcher", x64_launcher, "--runtime"]
        missing = os.path.join(work, "missing.jar")
        # An empty folder given through a link: the folder is renamed into its place at the end.
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        link = os.path.join(work, "link")
        os.symlink(empty, link)
        pipe = os.path.join(work, "pipe")
        os.mkfifo(pipe)
        cases = [
            (app_args("--output", link), f"the output folder {link} is a link; give the folder itself"),
            (app_args("--app-content", pipe), f"--app-content {pipe}: {pipe} is a named pipe (FIFO); a folder ships "
                                              "files, folders and links only"),
            (app_args("--class-path", missing), f"no jar at {missing}"),
            (["--jar", missing, "--main-class", "a.B"], f"no jar at {missing}"),
            (app_args()[:2] + ["--main-class", "app.Missing"],
             "the main class app.Missing (app/Missing.class) is in none of the jars: "),
            (app_args("--jdk", no_jlink), f"the JDK at {no_jlink} has no jlink (bin/jlink)"),
            (app_args("--output", not_empty), f"the output folder {not_empty} exists and is not empty"),
            (app_args("--", "a"), "arguments after -- are the training run's: they need --train"),
            (app_args(*windows, runtimes["none"]),
             f"the runtime {runtimes['none']} is not a Windows Java runtime for 32-bit x86: it has neither "
             "bin/server/jvm.dll nor bin/client/jvm.dll"),
            # A runtime or a launcher of the other bitness: the line names the target it is for.
            (app_args(*windows, runtimes["x64"]),
             f"the runtime {runtimes['x64']} is not a Windows Java runtime for 32-bit x86: "
             f"{runtimes['x64']}/bin/server/jvm.dll is built for x86-64; bundle it with --target windows-x64"),
            (app_args(*windows64, runtimes["good"]),
             f"the runtime {runtimes['good']} is not a Windows Java runtime for x86-64: "
             f"{runtimes['good']}/bin/client/jvm.dll is built for 32-bit x86; bundle it with --target windows-x86"),
            (app_args(*windows64, runtimes["arm64"]),
             f"the runtime {runtimes['arm64']} is not a Windows Java runtime for x86-64: "
             f"{runtimes['arm64']}/bin/client/jvm.dll is built for ARM64\n"),
            (app_args("--target", "windows-x86", "--launcher", x64_launcher, "--runtime", runtimes["good"]),
             f"the launcher {x64_launcher} is built for x86-64, not for 32-bit x86; it is one for --target "
             "windows-x64"),
            (app_args("--target", "windows-x64", "--launcher", x86_launcher, "--runtime", runtimes["x64"]),
             f"the launcher {x86_launcher} is built for 32-bit x86, not for x86-64; it is one for --target "
             "windows-x86"),
            (app_args(*windows, runtimes["exe"]),
             f"the runtime {runtimes['exe']} is not a Windows Java runtime for 32-bit x86: "
             f"{runtimes['exe']}/bin/client/jvm.dll is not a Windows DLL"),
            (app_args(*windows, runtimes["good"], "--train"),
             "--train runs the application on this machine, which cannot run a Windows runtime"),
            (app_args("--target", "windows-x86"), "--target windows-x86 needs --runtime"),
            (app_args("--target", "windows-x64"), "--target windows-x64 needs --runtime, the x86-64 Windows"),
            (app_args("--target", "windows-arm64"), "unknown --target windows-arm64: linux-x64, "),
            (["--main-class", "a.B"], "--jar and --output are required"),
            (app_args("--train-seconds", "5"), "--train-seconds is about the training run: it needs --train"),
            (app_args("--train", "--train-seconds", "0"), "--train-seconds 0: give a number of seconds greater than 0"),
            (app_args("--train", "--train-status", "0,x"), "--train-status 0,x: give exit statuses separated by commas"),
            (app_args("--train", "--train-input", missing), f"no file at {missing} (--train-input)"),
            (app_args("--train", "--train-seconds", "5", "--vm-option", "-Xrs"),
             "--train-seconds ends the run with SIGTERM, which the VM leaves alone with --vm-option -Xrs"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                if "--output" not in args:
                    args = ["--output", out] + args
                result = bundle(*args)
                # A message that ends the line is the whole line.
                common.refused(self, result, message.rstrip("\n"),
                               match="whole" if message.endswith("\n") else "start")
                self.assertEqual(sorted(os.listdir(work)), sorted(["jdk", "full", "x86", "x64", "empty", "link", "pipe"]
                                                                  + ["runtime-" + r for r in runtimes]))
                self.assertEqual(os.listdir(empty), [])
                self.assertEqual(os.listdir(not_empty), ["keep"])

    def test_a_good_x86_runtime_makes_a_folder(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-x86-")
        launcher = os.path.join(work, "launcher.exe")
        pe_file(launcher, 0x14C, False)
        runtime = os.path.join(work, "runtime")
        pe_file(os.path.join(runtime, "bin", "server", "jvm.dll"), 0x14C, True)
        out = os.path.join(work, "out")
        result = bundle(*app_args("--output", out, "--target", "windows-x86", "--runtime", runtime,
                                  "--name", "demo"), launcher=launcher)
        self.assertEqual(result.returncode, 0, result.stderr)
        for part in ("demo.exe", "jre/bin/server/jvm.dll", "app/app.jar", "extra/extra.jar"):
            self.assertTrue(os.path.isfile(os.path.join(out, part)), part)


def windows_target(launcher):
    """The target of a built Windows launcher, from its PE machine."""
    with open(launcher, "rb") as f:
        head = f.read(4096)
    machine = struct.unpack_from("<H", head, struct.unpack_from("<I", head, 0x3C)[0] + 4)[0]
    return {0x14C: "windows-x86", 0x8664: "windows-x64"}[machine]


class WindowsTarget(unittest.TestCase):
    """The folder for launcher-windows, started against the recording stand-in VM (the
    runtime matches the launcher given): by the 32-bit launcher in the emulated i386
    machine where GUEST_RUN names its job runner, else by the x86-64 one under wine64 (WINE).
    In the same boot of the guest, the folder's MSI is installed, started and removed
    (under wine64 package_test.py does that in a prefix of its own)."""

    # The guest's steps after the folder's run; each leaves its status or findings in /share.
    GUEST_MSI_STEPS = r"""
echo "folder $?" > /share/steps.txt
cp /share/demo-1.0.0.msi /tmp/demo.msi
wine msiexec /i 'Z:\tmp\demo.msi' /qn; echo "install $?" >> /share/steps.txt
(cd "/root/.wine/drive_c/Program Files/demo" && find . -type f | sort) > /share/installed.txt
find /root/.wine/drive_c -name demo.lnk > /share/shortcuts.txt
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s > /share/entries.txt
STANDIN_LOG='Z:\share\installed-vm.log' wine 'C:\Program Files\demo\demo.exe'; echo "start $?" >> /share/steps.txt
wine msiexec /x 'Z:\tmp\demo.msi' /qn; echo "uninstall $?" >> /share/steps.txt
ls -A "/root/.wine/drive_c/Program Files" > /share/program-files-after.txt
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s > /share/entries-after.txt
(cd /root/.wine/drive_c/windows/Installer && find . | sort) > /share/installer-after.txt
find /root/.wine/drive_c -name demo.lnk > /share/shortcuts-after.txt
exit 0
"""

    def start(self, launcher, *options, arguments=(), guest_steps=""):
        """Bundles with `launcher`, starts the folder with `arguments` (in the guest, then runs
        `guest_steps` in the same boot), checks the stand-in's record of the calls, and gives
        the folder as Windows names it, the record, the work folder and the run's output."""
        standin, guest_run = os.environ["STANDIN"], os.environ.get("GUEST_RUN")
        work = tempfile.mkdtemp(dir=WORK, prefix="bundle-wine-")
        runtime = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-runtime-"), "runtime")
        os.makedirs(os.path.join(runtime, "bin", "server"))
        shutil.copy(os.path.join(standin, "plain", "jvm.dll"), os.path.join(runtime, "bin", "server"))
        out = os.path.join(work, "app")
        result = bundle(*app_args("--output", out, "--target", windows_target(launcher), "--runtime", runtime,
                                  "--name", "demo", "--vm-option", "-Dlog=$APPDIR\\log.txt", *options),
                        launcher=launcher)
        self.assertEqual(result.returncode, 0, result.stderr)
        if guest_run:
            # The guest sees `work` as /share, Wine's Z: drive as its root. Wine maps a
            # program from the 9p share wrongly, so the folder runs from the guest's own /tmp.
            folder = "Z:\\tmp\\app"
            with open(os.path.join(work, "steps.sh"), "w") as f:
                f.write("cp -r /share/app /tmp/app && STANDIN_LOG='Z:\\share\\vm.log' wine /tmp/app/demo.exe\n"
                        + guest_steps)
            command = [guest_run, work, "sh", "/share/steps.sh"]
            env = os.environ
        else:
            folder = "Z:" + out.replace("/", "\\")
            command = [os.environ["WINE"], os.path.join(out, "demo.exe"), *arguments]
            env = dict(os.environ, STANDIN_LOG="Z:" + os.path.join(work, "vm.log").replace("/", "\\"))
        started = subprocess.run(command, cwd=work, env=env, capture_output=True, stdin=subprocess.DEVNULL,
                                 timeout=1800)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        calls = self.check_log(os.path.join(work, "vm.log"), folder)
        return folder, calls, work, started.stdout + started.stderr

    def check_log(self, log, folder):
        """The stand-in VM's record of a start of the folder at `folder`."""
        with open(log, encoding="utf-8", errors="replace") as f:
            calls = f.read().splitlines()
        # Every jar, each after those its manifest names, joined as Windows joins paths.
        class_path = next(c for c in calls if c.startswith("option 0: -Djava.class.path="))
        self.assertTrue(class_path.endswith(f";{folder}/app/app.jar;{folder}/extra/extra.jar"), class_path)
        self.assertIn(f"option 1: -Djava.library.path={folder}", calls)
        self.assertIn(f"option 2: -Dlog={folder}\\log.txt", calls)
        self.assertTrue(any(c.startswith("option 3: -Dsun.java.command=app.Main") for c in calls), calls)
        # The stand-in has no java launcher helper: the launcher falls back to the class's static main.
        self.assertIn("FindClass sun/launcher/LauncherHelper", calls)
        self.assertIn("FindClass app/Main", calls)
        self.assertEqual(calls[-1], "DestroyJavaVM options-intact=yes")
        return calls

    def test_the_launcher_starts_the_main_class_with_the_jars(self):
        # In the guest the same boot installs, starts and removes the folder's MSI.
        guest = bool(os.environ.get("GUEST_RUN"))
        package = ["--package", "msi", "--vendor", "Tests Ltd", "--desktop"] if guest else []
        _, _, work, output = self.start(os.environ["WINDOWS_LAUNCHER"], *package,
                                        guest_steps=self.GUEST_MSI_STEPS if guest else "")
        if guest:
            self.check_guest_msi(work, output)

    def check_guest_msi(self, work, output):
        def read(name):
            with open(os.path.join(work, name), encoding="utf-8", errors="replace") as f:
                return f.read()

        self.assertEqual(read("steps.txt").split("\n"), ["folder 0", "install 0", "start 0", "uninstall 0", ""],
                         output)
        folder = os.path.join(work, "app")
        self.assertEqual(sorted(read("installed.txt").splitlines()),
                         sorted("./" + os.path.relpath(os.path.join(path, name), folder)
                                for path, _, names in os.walk(folder) for name in names))
        self.assertEqual(len(read("shortcuts.txt").splitlines()), 1, read("shortcuts.txt"))
        self.assertEqual(read("shortcuts-after.txt"), "")
        entries = read("entries.txt")
        for line in ("DisplayName", "demo"), ("DisplayVersion", "1.0.0"), ("Publisher", "Tests Ltd"):
            self.assertRegex(entries, rf"{line[0]}\s+REG_SZ\s+{line[1]}\r?\n")
        self.check_log(os.path.join(work, "installed-vm.log"), "C:\\Program Files\\demo")
        self.assertNotIn("demo", read("program-files-after.txt").split("\n"))
        self.assertNotIn("DisplayName", read("entries-after.txt"))
        self.assertEqual(read("installer-after.txt").split(), ["."])

    # The guest's end-to-end run starts the 32-bit console launcher itself.
    if not os.environ.get("GUEST_RUN"):
        def test_the_console_launcher_hands_main_its_arguments(self):
            folder, calls, work, _ = self.start(os.environ["WINDOWS_CONSOLE_LAUNCHER"], "--console", "--argument",
                                                "-f", "--argument", "$APPDIR\\data",
                                                arguments=["a b", "\u4e2d", "$APPDIR"])
            # What java gives main: the fixed arguments ($APPDIR the folder), then the user's as typed,
            # without the program path.
            self.assertEqual([c for c in calls if c.startswith("arg ")],
                             ["arg 0: -f", f"arg 1: {folder}\\data", "arg 2: a b", "arg 3: \u4e2d", "arg 4: $APPDIR"])
            self.assertIn(f"option 3: -Dsun.java.command=app.Main -f {folder}\\data a b \u4e2d $APPDIR", calls)
            # Moved, the folder's $APPDIR is where it is now.
            moved = os.path.join(work, "moved")
            os.rename(os.path.join(work, "app"), moved)
            log = os.path.join(work, "moved-vm.log")
            started = subprocess.run([os.environ["WINE"], os.path.join(moved, "demo.exe")], cwd=work,
                                     env=dict(os.environ, STANDIN_LOG="Z:" + log.replace("/", "\\")),
                                     capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
            self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
            with open(log, encoding="utf-8", errors="replace") as f:
                args = [c for c in f.read().splitlines() if c.startswith("arg ")]
            self.assertEqual(args, ["arg 0: -f", "arg 1: Z:" + moved.replace("/", "\\") + "\\data"])


class WindowsConsole(unittest.TestCase):
    def test_the_target_ships_the_launchers_of_its_build(self):
        # The preset's build, WINDOWS_TARGET's (windows-x86 by default): built where
        # missing; in the preset's own tests they are there.
        target = os.environ.get("WINDOWS_TARGET", "windows-x86")
        runtime = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-runtime-"), "runtime")
        os.makedirs(os.path.join(runtime, "bin", "server"))
        shutil.copy(os.path.join(os.environ["STANDIN"], "plain", "jvm.dll"), os.path.join(runtime, "bin", "server"))
        for name, options in (("launcher-windows-console.exe", ["--console"]), ("launcher-windows.exe", [])):
            with self.subTest(name=name):
                out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bundle-console-"), "app")
                result = run([sys.executable, BUNDLE, *app_args("--output", out, "--target", target,
                                                                 "--runtime", runtime, *options)])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([n for n in os.listdir(out) if n.endswith(".exe")], [name])
                with open(os.path.join(ROOT, "build", target, name), "rb") as f, \
                        open(os.path.join(out, name), "rb") as g:
                    self.assertTrue(f.read() == g.read(), f"not the build's {name}")


if __name__ == "__main__":
    import runner

    runner.main()
