"""A bundle stopped by a signal at several moments of its work: after SIGTERM or
SIGHUP nothing of it is left anywhere, its children and gpg-agent gone, and it says
so in one line with status 1; after SIGKILL the next run clears what it left and
succeeds. Each bundle has its own TMPDIR, XDG_RUNTIME_DIR and XDG_CACHE_HOME."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "script"))

from bundler import scratch  # noqa: E402

BUNDLE = os.path.join(ROOT, "script", "bundle")
JDK = os.environ.get("JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
LAUNCHER = os.environ.get("LAUNCHER")
# How long a moment may take to come: a bundle that never reaches it fails the test.
PATIENCE = 300

# Ends at once, or (with "stay") runs until it is ended, as a desktop program does.
PROGRAM = """package sig;
public class Main {
  public static void main(String[] args) throws Exception {
    System.out.println("ran");
    if (args.length > 0 && args[0].equals("stay")) Thread.sleep(Long.MAX_VALUE);
  }
}
"""


def setUpModule():
    global WORK, JAR, KEY
    if not LAUNCHER:
        raise unittest.SkipTest("LAUNCHER names no built launcher-linux (ctest gives it)")
    WORK = tempfile.mkdtemp(prefix="bundle-signals-test-")
    source = os.path.join(WORK, "src", "sig", "Main.java")
    os.makedirs(os.path.dirname(source))
    with open(source, "w") as f:
        f.write(PROGRAM)
    classes = os.path.join(WORK, "classes")
    JAR = os.path.join(WORK, "sig.jar")
    for command in ([os.path.join(JDK, "bin", "javac"), "--release", "11", "-d", classes, source],
                    [os.path.join(JDK, "bin", "jar"), "--create", "--file", JAR, "--main-class", "sig.Main",
                     "-C", classes, "."]):
        subprocess.run(command, check=True, capture_output=True)
    KEY = None
    if shutil.which("gpg") and shutil.which("gpgconf"):
        home = os.path.join(WORK, "gnupg")
        os.mkdir(home, 0o700)
        env = dict(os.environ, GNUPGHOME=home)
        subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Sig <sig@example.com>",
                        "rsa2048", "sign", "never"], check=True, capture_output=True, env=env)
        KEY = os.path.join(WORK, "key.asc")
        with open(KEY, "wb") as f:
            f.write(subprocess.run(["gpg", "--batch", "--armor", "--export-secret-keys"], check=True,
                                   capture_output=True, env=env).stdout)
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)


def package_names():
    names = {"tar.gz": "app-1.0.tar.gz"}
    if shutil.which("dpkg"):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout
        names["deb"] = f"app_1.0_{architecture.strip()}.deb"
    return names


PACKAGES = package_names()


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def processes():
    """{pid: (parent pid, argv)} of the processes this user may read."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
        found[int(name)] = (parent, argv)
    return found


def descendants(pid):
    table = processes()
    found, frontier = {}, {pid}
    while frontier:
        children = {p: argv for p, (parent, argv) in table.items() if parent in frontier and p not in found}
        found.update(children)
        frontier = set(children)
    return found


def descendants_argv(pid):
    """The command line of `pid`, for a message."""
    return processes().get(pid, (None, None))[1]


def agents(under):
    """The pids of the gpg-agents whose home is below `under`."""
    return [pid for pid, (_, argv) in processes().items()
            if argv and os.path.basename(argv[0]) == "gpg-agent" and any(a.startswith(under) for a in argv)]


def running(pids):
    """Those of `pids` that still run (a zombie has ended: its reaper may be slow)."""
    found = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(pid)
        except (OSError, IndexError):
            pass
    return found


def tree(folder):
    return sorted(os.path.relpath(os.path.join(top, n), folder)
                  for top, dirs, files in os.walk(folder) for n in dirs + files)


def wait_for(sign, what, process=None):
    """Polls for `sign()` to be true; a bundle that ends before it fails the test."""
    deadline = time.monotonic() + PATIENCE
    while True:
        found = sign()
        if found:
            return found
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the bundle ended (status {process.returncode}) before {what}:\n"
                                 f"{process.stdout.read()}{process.stderr.read()}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no sign of {what} within {PATIENCE} s")
        time.sleep(0.01)


def child_named(process, *names):
    return lambda: [pid for pid, argv in descendants(process.pid).items()
                    if argv and os.path.basename(argv[0]) in names]


def child_in(process, folder):
    """The training run: the folder's own launcher, started by the bundle."""
    return lambda: [pid for pid, argv in descendants(process.pid).items()
                    if argv and argv[0].startswith(folder + "/")]


def partial_package(parent, name):
    return lambda: [n for n in os.listdir(parent) if n.startswith(f".{name}.")]


class Stopped(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(dir=WORK, prefix="case-")
        self.own = {name: os.path.join(self.home, name) for name in ("tmp", "run", "cache")}
        for path in self.own.values():
            os.mkdir(path, 0o700)
        self.env = dict(os.environ, LANG="C.UTF-8", TMPDIR=self.own["tmp"], XDG_RUNTIME_DIR=self.own["run"],
                        XDG_CACHE_HOME=self.own["cache"])
        self.parent = os.path.join(self.home, "out")
        os.mkdir(self.parent)
        self.output = os.path.join(self.parent, "app")
        self.seen = []

    def tearDown(self):
        # A run killed by SIGKILL may leave a child that changed namespaces, or an agent.
        for pid in self.seen + agents(self.home):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)

    def args(self, *extra):
        return [sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", JDK, "--jar", JAR, "--name", "app",
                "--app-version", "1.0", "--output", self.output, *extra]

    def start(self, *extra):
        return subprocess.Popen(self.args(*extra), env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def bundle(self, *extra):
        result = subprocess.run(self.args(*extra), env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def leftovers(self):
        """What is in the bundle's own folders but its per-user bases, which stay empty."""
        bases = {"jarwick", os.path.join("jarwick", "work"), os.path.join("jarwick", "jdeps")}
        # What jdeps found is kept for the next bundle of the same jars: whole entries only.
        kept = re.compile(re.escape(os.path.join("jarwick", "jdeps", "")) + r"[a-z]+-[0-9a-f]{64}\.json")
        return {name: [p for p in tree(path) if p not in bases and not kept.fullmatch(p)]
                for name, path in self.own.items()}

    def stop(self, extra, sign, what, number):
        """Starts a bundle, sends it `number` once `sign` shows, and returns what it said."""
        process = self.start(*extra)
        try:
            wait_for(sign(process), what, process)
            self.seen += list(descendants(process.pid))
            self.at_moment = tree(self.output) if os.path.isdir(self.output) else None
            process.send_signal(number)
            out, err = process.communicate(timeout=PATIENCE)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, out, err

    def moments(self):
        """(what, the run's options, its moment, the signal that stops it, the next run's
        options after a SIGKILL there, or None) of each moment."""
        cases = [
            ("jlink", [], lambda p: child_named(p, "jlink"), signal.SIGTERM, []),
            # A training run that runs until it is ended.
            ("the training run", ["--train", "--", "stay"], lambda p: child_in(p, self.output), signal.SIGHUP,
             []),
            (".tar.gz", ["--package", "tar.gz"], lambda p: partial_package(self.parent, "app-1.0.tar.gz"),
             signal.SIGTERM, ["--package", "tar.gz"]),
        ]
        if "deb" in PACKAGES:
            # Its partial package is the .tar.gz's (package.written): no second SIGKILL.
            cases.append((".deb", ["--package", "deb"], lambda p: child_named(p, "dpkg-deb"), signal.SIGTERM,
                          None))
        return cases

    def test_sigterm_and_sighup_leave_nothing(self):
        for what, extra, sign, number, _ in self.moments():
            with self.subTest(what=what, signal=number.name):
                before = tree(self.parent)
                status, out, err = self.stop(extra, sign, what, number)
                self.assertEqual((status, [line for line in err.splitlines() if "note:" not in line]),
                                 (1, [f"jarwick: stopped by {number.name}"]), out + err)
                self.assertEqual(tree(self.parent), before)
                self.assertEqual(self.leftovers(), {"tmp": [], "run": [], "cache": []})
                self.assertEqual(running(self.seen), [])
                if what == "the training run" and "shares /tmp" not in err:
                    # Trained before it goes to its place, which shows an empty folder meanwhile.
                    self.assertEqual(self.at_moment, [])

    def test_after_sigkill_the_next_run_clears_what_it_left(self):
        for what, extra, sign, _, again in self.moments():
            if again is None:
                continue
            with self.subTest(what=what):
                status, out, err = self.stop(extra, sign, what, signal.SIGKILL)
                self.assertEqual(status, -signal.SIGKILL, out + err)
                self.assertNotEqual(tree(self.parent), [])
                self.bundle(*again)
                made = ["app"] + [PACKAGES[a] for a in again if a in PACKAGES]
                self.assertEqual(sorted(os.listdir(self.parent)), sorted(made))
                self.assertEqual(self.leftovers(), {"tmp": [], "run": [], "cache": []})
                for name in os.listdir(self.parent):
                    path = os.path.join(self.parent, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def test_an_ordinary_users_killed_bundle_leaves_no_training_run(self):
        # An ordinary user's training run enters user namespaces, and a change of
        # credentials can clear the death signal that every child of the bundle gets.
        user = None
        if os.geteuid() == 0:
            user = 65534  # nobody
            self.home = tempfile.mkdtemp(prefix="bundle-signals-user-")
            self.addCleanup(shutil.rmtree, self.home, True)
            os.chmod(self.home, 0o755)  # the jar, below, readable
            shutil.copy(JAR, self.home)
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "true"], user=user, group=user,
                               extra_groups=[] if user else None, capture_output=True)
        if probe.returncode != 0:
            self.skipTest("this machine gives an ordinary user no user namespace, which the training run "
                          f"would enter: {probe.stderr.decode().strip()}")
        own = {name: os.path.join(self.home, name) for name in ("tmp", "run", "cache", "out")}
        for path in own.values():
            os.makedirs(path, 0o700, exist_ok=True)
            if user:
                os.chown(path, user, user)
        env = dict(self.env, TMPDIR=own["tmp"], XDG_RUNTIME_DIR=own["run"], XDG_CACHE_HOME=own["cache"],
                   HOME=own["cache"])
        output = os.path.join(own["out"], "app")
        args = self.args("--train", "--", "stay")
        args[args.index("--output") + 1] = output
        args[args.index("--jar") + 1] = os.path.join(self.home, os.path.basename(JAR))
        process = subprocess.Popen(args, env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, user=user, group=user,
                                   extra_groups=[] if user else None)
        try:
            training = wait_for(child_in(process, output), "the training run", process)
            self.seen += list(descendants(process.pid))
            self.assertNotEqual(os.readlink(f"/proc/{training[0]}/ns/user"), os.readlink("/proc/self/ns/user"))
            process.kill()
            process.communicate(timeout=PATIENCE)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        # Killed as the bundle ends; one that outlives it is never ended.
        deadline = time.monotonic() + 60
        while running(self.seen) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual({pid: descendants_argv(pid) for pid in running(self.seen)}, {})

    def test_a_stopped_release_leaves_its_folder_and_no_copy_of_the_key(self):
        if KEY is None:
            self.skipTest("gpg is not installed (Debian package gpg)")
        site = os.path.join(self.parent, "site")
        release = ["--package", "tar.gz", "--repository", site, "--repository-url", "https://example.com/app",
                   "--signing-key", KEY]
        self.output = os.path.join(self.parent, "1.0", "app")
        self.bundle(*release)
        self.output = os.path.join(self.parent, "1.1", "app")
        update = ["--app-version", "1.1", *release]

        def signing(process):
            # The key's copy is in, its agent running, the new copy of the folder begun.
            return lambda: agents(self.own["run"]) and any(n.startswith(".site.new-") for n in os.listdir(self.parent))

        before = tree(self.parent)
        status, out, err = self.stop(update, signing, "the release folder's update", signal.SIGTERM)
        self.assertEqual((status, [line for line in err.splitlines() if "note:" not in line]),
                         (1, ["jarwick: stopped by SIGTERM"]), out + err)
        self.assertEqual(tree(self.parent), before)
        self.assertEqual(self.leftovers(), {"tmp": [], "run": [], "cache": []})
        wait_for(lambda: not agents(self.home), "the end of the keyring's gpg-agent")

        status, out, err = self.stop(update, signing, "the release folder's update", signal.SIGKILL)
        self.assertEqual(status, -signal.SIGKILL, out + err)
        self.assertNotEqual(self.leftovers()["run"], [])  # its keyring's folder
        self.assertEqual([line for line in self.bundle(*update).stderr.splitlines() if "note:" not in line], [])
        self.assertEqual(sorted(n for n in os.listdir(self.parent)), [".site.lock", "1.0", "1.1", "site"])
        self.assertEqual(self.leftovers(), {"tmp": [], "run": [], "cache": []})
        wait_for(lambda: not agents(self.home), "the end of the killed run's gpg-agent")


class Leftovers(unittest.TestCase):
    """What a later run takes for a killed run's: only what no live process holds, and
    the folder at the output only if it is the one the record names."""

    def setUp(self):
        self.parent = tempfile.mkdtemp(dir=WORK, prefix="leftovers-")
        self.addCleanup(shutil.rmtree, self.parent, True)

    def test_a_folder_whose_owner_lives_stays(self):
        held, free = (os.path.join(self.parent, f".app.bundle-{n}") for n in ("held0000", "free0000"))
        for path in (held, free, os.path.join(self.parent, ".app.bundle-chosen")):
            os.mkdir(path)
        owner = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys\n"
                                  "fd = os.open(sys.argv[1], os.O_RDONLY); fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                  "print('held', flush=True); sys.stdin.read()", held],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.stdin.close)
        self.assertEqual(owner.stdout.readline(), "held\n")
        scratch.clear_abandoned(self.parent, ".app.bundle-")
        # A name that tempfile did not make is no run's.
        self.assertEqual(sorted(os.listdir(self.parent)), [".app.bundle-chosen", ".app.bundle-held0000"])

    def test_a_record_removes_only_the_folder_it_names(self):
        # A folder made there since, at another time, may have the same inode.
        cases = [("the same folder", False, []), ("a folder made there since", True, ["app"])]
        for what, replaced, left in cases:
            with self.subTest(what):
                app = os.path.join(self.parent, "app")
                os.mkdir(app)
                record = scratch.record(self.parent, ".app.bundle-", app, app)
                scratch.release(record)  # as the end of a killed run does
                if replaced:
                    made = os.stat(app).st_mtime_ns
                    os.rmdir(app)
                    os.mkdir(app)
                    os.utime(app, ns=(made + 10**9, made + 10**9))
                scratch.clear_abandoned(self.parent, ".app.bundle-")
                self.assertEqual(os.listdir(self.parent), left)
                shutil.rmtree(app, ignore_errors=True)


if __name__ == "__main__":
    import runner

    runner.main()
