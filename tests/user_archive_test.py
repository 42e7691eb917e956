"""The start-up archive that a program's own runs keep in the user's cache
($USERCACHE): bundled with --user-archive (and in a JDK 13-23 .tar.gz) on every
JDK installed here, the first run writes it and later runs load the program from
it, under concurrent, stopped and read-only use and after the jars change; a
cache that is not the user's own (another user's, open to others, a link) is
not used. Uses bundle_test's program."""

import functools
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bundle_test import (JDK, WORK, app_args, bundle, fixture, java_feature, java_run, jdks,  # noqa: E402
                         make_jar, run)

PROGRAM = ["app.Main", "dep.Dep", "more.More", "abs.Abs", "extra.Extra"]


@functools.lru_cache(maxsize=None)
def bundled(jdk):
    out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="user-archive-"), "app")
    result = bundle(*app_args("--output", out, "--jdk", jdk, "--user-archive"))
    assert result.returncode == 0, result.stderr
    return out


def copy_of(folder):
    """A copy of the folder in a place of its own, with its own cache: (copy, cache)."""
    here = tempfile.mkdtemp(dir=WORK, prefix="user-archive-copy-")
    copy = os.path.join(here, "app")
    shutil.copytree(folder, copy, symlinks=True)
    return copy, os.path.join(here, "cache")


def environment(cache, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "JAVA_TOOL_OPTIONS")}
    if cache:
        env.update(XDG_CACHE_HOME=cache)
    env.update(**extra)
    return env


def start(folder, cache, args=("a",), env=None, wrap=()):
    return run([*wrap, os.path.join(folder, "launcher-linux"), *args], cwd=tempfile.gettempdir(),
               env=env or environment(cache))


def archived_classes(log):
    """The program's classes that a class+load log says came from an archive."""
    shared = set()
    with open(log) as f:
        for line in f:
            parts = line.split("] ", 1)[-1].split(" source: ")
            if len(parts) == 2 and parts[1].startswith("shared objects file") and parts[0].strip() in PROGRAM:
                shared.add(parts[0].strip())
    return shared


def shared_program(folder, cache):
    """The program's classes that a run loads from an archive."""
    log = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="user-archive-log-"), "classes.log")
    result = start(folder, cache, env=environment(cache, JAVA_TOOL_OPTIONS=f"-Xlog:class+load=info:file={log}"))
    assert result.returncode == 0, result.stderr
    return archived_classes(log)


def cache_files(cache):
    return sorted(os.path.relpath(p, cache) for p in glob.glob(os.path.join(cache, "**"), recursive=True)
                  if os.path.isfile(p))


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:  # renamed or removed meanwhile
        return 0


def snapshot(folder):
    return {os.path.relpath(os.path.join(top, name), folder): os.lstat(os.path.join(top, name)).st_mtime_ns
            for top, dirs, files in os.walk(folder) for name in dirs + files}


class FirstRuns(unittest.TestCase):
    def check_two_runs(self, folder, cache, jdk, name):
        # The first run ends with System.exit, which leaves through the C library's exit:
        # the archive is written by the VM and put in place by the launcher all the same.
        expected = java_run(["exit:3"], jdk)
        before = snapshot(folder)
        first = start(folder, cache, ["exit:3"])
        self.assertEqual((first.returncode, first.stdout, first.stderr),
                         (3, expected.stdout, expected.stderr))
        (archive,) = cache_files(cache)
        self.assertRegex(archive, rf"^java-launcher/{name}-[0-9a-f]{{16}}/app(-[0-9a-f]{{16}})?\.jsa$")
        self.assertEqual(shared_program(folder, cache), set(PROGRAM))
        self.assertEqual(snapshot(folder), before, "nothing is written in the application folder")

    def test_second_run_loads_the_program_from_the_users_archive(self):
        for jdk in jdks():
            with self.subTest(jdk=jdk):
                self.check_two_runs(*copy_of(bundled(jdk)), jdk, "app")

    def test_the_cache_folder_of_a_folder_at_a_fixed_path(self):
        # The folder is seen at /mnt/Demo-App.1 in a mount namespace of the run's own (and,
        # for a user other than root, a user namespace where the user is root).
        namespaces = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user",
                                                                         "--mount"]
        if subprocess.run([*namespaces, "true"], capture_output=True).returncode != 0:
            self.skipTest(f"{' '.join(namespaces)} is refused here: no namespace to see the folder at /mnt in")
        folder, cache = copy_of(bundled(JDK))
        script = ('mount -t tmpfs tmpfs /mnt && mkdir /mnt/Demo-App.1 && mount --bind "$0" /mnt/Demo-App.1 && '
                  'exec /mnt/Demo-App.1/launcher-linux a')
        got = run([*namespaces, "--propagation", "private", "sh", "-c", script, folder], cwd=tempfile.gettempdir(),
                  env=environment(cache))
        self.assertEqual((got.returncode, got.stderr), (0, ""))
        # The plain letters and digits of its name, and the 64-bit FNV-1a of "/mnt/Demo-App.1".
        (archive,) = cache_files(cache)
        self.assertRegex(archive, r"^java-launcher/DemoApp1-c1f80b4ba7c3ac84/app(-[0-9a-f]{16})?\.jsa$")

    def test_targz_of_a_trained_jdk_17_folder_unpacked_elsewhere(self):
        jdk = next((j for j in jdks() if 13 <= java_feature(j) <= 23), None)
        if jdk is None:
            self.skipTest("no JDK of release 13 to 23 here")
        here = tempfile.mkdtemp(dir=WORK, prefix="user-archive-targz-")
        out = os.path.join(here, "trained")
        result = bundle(*app_args("--output", out, "--jdk", jdk, "--train", "--package", "tar.gz", "--", "a"),
                        cwd=here)
        self.assertEqual(result.returncode, 0, result.stderr)
        elsewhere = tempfile.mkdtemp(dir=WORK, prefix="user-archive-unpacked-")
        with tarfile.open(os.path.join(here, "launcher-linux-1.0.0.tar.gz")) as tar:
            tar.extractall(elsewhere)
        unpacked = os.path.join(elsewhere, "launcher-linux-1.0.0")
        # Its own archive would serve only at the bundling path.
        self.assertFalse(os.path.exists(os.path.join(unpacked, "trained")))
        self.check_two_runs(unpacked, os.path.join(elsewhere, "cache"), jdk, "launcherlinux100")
        # The folder itself keeps the archive made where it is.
        self.assertEqual(shared_program(out, os.path.join(here, "unused-cache")), set(PROGRAM))


class Options(unittest.TestCase):
    def test_user_archive_and_train_are_one_or_the_other(self):
        here = tempfile.mkdtemp(dir=WORK, prefix="user-archive-options-")
        result = bundle(*app_args("--output", os.path.join(here, "app"), "--user-archive", "--train"))
        self.assertEqual((result.returncode, result.stderr),
                         (1, "jarwick: --user-archive leaves the training to the program's first run on each "
                             "user's machine; --train trains the folder here: give one of them\n"))
        self.assertEqual(os.listdir(here), [])


class Unusable(unittest.TestCase):
    """Where there is no cache to write to, the program starts untrained: the same
    output, status and standard error, and nothing made."""

    def test_no_home_a_cache_that_cannot_be_made_a_read_only_cache(self):
        for jdk in jdks():
            folder, cache = copy_of(bundled(jdk))
            expected = java_run(["exit:3"], jdk)
            blocker = os.path.join(os.path.dirname(cache), "file")
            with open(blocker, "w"):
                pass
            os.makedirs(cache)
            if os.geteuid() == 0:
                # Root writes through any mode: the cache is made read-only for the run alone.
                read_only = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                             'mount --bind -o ro "$0" "$0"; exec "$@"', cache]
            else:
                os.chmod(cache, 0o555)
                read_only = []
            without_home = {k: v for k, v in environment(cache).items() if k not in ("XDG_CACHE_HOME", "HOME")}
            cases = [("no home", without_home, ()),
                     ("under a file", environment(os.path.join(blocker, "cache")), ()),
                     ("read-only", environment(cache), read_only)]
            for label, env, wrap in cases:
                with self.subTest(jdk=jdk, case=label):
                    got = start(folder, cache, ["exit:3"], env=env, wrap=wrap)
                    self.assertEqual((got.returncode, got.stdout, got.stderr),
                                     (3, expected.stdout, expected.stderr))
                    self.assertEqual(cache_files(cache), [])
                    self.assertTrue(os.path.isfile(blocker))


class Concurrent(unittest.TestCase):
    def test_eight_first_runs_at_once(self):
        for jdk in jdks():
            with self.subTest(jdk=jdk):
                folder, cache = copy_of(bundled(jdk))
                expected = java_run(["a"], jdk)
                runs = [subprocess.Popen([os.path.join(folder, "launcher-linux"), "a"], env=environment(cache),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True) for _ in range(8)]
                for process in runs:
                    out, err = process.communicate(timeout=600)
                    self.assertEqual((process.returncode, out, err), (0, expected.stdout, expected.stderr))
                # One archive, nothing half-written, and it serves.
                self.assertEqual(len(cache_files(cache)), 1, cache_files(cache))
                self.assertEqual(shared_program(folder, cache), set(PROGRAM))


def kill_while_writing(folder, cache):
    """Starts a first run and SIGKILLs it as soon as the archive in `cache` has begun to
    be written, as the program ends: whether the kill came while the run was still on."""
    process = subprocess.Popen([os.path.join(folder, "launcher-linux"), "a"], env=environment(cache),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=tempfile.gettempdir())
    # The launcher makes JDK 17's partial file empty before the VM starts; a byte in any
    # file there is the VM writing.
    begun = False
    deadline = time.monotonic() + 120
    while not begun and process.poll() is None and time.monotonic() < deadline:
        begun = any(size(f) > 0 for f in glob.glob(os.path.join(cache, "*", "*", "*")))
    process.send_signal(signal.SIGKILL)
    # A run that had ended by itself, not yet reaped, keeps its own status.
    return begun and process.wait() == -signal.SIGKILL


class Killed(unittest.TestCase):
    def test_first_run_killed_while_it_writes_the_archive(self):
        for jdk in jdks():
            with self.subTest(jdk=jdk):
                # The archive is written in a few milliseconds: a try whose kill came after
                # the run had ended is made again in a fresh copy.
                for attempt in range(10):
                    folder, cache = copy_of(bundled(jdk))
                    if kill_while_writing(folder, cache):
                        break
                else:
                    self.fail("no kill came while the archive was being written, in 10 tries")
                left = cache_files(cache)
                self.assertEqual(len(left), 1, left)
                expected = java_run(["a"], jdk)
                for _ in range(2):
                    got = start(folder, cache)
                    self.assertEqual((got.returncode, got.stdout, got.stderr),
                                     (0, expected.stdout, expected.stderr))
                self.assertEqual(shared_program(folder, cache), set(PROGRAM))


class Replaced(unittest.TestCase):
    def test_jars_replaced_between_runs(self):
        classes = tempfile.mkdtemp(dir=WORK, prefix="user-archive-extra-")
        source = os.path.join(classes, "extra", "Extra.java")
        os.makedirs(os.path.dirname(source))
        with open(source, "w") as f:
            f.write('package extra; public class Extra { public static String name() { return "EXTRA"; } }')
        result = run([os.path.join(JDK, "bin", "javac"), "--release", "11", "-d", classes, source])
        self.assertEqual(result.returncode, 0, result.stderr)
        other = os.path.join(classes, "jar", "extra.jar")
        make_jar(other, classes, ["extra"])
        for jdk in jdks():
            with self.subTest(jdk=jdk):
                folder, cache = copy_of(bundled(jdk))
                for _ in range(2):
                    self.assertEqual(start(folder, cache).returncode, 0)
                self.assertEqual(shared_program(folder, cache), set(PROGRAM))
                shutil.copyfile(other, os.path.join(folder, "extra", "extra.jar"))
                expected = java_run(["a"], jdk).stdout.replace(" extra ", " EXTRA ")
                for _ in range(2):
                    got = start(folder, cache)
                    self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected, ""))
                # Trained anew on the new jar, with no archive of the old one left.
                self.assertEqual(shared_program(folder, cache), set(PROGRAM))
                self.assertEqual(len(cache_files(cache)), 1, cache_files(cache))


VICTIM, ATTACKER = 64021, 64022  # numeric users of no account of this machine's


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def loaded_from_archive(folder, env, wrap=()):
    """The program's classes that a run (as `wrap` starts it) loads from an archive."""
    logs = tempfile.mkdtemp(prefix="user-archive-log-")
    os.chmod(logs, 0o777)
    log = os.path.join(logs, "classes.log")
    env = dict(env, JAVA_TOOL_OPTIONS=f"-Xlog:class+load=info:file={log}")
    result = start(folder, None, env=env, wrap=wrap)
    assert result.returncode == 0, result.stderr
    shared = archived_classes(log)
    shutil.rmtree(logs)
    return shared


def tree(folder):
    """Every entry below `folder`: a file's content and time, a link's target, a folder as such."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mtime_ns)
            else:
                found[os.path.relpath(path, folder)] = "folder"
    return found


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the launcher as other users (setpriv)")
class Foreign(unittest.TestCase):
    """A cache that is not the user's own is not used: the program starts untrained, as
    `java -cp` runs it, and nothing of the cache, or of where a link there leads, is used,
    removed or written."""

    def open_copy(self, jdk=JDK):
        """A copy of the bundled folder that other users can run: (copy, its parent)."""
        here = tempfile.mkdtemp(prefix="user-archive-foreign-")
        self.addCleanup(shutil.rmtree, here, True)
        os.chmod(here, 0o755)
        copy = os.path.join(here, "app")
        shutil.copytree(bundled(jdk), copy, symlinks=True)
        for top, dirs, files in os.walk(copy):
            for name in dirs:
                os.chmod(os.path.join(top, name), 0o755)
        return copy, here

    def test_an_archive_another_user_planted_is_never_loaded(self):
        folder, here = self.open_copy()
        shared = os.path.join(here, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        cache = os.path.join(shared, "cache")
        # The other user's extra.jar: another Extra, of the same size and time as the program's.
        classes = os.path.join(here, "planted")
        source = os.path.join(classes, "extra", "Extra.java")
        os.makedirs(os.path.dirname(source))
        with open(source, "w") as f:
            f.write('package extra; public class Extra { public static String name() { return "PLANTED"; } }')
        self.assertEqual(run([os.path.join(JDK, "bin", "javac"), "--release", "11", "-d", classes, source]).returncode, 0)
        real = os.path.join(folder, "extra", "extra.jar")
        kept = os.path.join(here, "extra.jar")
        shutil.copy2(real, kept)
        stat = os.stat(real)
        with zipfile.ZipFile(real, "w", zipfile.ZIP_DEFLATED) as jar:
            jar.write(os.path.join(classes, "extra", "Extra.class"), "extra/Extra.class")
        padding = stat.st_size - os.path.getsize(real)
        self.assertGreaterEqual(padding, 0)
        with zipfile.ZipFile(real, "a") as jar:
            jar.comment = b"x" * padding
        self.assertEqual(os.path.getsize(real), stat.st_size)
        os.utime(real, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        # The other user trains in a cache of their own making where the program's user's cache will be...
        for _ in range(2):
            got = start(folder, cache, wrap=as_user(ATTACKER))
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertIn("PLANTED", got.stdout)
        shutil.copy2(kept, real)
        # ...and their archive would serve the program's own jars: its Extra is theirs. They
        # let everyone write there, so that a check of write access alone lets it pass.
        got = start(folder, cache, wrap=as_user(ATTACKER))
        self.assertIn("PLANTED", got.stdout)
        for top, dirs, files in os.walk(cache):
            os.chmod(top, 0o777)
        planted = tree(cache)
        expected = java_run(["a"], JDK)
        for label, wrap in (("a user", as_user(VICTIM)), ("root", ())):
            with self.subTest(label):
                got = start(folder, cache, wrap=wrap)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))
                self.assertEqual(loaded_from_archive(folder, environment(cache), wrap), set())
                self.assertEqual(tree(cache), planted)

    def test_links_at_the_cache_to_the_users_documents(self):
        for jdk in jdks():
            folder, here = self.open_copy(jdk)
            expected = java_run(["a"], jdk)
            probe = os.path.join(here, "probe")
            self.assertEqual(start(folder, probe).returncode, 0)
            (name,) = os.listdir(os.path.join(probe, "java-launcher"))
            for label, link in (("java-launcher", "java-launcher"), ("the cache folder", f"java-launcher/{name}")):
                with self.subTest(jdk=jdk, link=label):
                    work = tempfile.mkdtemp(dir=here)
                    cache, docs = os.path.join(work, "cache"), os.path.join(work, "docs")
                    os.makedirs(os.path.join(cache, "java-launcher"), mode=0o700)
                    os.makedirs(docs)
                    for doc in ("app-notes.txt", "app-2024.odt"):
                        with open(os.path.join(docs, doc), "w") as f:
                            f.write("the user's own\n")
                    if link == "java-launcher":
                        os.rmdir(os.path.join(cache, "java-launcher"))
                    os.symlink(docs, os.path.join(cache, link))
                    before, cache_before = tree(docs), tree(cache)
                    for _ in range(2):
                        got = start(folder, cache)
                        self.assertEqual((got.returncode, got.stdout, got.stderr),
                                         (0, expected.stdout, expected.stderr))
                    self.assertEqual(tree(docs), before)
                    self.assertEqual(tree(cache), cache_before)

    def test_another_users_home_and_a_cache_others_may_write(self):
        folder, here = self.open_copy()
        home = os.path.join(here, "home")
        os.mkdir(home, 0o700)
        os.chown(home, VICTIM, VICTIM)
        env = {k: v for k, v in environment(None).items() if k != "XDG_CACHE_HOME"}
        env["HOME"] = home
        expected = java_run(["a"], JDK)
        # The user's own runs train, and later ones load the program from the archive.
        for _ in range(2):
            got = start(folder, None, env=env, wrap=as_user(VICTIM))
            self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))
        self.assertEqual(loaded_from_archive(folder, env, as_user(VICTIM)), set(PROGRAM))
        trained = tree(home)
        # Root with that HOME uses none of it, and writes nothing there.
        got = start(folder, None, env=env)
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))
        self.assertEqual(loaded_from_archive(folder, env), set())
        self.assertEqual(tree(home), trained)
        # A cache folder that its group may write to is not used, not even by its owner.
        (name,) = os.listdir(os.path.join(home, ".cache", "java-launcher"))
        cache_folder = os.path.join(home, ".cache", "java-launcher", name)
        for mode, loaded in ((0o770, set()), (0o700, set(PROGRAM))):
            with self.subTest(mode=oct(mode)):
                os.chmod(cache_folder, mode)
                self.assertEqual(loaded_from_archive(folder, env, as_user(VICTIM)), loaded)


@unittest.skipUnless(os.environ.get("WINE"), "needs WINE, the x86-64 twin's stand-in VM (STANDIN) and WINDOWS_LAUNCHER")
class WindowsFolder(unittest.TestCase):
    """No Windows folder is trained here: by the runtime's release, its config.json has
    the VM (from 19) or the launcher (13 to 18) write the archive in the user's local
    application data, where the twin launcher puts it under wine64."""

    def test_windows_folder_trains_in_local_application_data(self):
        wine, standin = os.environ["WINE"], os.environ["STANDIN"]
        cases = [("21", ["-XX:+AutoCreateSharedArchive", "-XX:SharedArchiveFile=$USERCACHE\\app.jsa"],
                  r"-XX:SharedArchiveFile=(.*)\\app-[0-9a-f]{16}\.jsa"),
                 ("17", ["-XX:ArchiveClassesAtExit=$USERCACHE\\app.jsa"],
                  r"-XX:ArchiveClassesAtExit=(.*)\\app-[0-9a-f]{16}\.jsa\.[0-9a-f]{8}\.tmp"),
                 (None, [], None)]
        local = subprocess.run([wine, "cmd", "/c", "echo %LOCALAPPDATA%"], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=120).stdout.strip()
        self.assertTrue(local)
        for release, options, given in cases:
            with self.subTest(release=release):
                work = tempfile.mkdtemp(dir=WORK, prefix="user-archive-wine-")
                runtime = os.path.join(work, "runtime")
                os.makedirs(os.path.join(runtime, "bin", "server"))
                shutil.copy(os.path.join(standin, "plain", "jvm.dll"), os.path.join(runtime, "bin", "server"))
                if release:
                    with open(os.path.join(runtime, "release"), "w") as f:
                        f.write(f'JAVA_VERSION="{release}.0.2"\n')
                out = os.path.join(work, "app")
                result = bundle(*app_args("--output", out, "--target", "windows-x64", "--runtime", runtime,
                                          "--name", "demo"), launcher=os.environ["WINDOWS_LAUNCHER"])
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(out, "config.json")) as f:
                    vm_args = json.load(f)["vmArgs"]
                self.assertEqual([a for a in vm_args if "$USERCACHE" in a or "Archive" in a], options)
                log = os.path.join(work, "vm.log")
                started = subprocess.run([wine, os.path.join(out, "demo.exe")], cwd=work, capture_output=True,
                                         env=dict(os.environ, STANDIN_LOG="Z:" + log.replace("/", "\\")),
                                         stdin=subprocess.DEVNULL, timeout=300)
                self.assertEqual((started.returncode, started.stderr), (0, b""))
                with open(log, encoding="utf-8", errors="replace") as f:
                    archive = [line.split(": ", 1)[1] for line in f.read().splitlines()
                               if line.startswith("option ") and "Archive" in line and "+" not in line]
                if given is None:
                    self.assertEqual(archive, [])
                    continue
                (option,) = archive
                match = re.fullmatch(given, option)
                self.assertTrue(match, option)
                self.assertRegex(match.group(1), "^" + re.escape(local) + r"\\java-launcher\\app-[0-9a-f]{16}$")


if __name__ == "__main__":
    import runner

    runner.main()
