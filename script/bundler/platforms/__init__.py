"""The target platforms, one module each: what a bundle for one kind of machine
needs that a bundle for another does differently. Every other step asks the
target's module rather than testing the target's name.

A target module has these names (linux.py and windows.py hold what the targets
of one system share):

NAME                the --target name
WINDOWS             whether its programs are Windows programs (an .exe launcher, a
                    console twin, resources and a signature in the exe)
SUFFIX              the launcher's file name suffix ("" or ".exe")
FORMATS             its package formats: {--package name: module of bundler.package}
LIBRARY_SEPARATOR   what separates the entries of java.library.path
RUNTIME             what --runtime names for it (a phrase for messages), or None where
                    it takes no --runtime (its runtime is made by jlink from --jdk)
JDK_TOOLS           the programs of bin/ that the bundle needs from --jdk
RUNS_HERE           whether this machine runs its runtime's java (which tells the
                    packages of the runtime's modules)
DEB_ARCH, RPM_ARCH  Linux targets: the architecture names of the .deb and the .rpm
MACHINE, MSI_ARCH   Windows targets: the PE machine of its launcher and runtime, and
                    wixl's --arch for its MSI

check(options)                  what it alone refuses, before anything is made (--train
                                where its runtime cannot run here, say)
default_name(options)           the launcher's file name where --name is not given
default_launcher(options)       the launcher to ship where --launcher is not given
runtime_feature(options, jdk)   the feature release of the runtime the folder gets (or None),
                                once a given runtime is known to be one for the target
prepare_launcher(options, jdk, work, launcher)
                                the launcher as shipped (resources linked in, signed)
make_runtime(options, jdk, jars, launcher, jre, feature)
                                writes the folder's runtime at jre
is_native_library(name)         whether a file of that name is a native library
emulator()                      Linux targets: the command that runs the target's programs on
                                this machine ([] where they run as they are)
"""

import importlib

from ..messages import fail

# The --target names, each with its module.
TARGETS = {
    "linux-x64": "linux_x64",
    "linux-arm64": "linux_arm64",
    "windows-x86": "windows_x86",
    "windows-x64": "windows_x64",
}


def get(name):
    """The module of the target `name`; an unknown one stops the bundle."""
    if name not in TARGETS:
        fail(f"unknown --target {name}: {spoken(TARGETS)}")
    return importlib.import_module(f".{TARGETS[name]}", __name__)


def naming(which):
    """The targets whose module `which` takes, as a message names them: "a, b or c"."""
    return spoken([name for name in TARGETS if which(get(name))])


def spoken(names):
    names = list(names)
    return f"{', '.join(names[:-1])} or {names[-1]}" if len(names) > 1 else "".join(names)
