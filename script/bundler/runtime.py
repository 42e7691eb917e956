"""The Java runtime in the folder's jre/: made by jlink with the modules the
jars need, from the target JDK's jmods (supply.py says where they come from)."""

import hashlib
import os
import re
import shutil
import struct
import subprocess

from . import readings
from .messages import fail, note, say
from .tools import java_feature, run

PE_MACHINES = {0x14C: "32-bit x86", 0x8664: "x86-64", 0xAA64: "ARM64", 0x1C4: "ARM"}


# Modules that a module of the runtime loads at run time, by ServiceLoader or by
# reflection, rather than `requires`: jlink leaves them out, and the program fails
# only once it gets there. Found from the JDK's own module descriptors (`uses` of a
# service that a module outside the `requires` provides) and tried in linked runtimes.
# Each is (module, why, names): added where the runtime has the first module and, where
# `names` is not empty, the jars' classes name one of `names` (as a class or a string
# in their constant pools), the only ways a program gets to what loads the module.
RUN_TIME_MODULES = {
    # javac --release N reads the JDK's ct.sym through the zip file system:
    # "release version 8 not supported" without it. Whatever runs javac may ask for it.
    "jdk.compiler": (("jdk.zipfs", "javac's --release reads ct.sym through it", ()),),
    # javax.tools.ToolProvider.getSystemJavaCompiler() finds javac by ServiceLoader:
    # null without it (in-process javac); Ant loads com.sun.tools.javac.Main by name
    # ("Unable to find a javac compiler"). The rest of javax.tools is the compiler's API,
    # used where a compiler runs (Maven's jars use it, and its compiler plugin, fetched at
    # run time, asks ToolProvider). A program that names java.compiler only for
    # javax.lang.model (Rhino's Java interop) needs neither javac nor its 8 MB of ct.sym.
    "java.compiler": (("jdk.compiler", "the system compiler", (
        "javax/tools/ToolProvider", "javax.tools.ToolProvider", "com/sun/tools/javac", "com.sun.tools.javac",
        "javax/tools/", "javax.tools.")),),
    # Elliptic-curve cryptography (SunEC) is a module of its own up to JDK 21: without
    # it TLS to a server with an EC certificate fails ("handshake_failure"), and
    # jarsigner treats an EC-signed jar as unsigned. 200 KB. Any TLS connection may need
    # it, and nothing in the jars shows which will.
    "java.base": (("jdk.crypto.ec", "elliptic-curve TLS", ()),),
    # JNDI's dns: URLs (SRV lookups, as database drivers make them): "Cannot instantiate
    # class: com.sun.jndi.dns.DnsContextFactory" without it. 90 KB. DNS records come back
    # as attributes, which only a DirContext gives; or the factory is named by its name.
    "java.naming": (("jdk.naming.dns", "JNDI dns: lookups", (
        "javax/naming/directory/", "com.sun.jndi.dns", "com/sun/jndi/dns")),),
    # jshell's /edit: "Built-in editor not available" without it. Only the jshell tool
    # has /edit; the JShell API alone does not.
    "jdk.jshell": (("jdk.editpad", "jshell's /edit", ("jdk/jshell/tool/", "jdk.jshell.tool",
                                                       "jdk.internal.jshell.tool", "jdk/internal/jshell/tool/")),),
}
# Where jdeps cannot read the jars: every module of Java SE, and the JDK's modules
# that programs reach by name (reflection, a service, a requires of a library's
# module descriptor) rather than by a class that jdeps would see. Those that
# RUN_TIME_MODULES adds (jdk.crypto.ec, jdk.naming.dns, jdk.compiler) come as well.
FALLBACK_MODULES = (
    "java.se",
    # sun.misc.Unsafe, taken by reflection (JavaFX, Netty, serialisation libraries):
    # "NoClassDefFoundError: sun/misc/Unsafe" without it.
    "jdk.unsupported",
    # Zip and jar files opened as file systems (FileSystems.newFileSystem).
    "jdk.zipfs",
    # Dates, numbers and names in locales other than English (the CLDR data).
    "jdk.localedata",
    # Charsets beyond the common ones (Charset.forName("EUC-JP"), "IBM437").
    "jdk.charsets",
    # com.sun.management's MXBeans (the process's CPU load, heap dumps).
    "jdk.management",
    # JAAS login modules that a configuration file names.
    "jdk.security.auth",
    # What JavaFX's modules require: its Swing bridge, and its web view's DOM and
    # JavaScript objects (jdk.jsobject is JavaFX's own from JDK 24).
    "jdk.unsupported.desktop", "jdk.xml.dom", "jdk.jsobject",
)
# VM options that make the VM load a module as it starts, or it stops ("Module
# jdk.jfr not found").
VM_OPTION_MODULES = (("-XX:StartFlightRecording", "jdk.jfr"), ("-XX:FlightRecorderOptions", "jdk.jfr"),
                     ("-javaagent:", "java.instrument"), ("-Dcom.sun.management.jmxremote", "jdk.management.agent"),
                     ("-agentlib:jdwp=", "jdk.jdwp.agent"), ("-Xrunjdwp:", "jdk.jdwp.agent"))


def modules(jdk, jars, add_modules, vm_options, program_modules=None, content_jars=(), read_jars=()):
    """What jdeps finds the jars need, with the modules asked for; where jdeps cannot
    read the class path (a modular jar whose requirements are not there, say), the
    whole Java SE set and FALLBACK_MODULES. A modular program brings the JDK modules of its module graph.
    Then the modules those load at run time, where the jars (and `read_jars`, a modular
    program's own) reach what loads them: (the modules, [(module added, why)],
    [(module left out, why)])."""
    wanted = list(add_modules)
    # Modules the VM options add must be in the runtime too, where the JDK has them: the
    # others are the program's own, found on its module path.
    available = None
    for option in vm_options:
        if option.startswith("--add-modules="):
            if available is None:
                available = jdk_modules(jdk) or modules_of(jdk)
            wanted += [m for m in option.split("=", 1)[1].split(",") if m in available]
        wanted += [module for prefix, module in VM_OPTION_MODULES if option.startswith(prefix)]
    found = []
    unread = False
    if jars or content_jars or program_modules is None:
        result, why = run_jdeps(jdk, list(jars) + list(content_jars))
        if result is None and content_jars and jars:
            result, _ = run_jdeps(jdk, jars)
            if result is not None:
                note(f"jdeps could not read the {len(content_jars)} jars of --app-content with the program's "
                     f"({why}); the runtime has the modules the program's own jars need: "
                     "add those the others need with --add-modules")
        if result is None:
            available = available or jdk_modules(jdk) or modules_of(jdk)
            fallback = [m for m in FALLBACK_MODULES if m in available]
            note(f"jdeps cannot read the jars ({why}); the runtime gets every module of Java SE (java.se) and "
                 f"those that programs load by name: {', '.join(m for m in fallback if m != 'java.se')} "
                 "(add others with --add-modules)")
            result = ",".join(fallback)
            unread = True
        found.append(result)
    roots = list(dict.fromkeys(m for group in found + (program_modules or []) + wanted for m in group.split(",")))
    paths = list(dict.fromkeys(j.source for j in list(jars) + list(content_jars) + list(read_jars)))
    added, left = run_time_modules(jdk, roots, None if unread else paths)
    return ",".join(roots + [m for m, _ in added]), added, left


def modules_of(jdk):
    """The modules of a JDK, as its java lists them."""
    listed = run([os.path.join(jdk, "bin", "java"), "--list-modules"], "cannot list the JDK's modules")
    return {line.split("@")[0].strip() for line in listed.splitlines() if line.strip()}


def reaching(paths):
    """A function that gives, for class names and strings, (one of them, a jar whose
    classes name it) or None; the jars are read once, on first use, for every name
    of RUN_TIME_MODULES. With `paths` None (jars that jdeps cannot read), every name
    counts as named."""
    needles = sorted({n for entries in RUN_TIME_MODULES.values() for _, _, names in entries for n in names})
    found = None

    def reach(names):
        nonlocal found
        if paths is None:
            return names[0], None
        if found is None:
            found, _ = readings.cached("names", paths, needles, lambda: readings.reached(paths, needles))
        for name in names:
            if name in found:
                return name, found[name]
        return None

    return reach


def run_time_modules(jdk, roots, paths):
    """The modules of RUN_TIME_MODULES that the runtime of `roots` (and what they
    require) lacks, of those the JDK has, where the jars at `paths` reach them:
    ([(module, why)], [(module left out, why)])."""
    java = os.path.join(jdk, "bin", "java")

    def listed(*options):
        result = subprocess.run([java, *options, "--list-modules"], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
        return {line.split("@")[0] for line in result.stdout.split()} if result.returncode == 0 else set()

    available = jdk_modules(jdk) or listed()
    reach = reaching(paths)
    added, left = [], []
    while True:
        # What jlink will link: the roots and every module they require.
        linked = listed("--limit-modules", ",".join(m for m in roots + [m for m, _ in added] if m in available))
        more = []
        for module in sorted(linked):
            for extra, purpose, names in RUN_TIME_MODULES.get(module, ()):
                if (extra not in available or extra in linked or extra in dict(added) or extra in dict(more)
                        or extra in dict(left) or not provides(java, extra)):
                    continue
                hit = reach(names) if names else None
                if names and hit is None:
                    dotted = dict.fromkeys(n.replace("/", ".").rstrip(".") for n in names)
                    left.append((extra, f"{purpose}, for {module}: no class of the jars names "
                                        f"{' or '.join(dotted)}; --add-modules {extra} adds it"))
                elif hit is None:
                    more.append((extra, f"{purpose}, for {module}"))
                elif hit[1] is None:
                    more.append((extra, f"{purpose}, for {module}: jdeps could not read the jars"))
                else:
                    more.append((extra, f"{purpose}, for {module}: {hit[1]} names {hit[0]}"))
        if not more:
            return added, left
        added += more


def jdk_modules(jdk):
    """The JDK's modules, from its release file (an empty set where it does not say)."""
    try:
        with open(os.path.join(jdk, "release")) as f:
            found = re.search(r'^MODULES="([^"]*)"', f.read(), re.M)
    except OSError:
        return set()
    return set(found.group(1).split()) if found else set()


def provides(java, module):
    """Whether the JDK's module provides a service: from JDK 22 jdk.crypto.ec is an
    empty module, left for old command lines."""
    result = subprocess.run([java, "--describe-module", module], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    return any(line.startswith("provides ") for line in result.stdout.splitlines())


def run_jdeps(jdk, jars):
    """(the modules the jars need, None) as jdeps lists them, or (None, why) where
    jdeps cannot read them; kept in the user's cache for the same jars, the same
    JDK release and options, as jdeps gives the same answer. A class that the jars
    lack is left out of the reading rather than failing it, and a multi-release jar
    is read as the runtime (of the JDK's release) loads it."""
    options = ["--print-module-deps", "--ignore-missing-deps", "--multi-release", str(java_feature(jdk))]
    paths = [j.source for j in jars]
    try:
        with open(os.path.join(jdk, "release"), "rb") as f:
            release = hashlib.sha256(f.read()).hexdigest()
    except OSError:
        release = None
    if release is None:
        return read_jdeps(jdk, options, paths)
    answer, hit = readings.cached("jdeps", paths, [release, options],
                                  lambda: list(read_jdeps(jdk, options, paths)))
    if hit:
        readings.cache_note()
    return tuple(answer)


def read_jdeps(jdk, options, paths):
    command = [os.path.join(jdk, "bin", "jdeps"), *options, *paths]
    try:
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        fail(f"cannot run {command[0]}: {e.strerror}")
    if result.returncode != 0:
        # Its reason: the message of its exception or error, without the trace.
        said = [line.strip() for line in (result.stdout + result.stderr).splitlines()
                if line.strip() and not line.startswith(("\t", " "))]
        reasons = [re.sub(r"^(Exception in thread \S+ )?[\w.$]+(Exception|Error): |^Error: ", "", line)
                   for line in said]
        return None, (reasons[0] if reasons else f"status {result.returncode}")
    # Warnings (split packages) come first on the same stream; the list is the last line.
    lines = [line.strip() for line in result.stdout.splitlines()
             if re.fullmatch(r"[\w.]+(,[\w.]+)*", line.strip())]
    return (lines[-1] if lines else "java.base"), None


def compression(feature, trained):
    """jlink's options for the runtime's modules: zipped (a third smaller) only where a
    trained AOT cache (JDK 24 and later) holds nearly every class the program loads, so
    that the VM reads few of them from the modules; an untrained folder or a JDK 17
    archive leaves hundreds of classes to be read and inflated there at start-up."""
    return ["--compress=zip-6"] if trained and feature >= 24 else []


def strip_options(feature, foreign, strip_java_debug):
    """jlink's options that strip the runtime. The JDK's classes keep their line
    numbers and source file names unless `strip_java_debug`, so that a trace of a
    JDK frame reads as under java (Integer.java:652, not Unknown Source). Native
    debug symbols are stripped where this machine's objcopy can (JDK 13 and later
    have a plugin of their own for it): not another machine's libraries, on which
    it fails one by one."""
    options = ["--strip-java-debug-attributes"] if strip_java_debug else []
    if not foreign and feature >= 13 and shutil.which("objcopy"):
        options.append("--strip-native-debug-symbols=exclude-debuginfo-files")
    return options


def make_linux(jdk, jars, add_modules, vm_options, jre, compress=(), jmods=None, emulator=(),
               program_modules=None, content_jars=(), strip_java_debug=False, dump=True, read_jars=()):
    """The runtime, by the jlink of `jdk`: of its own modules, or of the `jmods`
    folder of a JDK for another machine, whose programs run here under the
    command `emulator` (or, where not `dump`, not at all: Windows)."""
    chosen, added, left = modules(jdk, jars, add_modules, vm_options, program_modules, content_jars, read_jars)
    say(f"runtime: {chosen}")
    # Why each module beyond what jdeps found and what was asked for is there, or not.
    for module, why in added:
        say(f"  + {module}: {why}")
    for module, why in left:
        say(f"  - {module} ({why})")
    source = [] if jmods is None else ["--module-path", jmods]
    run([os.path.join(jdk, "bin", "jlink"), "--add-modules", chosen, *source,
         *strip_options(java_feature(jdk), jmods is not None, strip_java_debug), "--no-man-pages",
         "--no-header-files", *compress, "--output", jre], "jlink could not make the runtime")
    if not dump:
        return
    # The runtime's own class-data archive, so the program starts as fast as on the full JDK.
    run([*emulator, os.path.join(jre, "bin", "java"), "-Xshare:dump"], "the runtime's class-data archive failed")


def module_packages(jre, runnable, emulator=()):
    """A function that gives the packages of a module of the runtime in jre, or
    None where the runtime lacks the module. Modules come from the runtime's
    release file; packages, where it cannot run here (under `emulator`, where
    given), are not checked (every package counts as there)."""
    try:
        with open(os.path.join(jre, "release")) as f:
            release = f.read()
    except OSError:
        return None
    found = re.search(r'^MODULES="([^"]*)"', release, re.M)
    if not found:
        return None
    present = set(found.group(1).split())
    cache = {}

    def packages(module):
        if module not in present:
            return None
        if not runnable:
            return _Everything()
        if module not in cache:
            result = subprocess.run([*emulator, os.path.join(jre, "bin", "java"), "--describe-module", module],
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL)
            # "exports p", "contains p", "qualified exports p to m ..."
            cache[module] = set()
            for line in result.stdout.splitlines():
                words = line.split()
                if words[:1] == ["qualified"]:
                    words = words[1:]
                if len(words) > 1 and words[0] in ("exports", "contains", "opens"):
                    cache[module].add(words[1])
        return cache[module]

    return packages


class _Everything:
    def __contains__(self, item):
        return True


def pe_image(path):
    """(machine, is_dll, subsystem) from a PE file's headers (subsystem None where the file ends
    before it), or None when it is no PE image."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return None
            f.seek(struct.unpack_from("<I", head, 0x3C)[0])
            # The file header, and the optional header up to its subsystem.
            header = f.read(24 + 70)
    except OSError:
        return None
    if len(header) < 24 or header[:4] != b"PE\0\0":
        return None
    machine, characteristics = struct.unpack_from("<H", header, 4)[0], struct.unpack_from("<H", header, 22)[0]
    subsystem = struct.unpack_from("<H", header, 24 + 68)[0] if len(header) >= 24 + 70 else None
    return machine, bool(characteristics & 0x2000), subsystem


def machine_name(machine):
    return PE_MACHINES.get(machine, f"machine 0x{machine:x}")


def check_windows(runtime, machine, target_for):
    """That `runtime` is a Windows runtime for the PE machine `machine`; `target_for(m)`
    names the target that takes a runtime for the machine m, if any, for the message."""
    wanted = f"a Windows Java runtime for {machine_name(machine)}"
    dlls = [os.path.join(runtime, "bin", vm, "jvm.dll") for vm in ("server", "client")]
    present = [d for d in dlls if os.path.isfile(d)]
    if not present:
        fail(f"the runtime {runtime} is not {wanted}: it has neither bin/server/jvm.dll nor bin/client/jvm.dll")
    for dll in present:
        found = pe_image(dll)
        if found is None or not found[1]:
            fail(f"the runtime {runtime} is not {wanted}: {dll} is not a Windows DLL")
        if found[0] != machine:
            target = target_for(found[0])
            fail(f"the runtime {runtime} is not {wanted}: {dll} is built for {machine_name(found[0])}"
                 + (f"; bundle it with --target {target}" if target else ""))
