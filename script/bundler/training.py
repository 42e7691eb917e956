"""The training run: the finished folder's launcher runs the program once and
the VM keeps a start-up archive of what it loaded."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from . import jars, scratch, x11
from .messages import fail, note, say

# How long a run ended with SIGTERM may take to shut down: the VM writes the archive
# then, and from JDK 24 assembles the cache in a child VM, which takes a while for a
# large program.
SHUTDOWN_SECONDS = 300
# How long past --train-seconds a run may take to start answering SIGTERM.
READY_SECONDS = 120
# The VM options that use a JDK 13-23 folder's archive, which is kept under a folder
# named after the folder's path (see train); they come last in its config.json.
DYNAMIC_ARCHIVE_OPTIONS = [
    "-XX:SharedArchiveFile=$APPDIR/jre/lib/server/classes.jsa:$APPDIR/trained$APPDIR/app.jsa",
    # Should the jars change in place, the VM would say on standard output that it
    # dropped the archive.
    "-Xlog:cds=off", "-Xlog:cds+dynamic=off"]


# The folders where a running program leaves its locks, sockets and other signs of a
# running instance (a single-instance lock in /tmp): each training run sees them
# through an overlay whose layer is in memory, so that what it leaves there is gone
# when it ends and the next run (the folder's after the one at /opt, a later bundle's)
# does not hand off to an instance that is not running.
SCRATCH_FOLDERS = ("/tmp", "/var/tmp", "/dev/shm")

# Overlays `kept` (folders, one a line, outer first) with layers in memory below
# "$old" (an empty folder, made a tmpfs here), then shows each of `through` (folders
# that the run writes for good: the folder and its archive) at the place of the same
# line of `onto`: its own, or the folder's place where it is trained before it is there.
# The layers are named relative to the working folder "$old": once /tmp is overlaid,
# a path through /tmp no longer leads to them. Then runs the command, as the user
# itself where the namespace made it root.
OVERLAYS = r"""
here=$(pwd -P)
mount -t tmpfs -o mode=700 bundle-layers "$old"
cd "$old"
IFS='
'
# Each folder as it is, taken before any overlay hides a folder within it.
i=0
for folder in $kept; do
  i=$((i + 1))
  mkdir "lower$i" "upper$i" "work$i"
  mount --rbind "$folder" "lower$i"
done
i=0
for folder in $through; do
  i=$((i + 1))
  mkdir "through$i"
  mount --rbind "$folder" "through$i"
done
# A user namespace's overlay may need to keep its own attributes as user.* ones
# (userxattr, Linux 5.11); where no overlay may be made, a scratch folder starts
# empty instead, as a fresh tmpfs of its own mode.
scratch=$(realpath -e """ + " ".join(SCRATCH_FOLDERS) + r""" 2>/dev/null || true)
i=0
for folder in $kept; do
  i=$((i + 1))
  options="lowerdir=lower$i,upperdir=upper$i,workdir=work$i"
  mkdir -p "$folder"  # below a folder made a fresh tmpfs
  mount -t overlay bundle-kept -o "$options" "$folder" 2>/dev/null ||
    mount -t overlay bundle-kept -o "$options,userxattr" "$folder" 2>/dev/null || {
    is_scratch=
    for path in $scratch; do [ "$path" != "$folder" ] || is_scratch=1; done
    if [ -z "$is_scratch" ]; then
      echo "the kernel refused an overlay on $folder" >&2
      exit 1
    fi
    mount -t tmpfs -o "mode=$(stat -c %a "lower$i")" bundle-scratch "$folder"
  }
  # The display's sockets stay reachable by their paths (/tmp/.X11-unix/X0).
  if [ -d "lower$i/.X11-unix" ]; then
    mkdir -p "$folder/.X11-unix"
    mount --rbind "lower$i/.X11-unix" "$folder/.X11-unix"
  fi
done
i=0
for folder in $onto; do
  i=$((i + 1))
  mkdir -p "$folder"  # in a fresh tmpfs
  # Recursive: in a user namespace a folder with a mount below it binds only whole.
  mount --no-canonicalize --rbind "through$i" "$folder"
done
unset IFS
cd "$here"  # into the overlay, should the working folder be one of them
# Where util-linux cannot (before 2.38), the run stays root in its namespace.
if [ "$user" != 0 ] && unshare --user --map-user="$user" --map-group="$group" true 2>/dev/null; then
  exec unshare --user --map-user="$user" --map-group="$group" -- "$@"
fi
exec "$@"
"""

# The folder's own run: only the scratch folders overlaid.
PRIVATE = r"""
old=$1 kept=$2 through=$3 onto=$4 user=$5 group=$6; shift 6
""" + OVERLAYS


def namespace():
    """The command that gives a run mount namespace of its own (a user namespace
    too, for a user other than root)."""
    command = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    return command


def identity():
    """The user and group the run has, as strings for the scripts (0 for root: none to take back)."""
    return str(os.geteuid()), str(os.getegid())


def scratch_folders():
    found = []
    for path in SCRATCH_FOLDERS:
        path = os.path.realpath(path)
        if os.path.isdir(path) and path not in found:
            found.append(path)
    return found


def inside(path, folders):
    return any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders)


def refusal(stderr):
    """Why a namespace's script stopped: its last line that says so, not mount's
    hint that follows its reason ("dmesg(1) may have more information ...")."""
    lines = [line.strip() for line in stderr.splitlines()
             if line.strip() and not line.strip().startswith("dmesg(1) may have more information")]
    return lines[-1] if lines else "?"


_private = {}


def private_wrap(folder, work, seen=None):
    """The command that runs the folder's training run with its own scratch folders,
    or () with a note where this user may not make the namespace. With `seen` (an
    empty folder), the run sees the folder there instead."""
    kept = scratch_folders()
    real = os.path.realpath(folder)
    pairs = [(real, seen)] if seen else []
    pairs += [(p, p) for p in dict.fromkeys([real, os.path.realpath(os.getcwd())])
              if inside(p, kept) and not (seen and p == real)]
    pairs = [(a, b) for a, b in pairs if "\n" not in a + b]
    if seen and (real, seen) not in pairs:
        return ()
    # Outer places first: the working folder's own would hide the folder shown inside it.
    pairs.sort(key=lambda pair: len(pair[1]))
    old = tempfile.mkdtemp(prefix="layers-", dir=work)
    wrap = namespace() + ["/bin/sh", "-ec", PRIVATE, "sh", old, "\n".join(kept), "\n".join(a for a, _ in pairs),
                          "\n".join(b for _, b in pairs), *identity()]
    key = "shown" if seen else "probe"
    if key not in _private:
        probe = subprocess.run(wrap + ["true"], capture_output=True, text=True)
        _private[key] = probe.returncode == 0
        if probe.returncode != 0 and not seen:
            note("the training run shares /tmp with other programs: its own view of it needs a mount namespace "
                 f"with overlays, which this user may not make ({refusal(probe.stderr)})")
    return wrap if _private[key] else ()


def shown_at(folder, place, work):
    """Whether the training run can see `folder` at `place` (an empty folder) through
    a namespace of its own, so that the folder goes there only once trained."""
    return bool(private_wrap(folder, work, os.path.realpath(place)))


def user_archive_options(feature, windows=False):
    """The VM options with which the program's first run on a user's machine writes a
    start-up archive into that user's cache (the launcher's $USERCACHE, a folder of
    the cache that belongs to the application folder) and later runs use it; none
    for a runtime before 13 or of unknown release. From JDK 19 the VM does it
    itself, and makes it anew when the jars or the runtime change; before, the
    launcher does, under a name that changes with them."""
    if feature is None or feature < 13:
        return []
    archive = "$USERCACHE\\app.jsa" if windows else "$USERCACHE/app.jsa"
    if feature >= 19:
        train = ["-XX:+AutoCreateSharedArchive", f"-XX:SharedArchiveFile={archive}"]
    else:
        train = [f"-XX:ArchiveClassesAtExit={archive}"]
    # The VM's warnings about classes it leaves out of the archive would go to standard output.
    return train + ["-Xlog:cds=off", "-Xlog:cds+dynamic=off"]


def check(options):
    """The training options' values, before anything is made."""
    given = [name for name, value in (("--train-seconds", options.train_seconds),
                                      ("--train-input", options.train_input)) if value is not None]
    if options.train_status != "0":
        given.append("--train-status")
    if given and not options.train:
        fail(f"{given[0]} is about the training run: it needs --train")
    if options.train_seconds is not None:
        try:
            seconds = float(options.train_seconds)
        except ValueError:
            seconds = 0
        if not 0 < seconds < float("inf"):
            fail(f"--train-seconds {options.train_seconds}: give a number of seconds greater than 0")
        options.train_seconds = seconds
        if "-Xrs" in options.vm_options:
            fail("--train-seconds ends the run with SIGTERM, which the VM leaves alone with --vm-option -Xrs: "
                 "the run would write no archive")
    if options.train_input is not None and not os.path.isfile(options.train_input):
        fail(f"no file at {options.train_input} (--train-input)")
    statuses = set()
    for word in str(options.train_status).split(","):
        try:
            statuses.add(int(word.strip()))
        except ValueError:
            fail(f"--train-status {options.train_status}: give exit statuses separated by commas, as in 0,1")
    options.train_status = statuses


def named_folders(folder):
    """(jar, entry) for each folder with files in it that a jar's manifest Class-Path
    names (LibreOffice's libreoffice.jar names "../"): the VM refuses to write an
    archive whose class path holds one."""
    found = []
    for top, folders, files in os.walk(folder):
        if top == folder:
            folders[:] = [f for f in folders if f not in ("jre", "trained")]
        for name in sorted(files):
            jar = os.path.join(top, name)
            # A file named .jar that is none is no class path's: the program reads it, if at all.
            if name.endswith(".jar") and zipfile.is_zipfile(jar):
                found += [(jar, entry) for entry, path in jars.class_path_entries(jar)
                          if os.path.isdir(path) and os.listdir(path)]
    return found


def class_path_folders(folder):
    """The folders with files in them on the class path of the folder's config.json."""
    with open(os.path.join(folder, "config.json")) as f:
        listed = json.load(f).get("classPath") or []
    return [p for p in listed if os.path.isdir(os.path.join(folder, p)) and os.listdir(os.path.join(folder, p))]


# The run's output: in a folder beside the application folder (never in it, which
# packages ship), kept where the run printed something, and only for a bundle that
# succeeds (a failed run's output is shown instead).
LOG_NAMES = ("stdout.log", "stderr.log")
_kept = []


def discard_logs():
    """Removes the logs this bundle kept: it failed after its training runs."""
    while _kept:
        shutil.rmtree(_kept.pop(), ignore_errors=True)


def train(folder, options, feature, write_config, log, seen=None, wrap=()):
    """Runs the finished folder's launcher once and returns the VM options that use
    the archive it leaves. The launcher itself runs it, so the archive records
    exactly the class path it will be given. `write_config(vm_args)` writes the
    folder's config.json with the given VM options added. `log` is the folder that
    keeps the run's output, if it printed any. A package trains the folder where it
    will be installed: `wrap` is a command that shows the folder at `seen` to the
    program it runs (and then becomes that program)."""
    shown = seen is not None and not wrap  # the folder's run, before the folder is at `seen`
    seen = seen or os.path.realpath(folder)
    listed = class_path_folders(folder)
    if listed:
        note(f"no training: the class path holds the folder {listed[0]} (--class-path), and JDK {feature} "
             "writes no archive for a class path with a folder that holds files")
        read_window_class(folder, options, seen, wrap)
        return []
    blocking = named_folders(folder)
    if blocking:
        jar, entry = blocking[0]
        note(f"no training: the Class-Path of {os.path.relpath(jar, folder)} names the folder {entry}, "
             f"and JDK {feature} writes no archive for a class path with a folder that holds files")
        read_window_class(folder, options, seen, wrap)
        return []
    counted = None
    if feature >= 24:
        # The ahead-of-time cache: classes loaded and linked, and profiles.
        archive = "app.aot"
        training = [f"-XX:AOTCacheOutput={os.path.join(seen, archive)}"]
        use = [f"-XX:AOTCache=$APPDIR/{archive}"]
    elif re.search(r"[^A-Za-z0-9._~/+-]", seen):
        # Such a VM maps the archive there but loads no class from it: the class
        # loader's URL of a jar differs from the path the archive holds.
        note(f"no training: JDK {feature} uses no archived class of a jar whose path has characters "
             f"that a URL escapes, as {seen} has; JDK 24 and later do")
        return []
    else:
        # A dynamic archive of the application's classes on top of the runtime's own.
        # Its class path holds the folder's path, so in any other place the VM would
        # map it, find that the path differs and drop it, at a cost that made a moved
        # folder start slower than an untrained one. It is kept under a folder named
        # after the folder's own path, which the option names through $APPDIR: in any
        # other place there is no such file and the VM takes the runtime's archive alone.
        archive = f"trained{seen}/app.jsa"
        os.makedirs(os.path.dirname(os.path.join(folder, archive)))
        training = [f"-XX:ArchiveClassesAtExit={os.path.join(seen, archive)}"]
        use = list(DYNAMIC_ARCHIVE_OPTIONS)
        # The VM says how many classes it archived: a run whose number is far below the
        # other run's did not run the program as that one did.
        counted = f"trained{seen}/classes.log"
        training.append(f"-Xlog:cds=info:file={os.path.join(seen, counted)}")
    write_config(training)
    ending = f", to be ended after {options.train_seconds:g} s" if options.train_seconds else ""
    where = f", as installed at {seen}, what it writes there and in the home folder then dropped" if wrap else ""
    say(f"training: {' '.join([options.name] + options.train_args)} (in {os.getcwd()}{where}{ending})")
    logs = scratch.beside(os.path.dirname(log), f"{os.path.basename(log)}-")
    layers = tempfile.mkdtemp(prefix="bundle-layers-")
    label = f"the run as installed at {seen}" if wrap else "the folder's run"
    try:
        if not wrap:
            # The folder's own run: /tmp and the other scratch folders of its own.
            wrap = private_wrap(folder, layers, seen if shown else None)
            if shown and not wrap:
                raise OSError(f"the training run cannot see the folder at {seen}")  # shown_at said it could
        watch = x11.watch(options, window_class_found(options))
        began = time.monotonic()
        status, by_us = run([*wrap, *options.platform.emulator(), os.path.join(seen, options.name)], options, logs,
                            watch)
        took = time.monotonic() - began
        if options.train_seconds and status is not None:
            say(f"training: the bundle ended the run after {options.train_seconds:g} s ({took:.1f} s with its "
                "shutdown)" if by_us else f"training: the program ended by itself after {took:.1f} s")
        path = os.path.join(folder, archive)
        classes = archived_classes(os.path.join(folder, counted)) if counted else None
        if status is None:
            problem = f"the training run did not end within {SHUTDOWN_SECONDS} s of SIGTERM (its output is above)"
        elif not (status in options.train_status or (by_us and status in (128 + signal.SIGTERM, -signal.SIGTERM))):
            problem = f"the training run failed with status {status} (its output is above)"
            if by_us:
                # A VM ended while it starts fails so.
                problem += (f"; SIGTERM ended it after {options.train_seconds:g} s: if the program had not "
                            "started yet, give a longer --train-seconds")
        elif by_us and status == -signal.SIGTERM:
            problem = ("SIGTERM ended the training run without the VM's shutdown, which writes the archive: "
                       "the VM had not yet started (give a longer --train-seconds) or leaves signals alone (-Xrs)")
        elif not by_us and options.train_seconds and took < options.train_seconds * EARLY:
            problem = (f"the training run ended by itself after {took:.1f} s, long before --train-seconds "
                       f"{options.train_seconds:g} (its output is above): a program that hands off to an "
                       "instance of itself that is already running ends so; close that instance, or, for a "
                       "program that ends by itself, leave out --train-seconds")
        elif not os.path.isfile(path) or os.path.getsize(path) == 0:
            problem = f"the training run left no archive {path}"
        elif (problem := compare_runs(classes, label)) is None:
            tell_output(logs, log)
            return use
        # The run's output, as it gave it, above the reason.
        for name, stream in zip(LOG_NAMES, (sys.stdout, sys.stderr)):
            stream.flush()
            with open(os.path.join(logs, name), "rb") as f:
                shutil.copyfileobj(f, stream.buffer)
            stream.flush()
        fail(problem)
    except BaseException:
        shutil.rmtree(logs, ignore_errors=True)
        raise
    finally:
        shutil.rmtree(layers, ignore_errors=True)
        if counted and os.path.lexists(os.path.join(folder, counted)):
            os.remove(os.path.join(folder, counted))


def window_class_found(options):
    """What a run's Watch calls once it has read the class of the program's windows:
    kept for the menu entry, and said at once, while the program still runs."""
    def found(name):
        options.found_window_class = name
        say(f"training: the program's windows have the class {name} (the menu entry's StartupWMClass)")
    return found


def read_window_class(folder, options, seen, wrap):
    """Where no archive can be written, a desktop program's run all the same for the
    class of its windows alone (the menu entry's StartupWMClass), where there is a
    display to read it from; what it prints is not kept, and how it ends counts for nothing."""
    watch = x11.watch(options, window_class_found(options))
    if watch is None:
        return
    say(f"training: {' '.join([options.name] + options.train_args)} for the class of its windows alone")
    logs = tempfile.mkdtemp(prefix="bundle-window-class-")
    layers = tempfile.mkdtemp(prefix="bundle-layers-")
    try:
        run([*(wrap or private_wrap(folder, layers)), *options.platform.emulator(), os.path.join(seen, options.name)],
            options, logs, watch)
    finally:
        shutil.rmtree(logs, ignore_errors=True)
        shutil.rmtree(layers, ignore_errors=True)


# A run that the bundle was to end after --train-seconds and that ended by itself
# within the first quarter of that time did not run as the vendor meant: a program
# that finds an instance of itself running hands its arguments over and ends within a
# second or two, where a desktop program or server runs until it is closed. A
# quarter leaves room for --train-seconds given generously to a program that ends by
# itself a little early; such a program needs no --train-seconds at all.
EARLY = 0.25
# Of two runs of one bundle (the one at /opt and the folder's, JDK 13-23), one that
# archived fewer than this share of the other's classes did not run the program as
# the other did: a run that handed off archives a few dozen classes of thousands.
FEWER = 0.5
_runs = []


def archived_classes(log):
    """The number of classes the VM archived, from its log, or None where it did not say."""
    try:
        with open(log, errors="replace") as f:
            found = re.findall(r"Number of classes (\d+)", f.read())
    except OSError:
        return None
    return int(found[-1]) if found else None


def compare_runs(classes, label):
    """None, or why the run's archive does not match the other run's of this bundle."""
    if classes is None:
        return None
    for other, count in _runs:
        (few, less), (many, more) = sorted([(classes, label), (count, other)])
        if few < many * FEWER:
            return (f"the training runs differ: {less} archived {few} classes, {more} {many}; {less} did not run "
                    "the program as the other did (did it hand off to a running instance of the program, or "
                    "find something that the other left?)")
    _runs.append((label, classes))
    return None


def run(command, options, logs, watch=None):
    """Runs the launcher with its output in files in `logs`; with --train-seconds ends
    it as a user closing the program would: SIGTERM, to which the VM (the launcher's
    own process) answers by running its shutdown, the archive's writing included.
    Returns the status (None for a run that would not end), and whether the run was
    ended here."""
    with open(os.path.join(logs, "stdout.log"), "wb") as out, open(os.path.join(logs, "stderr.log"), "wb") as err, \
            open(options.train_input or os.devnull, "rb") as given:
        process = subprocess.Popen(command + options.train_args, stdin=given, stdout=out, stderr=err,
                                   env=scratch.user_environment(), preexec_fn=scratch.die_with_bundle())
    try:
        # `watch(pid)` looks at the run's windows twice a second while it goes on.
        end = None if options.train_seconds is None else time.monotonic() + options.train_seconds
        while end is None or time.monotonic() < end:
            step = 0.5 if watch else None
            if end is not None:
                left = max(end - time.monotonic(), 0)
                step = left if step is None else min(step, left)
            try:
                return process.wait(timeout=step), False
            except subprocess.TimeoutExpired:
                if watch:
                    watch(process.pid)
        # A VM that does not yet answer SIGTERM would die of it without its shutdown; no
        # user can close a program that early either, so the run goes on until it does.
        deadline = time.monotonic() + READY_SECONDS
        while not answers_sigterm(process.pid) and time.monotonic() < deadline:
            try:
                return process.wait(timeout=0.05), False
            except subprocess.TimeoutExpired:
                pass
        # Only the launcher: from JDK 24 its VM assembles the cache in a child at exit.
        process.send_signal(signal.SIGTERM)
        try:
            return process.wait(timeout=SHUTDOWN_SECONDS), True
        except subprocess.TimeoutExpired:
            return None, True
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def answers_sigterm(pid):
    """Whether the process has a handler of its own for SIGTERM, which the VM sets as it
    starts (or True where that cannot be told)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
    except (OSError, StopIteration, IndexError):
        return True
    return bool(int(caught, 16) & (1 << (signal.SIGTERM - 1)))


def tell_output(logs, log):
    """Keeps the run's output at `log` (in place of an earlier run's) and says in one
    line where it went; a run that printed nothing leaves nothing."""
    counts = []
    for name in LOG_NAMES:
        with open(os.path.join(logs, name), "rb") as f:
            data = f.read()
        counts.append(data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0))
    if os.path.isdir(log) and not os.path.islink(log) and set(os.listdir(log)) <= set(LOG_NAMES):
        shutil.rmtree(log)  # an earlier bundle's, of another folder
    if sum(counts) == 0:
        shutil.rmtree(logs, ignore_errors=True)
        return
    if not os.path.lexists(log):
        os.rename(logs, log)
        logs = log
    # Else something else of that name is there: the log keeps its own name beside it.
    _kept.append(logs)
    say(f"training: {sum(counts)} lines of the run's output ({counts[0]} on standard output, "
        f"{counts[1]} on standard error) in {logs}")
