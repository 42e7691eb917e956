"""A modular program (--module, --module-path): its modular jars, its main
module and class, and the runtime's modules from its module graph as java
resolves it."""

import os
import re
import subprocess
import sys
import zipfile

from .jars import Jar
from .messages import fail, note

FOLDER = "mods"


def collect(paths):
    """The modular jars, in the order given: a jar, or every jar of a folder."""
    jars = []
    for path in paths:
        if os.path.isfile(path):
            found = [path]
        elif os.path.isdir(path):
            found = sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(".jar"))
            if not found:
                fail(f"--module-path {path}: the folder holds no jar")
        else:
            fail(f"no jar or folder at {path} (--module-path)")
        for source in found:
            jar = Jar(os.path.normpath(os.path.abspath(source)))
            jar.place = f"{FOLDER}/{os.path.basename(source)}"
            if any(j.place == jar.place for j in jars):
                fail(f"--module-path: two jars named {os.path.basename(source)}; rename one")
            jars.append(jar)
    return jars


def automatic(jars):
    """The jars without a module descriptor, automatic modules: they require nothing
    by name, so only jdeps can tell which JDK modules their code needs."""
    found = []
    for jar in jars:
        try:
            with zipfile.ZipFile(jar.source) as z:
                names = z.namelist()
        except (zipfile.BadZipFile, OSError) as e:
            fail(f"cannot read the jar {jar.source}: {e}")
        if not any(n == "module-info.class" or re.fullmatch(r"META-INF/versions/\d+/module-info\.class", n)
                   for n in names):
            found.append(jar)
    return found


def run_java(jdk, arguments, what):
    java = os.path.join(jdk, "bin", "java")
    try:
        return subprocess.run([java, *arguments], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        fail(f"{what} (cannot run {java}: {e.strerror})")


def native_libraries(paths, is_native_library):
    """The native libraries in the --module-path folders, as (source, place): they
    go beside the jars, where a module that loads its own (JavaFX) looks first."""
    found = []
    for path in paths:
        if os.path.isdir(path):
            found += [(os.path.join(path, n), f"{FOLDER}/{n}") for n in sorted(os.listdir(path))
                      if is_native_library(n) and os.path.isfile(os.path.join(path, n))]
    return found


def path_modules(jdk, jars):
    """The names of the modules on the module path, as java finds them there."""
    result = run_java(jdk, ["--module-path", os.pathsep.join(j.source for j in jars), "--list-modules"],
                      "cannot list the modules of --module-path")
    if result.returncode != 0:
        sys.stderr.write("".join(f"  java: {line}\n" for line in result.stderr.splitlines()[:5]))
        fail("--module-path: java cannot read its modules (its words are above)")
    # "name location", and "automatic" after it for a jar without a module descriptor.
    return [line.split()[0].split("@")[0] for line in result.stdout.splitlines()
            if len(line.split()) in (2, 3) and not line.split()[1].startswith("jrt:/")]


def class_path_roots(jdk, jars, add_modules, vm_options):
    """For a class path program with --module-path: the modules of the path that
    --add-modules names (those the VM adds at every start, as java --add-modules
    does), and the bundle's --add-modules without them (the JDK's, for jlink)."""
    on_path = set(path_modules(jdk, jars))
    roots, rest = [], []
    for name in (m.strip() for group in add_modules for m in group.split(",") if m.strip()):
        (roots if name in on_path else rest).append(name)
    given = [m for o in vm_options if o.startswith("--add-modules=") for m in o.split("=", 1)[1].split(",")]
    if not on_path:
        note("--module-path holds no module")
    elif not roots and not any(m in on_path for m in given):
        note("--module-path: --add-modules names none of its modules, so the VM resolves none of them at "
             f"start, as java does; name those the program uses, as in --add-modules {sorted(on_path)[0]}")
    return list(dict.fromkeys(roots)), rest


def runtime_modules(jdk, jars, module, vm_options):
    """The JDK's modules in the program's module graph: those its own modules
    require or bind, as `java -m` resolves them (java --show-module-resolution),
    with the modules the VM options add. A module or main class java cannot
    find stops the bundle with java's words. Without `module`, a class path
    program's: the graph of the modules the VM options add from the path."""
    module_options = [o for o in vm_options if o.startswith(("--add-modules=", "--limit-modules=",
                                                             "--add-reads=", "--upgrade-module-path="))]
    start = ["--dry-run", "-m", module] if module else ["-version"]
    result = run_java(jdk, ["--module-path", os.pathsep.join(j.source for j in jars), *module_options,
                            "--show-module-resolution", *start], "cannot resolve the modules")
    if result.returncode != 0:
        lines = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()
                 and not re.match(r"^\S+ (requires|binds) \S+ \S+$|^root \S+ \S+$", line)]
        sys.stderr.write("".join(f"  java: {line}\n" for line in lines[:5]))
        if not module:
            fail("--module-path: java cannot resolve the modules that --add-modules names (its words are above)")
        fail(f"--module {module}: java cannot start it from --module-path (its words are above)")
    program, wanted = set(), []
    for line in result.stdout.splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "root" and not words[2].startswith("jrt:/"):
            program.add(words[1])
        elif len(words) == 4 and words[1] in ("requires", "binds") and not words[3].startswith("jrt:/"):
            program.add(words[2])
    for line in result.stdout.splitlines():
        words = line.split()
        # A class path program's default roots are every JDK module: the path's alone count.
        if len(words) == 3 and words[0] == "root" and words[2].startswith("jrt:/") and module:
            wanted.append(words[1])
        elif len(words) == 4 and words[0] in program and words[3].startswith("jrt:/"):
            wanted.append(words[2])
    return list(dict.fromkeys(wanted)) or ["java.base"]
