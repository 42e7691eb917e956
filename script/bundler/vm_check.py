"""The folder's VM options, tried once before the folder is shipped: a VM that
refuses them would refuse them at every start of the program."""

import glob
import json
import os
import re
import shutil
import struct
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
    # The JDK whose jlink made the runtime is of its release.
    supply = getattr(options, "supply", None)
    candidates = (([supply.tools] if supply else []) + ([options.jdk] if options.jdk else [])
                  + sorted(glob.glob("/usr/lib/jvm/*")))
    for home in candidates:
        java = os.path.join(home, "bin", "java")
        if feature is not None and os.access(java, os.X_OK) and os.path.isfile(os.path.join(home, "release")):
            try:
                if java_feature(home) == feature:
                    return java
            except Failure:  # no readable release file: no candidate
                continue
    return None


# The probe's class, whose main ends the VM at once. Its name is no program's.
PROBE_CLASS = "bundle_vm_check/Probe"
PROBE_FOLDER = ".bundle-vm-check"


def probe_class():
    """The class file of PROBE_CLASS, written out here rather than compiled: a public
    class whose `public static void main(String[])` calls System.exit(0), so that
    threads an agent started do not keep the VM; class file version 52, which every
    runtime from 8 loads."""
    def utf8(text):
        data = text.encode()
        return b"\x01" + struct.pack(">H", len(data)) + data

    def ref(tag, *indexes):
        return bytes([tag]) + b"".join(struct.pack(">H", i) for i in indexes)

    pool = [utf8(PROBE_CLASS), ref(7, 1), utf8("java/lang/Object"), ref(7, 3),  # 1-4: this and super class
            utf8("main"), utf8("([Ljava/lang/String;)V"), utf8("Code"),  # 5-7
            utf8("java/lang/System"), ref(7, 8), utf8("exit"), utf8("(I)V"), ref(12, 10, 11),  # 8-12
            ref(10, 9, 12)]  # 13: System.exit(int)
    # iconst_0, invokestatic #13, return; stack 1, locals 1, no exception table or attributes
    code = struct.pack(">HHI", 1, 1, 5) + b"\x03\xb8" + struct.pack(">H", 13) + b"\xb1" + struct.pack(">HH", 0, 0)
    method = struct.pack(">HHHH", 0x0009, 5, 6, 1) + struct.pack(">HI", 7, len(code)) + code
    return (b"\xca\xfe\xba\xbe" + struct.pack(">HHH", 0, 52, len(pool) + 1) + b"".join(pool)
            + struct.pack(">HHHHHH", 0x0021, 2, 4, 0, 0, 1) + method + struct.pack(">H", 0))


def check(options, folder, work, plan):
    """Tries the folder's VM options once, $APPDIR standing for `folder` (the staged
    folder, so that what the options name there is found), where the VM reads every
    option as it starts, agents and the system class loader included.

    Where the runtime runs here (under its emulator for another machine), the folder's
    own launcher starts it as on the user's machine (the same JNI start, which takes
    none of the java command's own options) with the program's class and module
    path and a probe class whose main returns at once. For a Windows runtime a JDK
    of its release here starts `java OPTIONS -version`. What the VM writes in the
    folder (-Xlog:gc:file=$APPDIR/gc.log), and the probe, are removed again."""
    feature = plan.feature
    foreign = not options.platform.RUNS_HERE
    if foreign:
        java = host_java(options, feature)
        if java is None:
            release = f"JDK {feature}" if feature is not None else "JDK of the runtime's release"
            note(f"the VM options were not checked: no {release} on this machine to try them with "
                 "(give one with --jdk)")
            return
        whose = f"the VM of {os.path.dirname(os.path.dirname(java))} (for the {options.target} runtime)"
        vm_args = plan.checked_options()
    else:
        whose = "the runtime's VM"
        vm_args = plan.vm_args
    tried_options = [o for o in (tried(option, folder, foreign, options.platform.WINDOWS) for option in vm_args)
                     if o is not None]
    before = _listing(folder)
    config = os.path.join(folder, "config.json")
    kept = None
    if foreign:
        command = [java, *tried_options, "-version"]
    else:
        # A runtime of another machine runs under its emulator.
        command = [*options.platform.emulator(), os.path.join(folder, options.name)]
        if os.path.isfile(config):  # a finished folder's, tried again
            with open(config, "rb") as f:
                kept = f.read()
        write_probe(folder, plan.start, tried_options)
    # The user's own option variables are not the folder's.
    env = {k: v for k, v in os.environ.items() if k not in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS")}
    cwd = tempfile.mkdtemp(dir=work, prefix="vm-check-")
    try:
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, cwd=cwd,
                                env=env, timeout=120)
    except OSError as e:
        fail(f"cannot run {command[0]} to check the VM options: {e.strerror}")
    except subprocess.TimeoutExpired:
        fail(f"the VM did not start within 120 s with the folder's VM options ({' '.join(vm_args)})")
    finally:
        _remove_new(folder, before)
        if kept is not None:
            with open(config, "wb") as f:
                f.write(kept)
    # The VM's words go to both streams; -version's three lines end standard error.
    errors = result.stderr.splitlines()
    if foreign and not result.returncode:
        errors = errors[:-3]
    said = [line for line in result.stdout.splitlines() + errors
            if line.strip() and line not in JAVA_COMMAND_LINES]
    if result.returncode != 0:
        # The VM's words, without the frames of a trace, and its reasons before its
        # warnings and its log lines ("[0.069s][warning][cds] ..." from JDK 21 with a
        # class loader); the launcher's own line ("could not be created") only where the
        # VM said nothing.
        words = [line.strip() for line in said if not line.startswith(("\t", " "))]
        own = [line for line in words if line.startswith(f"{options.name}: ")]
        words = [line for line in words if line not in own] or own
        reasons = [line for line in words if not re.search(r"^WARNING|VM warning:|^(\[[^\]]*\])+\s", line)] or words
        fail(f"{whose} refuses the VM options: " + ("; ".join(reasons[:3]) or f"status {result.returncode}"))
    if said and not foreign:
        # What the VM would print at every start of the program: a warning, mostly.
        note("with the folder's VM options the VM says at every start: " + "; ".join(said[:3]))


def write_probe(folder, start, vm_args):
    """The folder's config.json for the probe's start: the program's class path (with
    the probe's folder after it) and module path, and for a modular program its main
    module resolved as `-m` resolves it, but the probe's main class."""
    path = os.path.join(folder, PROBE_FOLDER, *PROBE_CLASS.split("/")) + ".class"
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(probe_class())
    class_path = start.get("classPath") or ([start["jar"]] if "jar" in start else [])
    config = {"classPath": [*class_path, PROBE_FOLDER], "mainClass": PROBE_CLASS.replace("/", "."),
              "launchReport": False}
    if start.get("modulePath"):
        config["modulePath"] = start["modulePath"]
        # A class path program's modules are in vmArgs' --add-modules already.
        if "mainModule" in start:
            vm_args = vm_args + ["--add-modules=" + start["mainModule"].partition("/")[0]]
    config["vmArgs"] = vm_args
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)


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
