"""The training run: the finished folder's launcher runs the program once and
the VM keeps a start-up archive of what it loaded."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import jars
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
            if name.endswith(".jar"):
                jar = os.path.join(top, name)
                found += [(jar, entry) for entry, path in jars.class_path_entries(jar)
                          if os.path.isdir(path) and os.listdir(path)]
    return found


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
    seen = seen or os.path.realpath(folder)
    blocking = named_folders(folder)
    if blocking:
        jar, entry = blocking[0]
        note(f"no training: the Class-Path of {os.path.relpath(jar, folder)} names the folder {entry}, "
             f"and JDK {feature} writes no archive for a class path with a folder that holds files")
        return []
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
    write_config(training)
    ended = f", ended after {options.train_seconds:g} s" if options.train_seconds else ""
    where = f", as installed at {seen}, what it writes there and in the home folder then dropped" if wrap else ""
    say(f"training: {' '.join([options.name] + options.train_args)} (in {os.getcwd()}{where}{ended})")
    logs = tempfile.mkdtemp(prefix=f"{os.path.basename(log)}-", dir=os.path.dirname(log))
    try:
        status, by_us = run([*wrap, *options.platform.emulator(), os.path.join(seen, options.name)], options, logs)
        path = os.path.join(folder, archive)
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
        elif not os.path.isfile(path) or os.path.getsize(path) == 0:
            problem = f"the training run left no archive {path}"
        else:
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


def run(command, options, logs):
    """Runs the launcher with its output in files in `logs`; with --train-seconds ends
    it as a user closing the program would: SIGTERM, to which the VM (the launcher's
    own process) answers by running its shutdown, the archive's writing included.
    Returns the status (None for a run that would not end), and whether the run was
    ended here."""
    with open(os.path.join(logs, "stdout.log"), "wb") as out, open(os.path.join(logs, "stderr.log"), "wb") as err, \
            open(options.train_input or os.devnull, "rb") as given:
        process = subprocess.Popen(command + options.train_args, stdin=given, stdout=out, stderr=err)
    try:
        try:
            return process.wait(timeout=options.train_seconds), False
        except subprocess.TimeoutExpired:
            pass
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
