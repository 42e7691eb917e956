"""Where a run keeps what it makes for the time of its work, and how a later run
finds what a killed one left. Each such thing is a folder locked (flock) by the run
that made it: a folder whose lock is free belongs to no running bundle."""

import ctypes
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile

from .messages import Stopped, fail

# The signals that stop a bundle as Ctrl-C does: timeout's, a CI runner's and
# systemd's, and a closed terminal's.
STOPPING = (signal.SIGTERM, signal.SIGHUP)
# The per-run folders in the user's work folders, and a keyring's folder in one.
RUN_PREFIX = "run-"
KEYRING = "gnupg"

_held = {}  # path -> the open descriptor that holds its lock
_taken = {}  # kind -> this run's folder of that kind
_system_temporary = None  # TMPDIR's folder, before tempfile is pointed into the work folder
_user_temporary = None  # TMPDIR as the user gave it, or None
_started = set()


def _stop(signum, frame):
    # A second signal would cut short the cleanup that the first one starts.
    for number in STOPPING:
        signal.signal(number, signal.SIG_IGN)
    raise Stopped(signum)


def stop_on_signals():
    """SIGTERM and SIGHUP raise Stopped, which unwinds the run as KeyboardInterrupt
    does; one that the caller ignores (nohup) stays ignored."""
    for number in STOPPING:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, _stop)


PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_bundle(group=False):
    """What a child runs before its program: SIGKILL should the bundle end first,
    killed as it may be, so that no jlink or package tool goes on writing into what a
    later run removes. (The training run keeps it in its user namespaces: they are the
    user's own, so entering them clears nothing.)"""
    bundle = os.getpid()

    def child():
        if group:  # a process group of its own, led by the child (Python 3.9 has no process_group)
            os.setpgid(0, 0)
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != bundle:  # the bundle ended before the line above
            os._exit(1)

    return child


def lock(path):
    """Holds a lock on the folder or file at `path` for the rest of this run. The
    descriptor is not inherited: a child left running by a killed bundle holds none."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        pass  # a file system without flock: a later run leaves it, as any it cannot tell
    _held[path] = fd
    return path


def release(path):
    fd = _held.pop(path, None)
    if fd is not None:
        os.close(fd)


def abandoned(path):
    """Whether the thing at `path` is locked by no process (its run was killed). One
    that cannot be told (a file system without flock) counts as another run's."""
    if path in _held:
        return False
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)  # the lock goes with it


def remove(path):
    """Removes a folder or file of a run, and stops the gpg-agent of a keyring in it."""
    home = os.path.join(path, KEYRING)
    if os.path.isdir(home) and not os.path.islink(home):
        stop_agents(home)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def stop_agents(home):
    try:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True,
                       stdin=subprocess.DEVNULL)
    except OSError:
        pass  # no gpgconf: no agent was started either


def made_names(parent, prefix):
    """The paths in `parent` of the names that tempfile makes with `prefix` (never
    one the user or a finished run chose, as NAME.training-opt)."""
    shape = re.compile(re.escape(prefix) + r"[a-z0-9_]{8}")
    try:
        names = sorted(os.listdir(parent))
    except OSError:
        return []
    return [os.path.join(parent, name) for name in names if shape.fullmatch(name)]


def clear_abandoned(parent, prefix):
    """Removes the things named `prefix`... in `parent` that a killed run left; a
    record of a folder such a run had put in its place (see record) takes it along."""
    for path in made_names(parent, prefix):
        # Only this user's own: another's record in a shared folder names nothing of ours.
        try:
            mine = os.lstat(path).st_uid == os.getuid()
        except OSError:
            continue  # gone meanwhile
        if mine and abandoned(path):
            forget(path)
            remove(path)


# In a record: the device, inode and modification time of the folder that the run
# made (an inode is soon reused for a folder made there since), and its place's name.
RECORD = "unfinished"


def record(parent, prefix, made, place):
    """A locked folder beside `made` (made by this run, about to take its place) that
    tells a later run to remove that folder, should this run be killed before it is
    finished (trained, packaged) and the record discarded."""
    path = beside(parent, prefix)
    renew(path, made, place)
    return path


def renew(path, made, place):
    """The record anew, after the run changed the folder (trained it at its place)."""
    st = os.stat(made)
    with open(os.path.join(path, RECORD), "w") as f:
        f.write(f"{st.st_dev} {st.st_ino} {st.st_mtime_ns}\n{os.path.basename(place)}\n")


def forget(path):
    """Removes what a killed run's record names, if the same folder is still there."""
    try:
        with open(os.path.join(path, RECORD)) as f:
            numbers, name = f.read().split("\n")[:2]
        dev, ino, mtime = (int(word) for word in numbers.split())
        if name in ("", ".", "..") or "/" in name:
            return
        place = os.path.join(os.path.dirname(path), name)
        st = os.lstat(place)
    except (OSError, ValueError):
        return
    if (st.st_dev, st.st_ino, st.st_mtime_ns) == (dev, ino, mtime):
        shutil.rmtree(place, ignore_errors=True)


def beside(parent, prefix):
    """A new folder in `parent`, named `prefix`..., locked for this run."""
    return lock(tempfile.mkdtemp(prefix=prefix, dir=parent))


def discard(path):
    """Removes a folder of this run's and lets its lock go."""
    remove(path)
    release(path)


def bases(kind):
    """The folders, best first, that may hold the user's per-run folders of `kind`
    ("work" for the bulk of a run, "keys" for a keyring), each as (the folder it is
    made in, the folders the bundle makes there)."""
    found = []
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if kind == "keys" and runtime and os.path.isabs(runtime):
        # In memory, and gone at logout: a copy of a private key is never left on a disk.
        found.append((runtime, ("jarwick",)))
    cache = os.environ.get("XDG_CACHE_HOME")
    if not (cache and os.path.isabs(cache)):
        cache = os.path.join(os.path.expanduser("~"), ".cache")
    found.append((cache, ("jarwick", "work")))
    found.append((_system_temporary or tempfile.gettempdir(), (f"jarwick-{os.getuid()}",)))
    return found


def make_private(path):
    """Makes the folder `path` (0700) where it is missing; OSError where it cannot."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass


def owned(path):
    """Whether `path` is a folder (not a link) of this user's that no one else may
    write: anyone who may could swap what is in it while a run uses it."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & 0o022


def own_folder(above, names):
    """Makes each of `names` in turn below `above`, each a folder of the user's
    alone (0700), and returns the last; None where one is not this user's own."""
    path = above
    for name in names:
        path = os.path.join(path, name)
        try:
            make_private(path)
        except OSError:
            return None
        if not owned(path):
            return None
    return path


def folder(kind):
    """This run's folder of `kind`, made on first use in the first usable base, after
    clearing the folders that killed runs left there."""
    if kind in _taken:
        return _taken[kind]
    for above, names in bases(kind):
        base = own_folder(above, names)
        if base:
            break
    else:
        fail("no folder to work in: none of " + ", ".join(os.path.join(a, *n) for a, n in bases(kind))
             + " is a folder of this user's own that only this user may write")
    clear_abandoned(base, RUN_PREFIX)
    _taken[kind] = beside(base, RUN_PREFIX)
    return _taken[kind]


def start():
    """Takes the run's work folder and makes it where tempfile puts what the steps
    make for a while (the runtime's image, the packages' trees, the checks' files)."""
    global _system_temporary, _user_temporary
    _system_temporary = tempfile.gettempdir()
    tempfile.tempdir = folder("work")
    # The tools' own temporary files too (lintian's, rpmbuild's), which a tool killed
    # with the bundle leaves; the training run gets the user's (user_environment).
    _user_temporary = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = tempfile.tempdir
    _started.add("work")
    # A killed release's keyring goes with the next run of any kind, its agent stopped.
    for above, names in bases("keys"):
        base = os.path.join(above, *names)
        if os.path.isdir(base) and not os.path.islink(base) and os.stat(base).st_uid == os.getuid():
            clear_abandoned(base, RUN_PREFIX)


def user_environment():
    """The environment as the user gave it: for the program's own training run."""
    env = dict(os.environ)
    if _started:
        env.pop("TMPDIR", None)
        if _user_temporary is not None:
            env["TMPDIR"] = _user_temporary
    return env


def finish():
    """Removes this run's folders."""
    for kind in list(_taken):
        discard(_taken.pop(kind))
    if _started:
        tempfile.tempdir = None
        os.environ.pop("TMPDIR", None)
        if _user_temporary is not None:
            os.environ["TMPDIR"] = _user_temporary
        _started.clear()
