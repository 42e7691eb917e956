"""The launcher the folder ships."""

import os
import subprocess
import sys

from . import modes
from .messages import fail
from .tools import run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The launchers an installed or unpacked release ships beside this package, one
# folder per target (script/release); a checkout has none and builds its own.
RELEASED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "launchers")


def released(target, name):
    """The release's launcher for the target, or None where this is a checkout."""
    return os.path.join(RELEASED, target, name) if os.path.isdir(RELEASED) else None


def built(preset, target_name):
    """The release's launcher of the target named as the preset; in a checkout, the
    one of its build, built where it is missing."""
    shipped = released(preset, target_name)
    if shipped:
        return shipped
    launcher = os.path.join(ROOT, "build", preset, target_name)
    if not os.path.isfile(launcher):
        for command in (["cmake", "--preset", preset, "-S", ROOT],
                        ["cmake", "--build", os.path.join(ROOT, "build", preset), "--target",
                         target_name.split(".")[0]]):
            run(command, f"could not build {target_name}")
    return launcher


def portable(machine=None):
    """launcher-linux as shipped: compiled in a Debian 11 root so that it starts
    wherever the runtime does, built where missing or out of date; for x86-64,
    or cross-compiled for `machine` ("aarch64"). Its progress shows on standard
    output (the root takes a minute or two, once). A release ships both."""
    shipped = released("linux-arm64" if machine == "aarch64" else "linux-x64", "launcher-linux")
    if shipped:
        return shipped
    build = os.path.join(ROOT, "linux", "portable", "build.sh")
    sys.stdout.flush()
    try:
        result = subprocess.run([build] + ([f"--{machine}"] if machine else []), stdout=subprocess.PIPE,
                                stderr=sys.stdout, text=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        fail(f"cannot run {build}: {e.strerror}")
    if result.returncode != 0:
        fail(f"could not build launcher-linux ({os.path.relpath(build, ROOT)} exited with status "
             f"{result.returncode}, its output is above); give a launcher with --launcher")
    return result.stdout.strip()


def choose(options):
    launcher = options.launcher or options.platform.default_launcher(options)
    if not os.path.isfile(launcher):
        fail(f"no launcher at {launcher}")
    return launcher


def install(launcher, folder, name):
    target = os.path.join(folder, name)
    # A program's mode, whatever the given file's (never setuid or writable by others).
    modes.copy(launcher, target, modes.PROGRAM)
