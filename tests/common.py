"""What the Python tests share: the check of a refused bundle, a wait for a sign,
a bundle that tells a training run's program when its window was seen, a
Windows service's state, PNG images, a web server on 127.0.0.1, and commands run
in a Debian root (`Root`: an overlay of a cached root of its own, where a test
installs packages without touching the host's). Standard library only."""

import http.server
import os
import shutil
import re
import shlex
import signal
import struct
import subprocess
import tempfile
import threading
import time
import zlib

q = shlex.quote


def refused(test, result, message, absent=(), notes=True, match="start", tool_output=False):
    """The bundle stopped on bad input: status 1, no traceback, and on standard error
    one `jarwick: ` line, besides its notes where `notes` allows them (and, with
    `tool_output`, the words of a tool that failed, which the bundle passes on), whose
    text after "jarwick: " starts with `message` (match "start"), is it ("whole") or
    holds it ("within"); nothing made: no path of `absent` is there."""
    test.assertEqual(result.returncode, 1, result.stdout + result.stderr)
    test.assertNotIn("Traceback", result.stderr)
    lines = [line for line in result.stderr.splitlines() if not (notes and line.startswith("jarwick: note: "))
             and (line.startswith("jarwick: ") or not tool_output)]
    test.assertEqual(len(lines), 1, result.stderr)
    test.assertTrue(lines[0].startswith("jarwick: "), lines[0])
    said = lines[0][len("jarwick: "):]
    matches = {"start": said.startswith(message), "whole": said == message, "within": message in said}
    test.assertTrue(matches[match], f"{lines[0]!r}, not {match} {message!r}")
    for path in absent:
        test.assertFalse(os.path.lexists(path), f"{path} was made")


def wait_for(test, sign, what, seconds=60, step=0.2):
    """What `sign()` gives once it gives something true, tried every `step` seconds;
    the test fails, naming `what` (a text, or a function giving one), if it does not
    within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        found = sign()
        if found:
            return found
        if time.monotonic() >= deadline:
            test.fail(f"no {what() if callable(what) else what} within {seconds} s")
        time.sleep(step)


def bundle_telling(command, cwd, env, seen):
    """Runs the bundle, making the file `seen` once it says it read the class of the
    training run's windows: the sign on which a test's desktop program ends its
    training run, however long the bundle took to look. Gives the CompletedProcess."""
    with tempfile.TemporaryFile("w+") as errors:
        bundling = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=errors, text=True,
                                    stdin=subprocess.DEVNULL)
        lines = []
        for line in bundling.stdout:
            lines.append(line)
            if line.startswith("training: the program's windows have the class "):
                open(seen, "a").close()
        status = bundling.wait()
        errors.seek(0)
        return subprocess.CompletedProcess(command, status, "".join(lines), errors.read())


class WebServer:
    """A web server on 127.0.0.1, at `url`, on a free port the system gives, answering
    each request on a thread of its own and logging nothing. It serves the folder
    that its `folder` names at the time of the request; `handler`, a
    SimpleHTTPRequestHandler of the test's own, answers as that test needs.
    `cleanup` (a test's addCleanup, or unittest.addModuleCleanup for a server that
    serves a module's tests) stops it; stopping it again does no harm."""

    def __init__(self, folder, cleanup, handler=http.server.SimpleHTTPRequestHandler):
        self.folder = folder
        server = self

        class Quiet(handler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=server.folder, **kwargs)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        # A request still answered does not hold up the test's end.
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        cleanup(self.close)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def service_state(sc_query):
    """The fields of `sc query`'s answer (STATE, WIN32_EXIT_CODE, ...) by name."""
    return dict(re.findall(r"(?m)^\s*([A-Z0-9_]+)\s*: (\d+)", sc_query))


def log_lines(path, prefix):
    """The lines of the file at `path` that start with `prefix` (none for a file not yet made)."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return [line for line in text.splitlines() if line.startswith(prefix)]


def png(width, height, pixel):
    """A PNG of pixel(x, y): (r, g, b), or (r, g, b, a) for one with transparency."""
    channels = len(pixel(0, 0))
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    colour = {3: 2, 4: 6}[channels]
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def in_root(root, command, work=None, binds=(), user=None, host=False, env=(), timeout=600, text=True):
    """Runs `command` as root in the Debian root at `root`, in private mount and process
    namespaces, so that no mount outlives the run: with /proc, /dev and an empty /tmp.
    With `work` (a folder that holds upper/, scratch/ and merged/), through an overlay:
    what the command changes stays in work/upper, shared by the runs given the same
    `work`; without, the root seen read-only. `binds`: (folder, place in the root,
    read-only) each; a place missing below the root's /tmp is made. `user`: (name, home)
    to run as that user of the root's instead. `host`: the command runs on the host
    with ROOT naming the root as it is seen. `env`: further NAME=VALUE for the command.
    Gives the CompletedProcess."""
    return subprocess.run(in_root_command(root, command, work, binds, user, host, env), capture_output=True,
                          text=text, timeout=timeout, stdin=subprocess.DEVNULL)


def in_root_command(root, command, work=None, binds=(), user=None, host=False, env=()):
    """The command line that runs `command` as in_root does, for a test that starts it
    itself (and may kill it: the root's processes end with it)."""
    if work is None:
        view = root
        steps = [f"mount --bind {q(root)} {q(root)}", f"mount -o remount,bind,ro {q(root)}"]
    else:
        view = os.path.join(work, "merged")
        steps = [overlay_mount(root, work)]
    steps += [f"mount -t proc proc {q(view)}/proc", f"mount --rbind /dev {q(view)}/dev",
              f"mount -t tmpfs tmpfs {q(view)}/tmp"]
    for folder, place, read_only in binds:
        # The tmpfs on /tmp is empty: a place there (a display's sockets) is made first.
        if place.startswith("/tmp/"):
            steps.append(f"mkdir -p {q(view + place)}")
        steps.append(f"mount --bind {'-o ro ' if read_only else ''}{q(folder)} {q(view + place)}")
    if host:
        steps.append(f'ROOT={q(view)} exec "$@"')
    elif user:
        name, home = user
        steps.append(f"exec chroot --userspec={q(name)}:{q(name)} {q(view)} /usr/bin/env -i PATH=/usr/bin:/bin "
                     f"HOME={q(home)} LANG=C.UTF-8 {' '.join(map(q, env))} \"$@\"")
    else:
        steps.append(f"exec chroot {q(view)} /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 "
                     f"{' '.join(map(q, env))} \"$@\"")
    return ["unshare", "--mount", "--pid", "--kill-child", "--propagation", "private",
            "/bin/sh", "-ec", "\n".join(steps), "sh", *command]


def overlay_mount(root, work):
    """The shell line that mounts the overlay of the root at `root` whose changes go to
    `work` (see overlay_work) on work/merged."""
    return (f"mount -t overlay overlay -o lowerdir={q(root)},upperdir={q(work)}/upper,"
            f"workdir={q(work)}/scratch {q(os.path.join(work, 'merged'))}")


def overlay_work(folder):
    """`folder` made ready to hold an overlay of a root for in_root: its work folder."""
    for name in ("upper", "scratch", "merged"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    return folder


ROOTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "roots", "debian.sh")


def debian_root(codename):
    """The folder of the cached root of `codename` (tests/roots/debian.sh builds it once)."""
    result = subprocess.run([ROOTS, codename], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"tests/roots/debian.sh {codename} failed:\n{result.stderr}")
    return result.stdout.strip()


class Root:
    """A cached Debian root seen through an overlay of its own: what the commands
    change (dpkg's database, /opt, /usr/bin) stays in this test's upper folder, and
    goes with the test. Each run is in private mount and process namespaces, on the
    host's network. `binds`: (folder, place in the root, read-only) for every run."""

    def __init__(self, test, codename, binds=(), dir=None):
        self.lower = debian_root(codename)
        self.work = overlay_work(tempfile.mkdtemp(prefix=f"root-{codename}-", dir=dir))
        self.binds = list(binds)
        test.addCleanup(shutil.rmtree, self.work, True)

    def run(self, command, where="chroot", user=None, env=(), timeout=600):
        """`command` as root in the root (`where` "host": on the host, ROOT naming the
        root), or as `user` (a user of the root's, with the home /home/USER): its status
        and its output and messages in one."""
        result = self.result(command, where, user, env, timeout)
        return result.returncode, result.stdout + result.stderr

    def result(self, command, where="chroot", user=None, env=(), timeout=600):
        """As run, but the CompletedProcess, standard output and error apart."""
        return in_root(self.lower, command, timeout=timeout, **self._how(where, user, env))

    def command(self, command, env=()):
        """The command line that runs `command` as root in the root, for a test that
        starts it itself (a program that it kills once its window is up)."""
        return in_root_command(self.lower, command, **self._how("chroot", None, env))

    def _how(self, where, user, env):
        return dict(work=self.work, host=where == "host", binds=self.binds,
                    user=(user, f"/home/{user}") if user else None, env=["DEBIAN_FRONTEND=noninteractive", *env])

    def sh(self, line, **how):
        return self.run(["/bin/sh", "-ec", line], **how)

    def remains(self, test, paths):
        """Those of `paths` (as the root sees them) that the root still has, links too,
        each with whether it is a folder (or a link to one)."""
        found = self.result(["/bin/sh", "-ec", 'for p; do if [ -d "$p" ]; then echo "d $p"; '
                             'elif [ -e "$p" ] || [ -L "$p" ]; then echo "- $p"; fi; done', "sh", *paths])
        test.assertEqual((found.returncode, found.stderr), (0, ""))
        return [(line[2:], line[0] == "d") for line in found.stdout.splitlines()]

    def left_of(self, test, files, name):
        """Of `files` (what dpkg -L listed of the package `name`), what the root still has
        of the package's own: any file, and any folder of /opt/NAME (folders such as
        /usr/bin are the system's)."""
        return [p for p, folder in self.remains(test, files) if not folder or p.startswith(f"/opt/{name}")]

    def ok(self, test, line, **how):
        """What `line` (a shell line) prints; the test fails if it fails."""
        status, out = self.sh(line, **how)
        test.assertEqual(status, 0, f"{line}\n{out}")
        return out

    def boot(self, test):
        """The root booted by its own systemd in a container (systemd-nspawn), for a
        service's life under a real service manager: a Booted, shut down with the test.
        Nothing else may run in the root meanwhile (its overlay is mounted once, here);
        the test is skipped where no systemd boots on this machine."""
        return Booted(test, self)


class Booted:
    """A Root whose systemd runs as the process 1 of a container; `run` and `ok` run
    commands in it (nsenter into all of its namespaces)."""

    def __init__(self, test, root):
        if not shutil.which("systemd-nspawn"):
            test.skipTest("systemd-nspawn is not installed (Debian package systemd-container)")
        view = os.path.join(root.work, "merged")
        self.log = tempfile.TemporaryFile("w+")
        # --register=no, --keep-unit: no systemd on this machine's side to tell.
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
             f"{overlay_mount(root.lower, root.work)}\n"
             f"exec systemd-nspawn --quiet --directory={q(view)} --boot --register=no --keep-unit "
             "--console=passive"], stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        test.addCleanup(self.close)
        self.leader = None
        state = ""
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and self.process.poll() is None:
            self.leader = self.leader or self._leader()
            if self.leader:
                state = self.run(["systemctl", "is-system-running"])[1].strip()
                # "degraded": some unit of the container's own failed, not the test's.
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        self.log.seek(0)
        said = [line for line in self.log.read().splitlines() if line.strip()]
        test.skipTest("no systemd boots in a container on this machine (systemd-nspawn: "
                      f"{said[-1] if said else 'no word'}; the system {state or 'not up'})")

    def _leader(self):
        """The container's process 1, a descendant of systemd-nspawn."""
        parents = {}
        for name in os.listdir("/proc"):
            try:
                with open(f"/proc/{name}/status") as f:
                    fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
                parents[int(name)] = (int(fields["PPid"]), fields.get("NSpid", "").split())
            except (OSError, ValueError, KeyError):
                continue
        for pid, (parent, ids) in parents.items():
            if len(ids) > 1 and ids[-1] == "1":
                while parent in parents and parent != self.process.pid:
                    parent = parents[parent][0]
                if parent == self.process.pid:
                    return pid
        return None

    def run(self, command, timeout=300):
        """`command` as root in the container: its status and its output and messages in one."""
        result = subprocess.run(["nsenter", f"--target={self.leader}", "--all", "/usr/bin/env", "-i",
                                 "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8", "SYSTEMD_PAGER=",
                                 "DEBIAN_FRONTEND=noninteractive", *command],
                                capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout + result.stderr

    def ok(self, test, line):
        """What `line` (a shell line) prints in the container; the test fails if it fails."""
        status, out = self.run(["/bin/sh", "-ec", line])
        test.assertEqual(status, 0, f"{line}\n{out}")
        return out

    def close(self):
        if self.process.poll() is None and self.leader:
            self.run(["systemctl", "poweroff"])
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            if self.leader:
                try:
                    os.kill(self.leader, signal.SIGKILL)  # its process namespace goes with it
                except OSError:
                    pass
            self.process.kill()
            self.process.wait()
        self.log.close()
