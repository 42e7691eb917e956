"""The folder's VM options, tried once before the folder is shipped: a VM that
refuses them would refuse them at every start of the program."""

import glob
import os
import re
import shutil
import subprocess
import tempfile

from .messages import Failure, fail, note
from .tools import java_feature

# What the java command adds to the VM's own words when the VM will not start.
JAVA_COMMAND_LINES = ("Error: Could not create the Java Virtual Machine.",
                      "Error: A fatal exception has occurred. Program will exit.")


def host_java(options, feature):
    """A java of this machine that can stand in for a runtime that does not run here:
    a JDK of the same feature release (--jdk, or one in /usr/lib/jvm), or None."""
    candidates = ([options.jdk] if options.jdk else []) + sorted(glob.glob("/usr/lib/jvm/*"))
    for home in candidates:
        java = os.path.join(home, "bin", "java")
        if feature is not None and os.access(java, os.X_OK) and os.path.isfile(os.path.join(home, "release")):
            try:
                if java_feature(home) == feature:
                    return java
            except Failure:  # no readable release file: no candidate
                continue
    return None


def check(options, folder, work, vm_args, feature):
    """Starts a VM once with the folder's VM options, $APPDIR standing for `folder`
    (the staged folder, so that what the options name there is found), as
    `java OPTIONS -version`: the VM reads every option as it starts, agents and the
    system class loader included. (The options that only the java command takes,
    which it would take here and the VM refuses at the launcher's start, are refused
    by options.py beforehand.) What the VM writes in the folder
    (-Xlog:gc:file=$APPDIR/gc.log) is removed again."""
    foreign = not options.platform.RUNS_HERE
    if foreign:
        java = host_java(options, feature)
        if java is None:
            release = f"JDK {feature}" if feature is not None else "JDK of the runtime's release"
            note(f"the VM options were not checked: no {release} on this machine to try them with "
                 "(give one with --jdk)")
            return
        whose = f"the VM of {os.path.dirname(os.path.dirname(java))} (for the {options.target} runtime)"
    else:
        java = os.path.join(folder, "jre", "bin", "java")
        whose = "the runtime's VM"
    # A runtime of another machine that runs here runs under its emulator.
    emulator = [] if foreign else options.platform.emulator()
    tried_options = [tried(option, folder, foreign, options.platform.WINDOWS) for option in vm_args]
    command = [*emulator, java, *[option for option in tried_options if option is not None], "-version"]
    before = _listing(folder)
    # The user's own option variables are not the folder's.
    env = {k: v for k, v in os.environ.items() if k not in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS")}
    cwd = tempfile.mkdtemp(dir=work, prefix="vm-check-")
    try:
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, cwd=cwd,
                                env=env, timeout=120)
    except OSError as e:
        fail(f"cannot run {java} to check the VM options: {e.strerror}")
    except subprocess.TimeoutExpired:
        fail(f"the VM did not start within 120 s with the folder's VM options ({' '.join(vm_args)})")
    finally:
        _remove_new(folder, before)
    # The VM's words go to both streams; -version's three lines end standard error.
    errors = result.stderr.splitlines()
    said = [line for line in result.stdout.splitlines() + (errors if result.returncode else errors[:-3])
            if line.strip() and line not in JAVA_COMMAND_LINES]
    if result.returncode != 0:
        # The VM's words, without the frames of a trace, and its reasons before its warnings
        # and its log lines ("[0.069s][warning][cds] ..." from JDK 21 with a class loader).
        words = [line.strip() for line in said if not line.startswith(("\t", " "))]
        reasons = [line for line in words if not re.search(r"^WARNING|VM warning:|^(\[[^\]]*\])+\s", line)] or words
        fail(f"{whose} refuses the VM options: " + ("; ".join(reasons[:3]) or f"status {result.returncode}"))
    if said and not foreign:
        # What the VM would print at every start of the program: a warning, mostly.
        note("with the folder's VM options the VM says at every start: " + "; ".join(said[:3]))


def tried(option, folder, foreign, windows):
    """The option as the check gives it, or None for one the check leaves out: $APPDIR
    as the launcher expands it, the archive in the user's cache left out, and a
    debugger agent that would wait for its debugger told not to. For a runtime of another machine no native agent (its library does
    not load here); for a Windows one, '\\' as '/' (the host's VM would not find
    $APPDIR\\agent.jar)."""
    if foreign and (option.startswith("-agentpath:") or (option.startswith("-agentlib:")
                                                         and not option.startswith("-agentlib:jdwp="))):
        return None
    # The archive in the user's cache is the launcher's to name; without it the
    # VM refuses -XX:+AutoCreateSharedArchive.
    if "$USERCACHE" in option or option == "-XX:+AutoCreateSharedArchive":
        return None
    if windows:
        option = option.replace("\\", "/")
    option = option.replace("$APPDIR", folder)
    if option.startswith(("-agentlib:jdwp=", "-Xrunjdwp:")):
        option = option.replace("suspend=y", "suspend=n")
    return option


def _listing(folder):
    found = set()
    for top, dirs, files in os.walk(folder):
        found.update(os.path.join(top, name) for name in dirs + files)
    return found


def _remove_new(folder, before):
    for path in sorted(_listing(folder) - before, key=len):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.remove(path)
