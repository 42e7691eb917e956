"""Linux on aarch64 (ARM servers and laptops, the Raspberry Pi): the launcher
cross-compiled in the Debian 11 root; the runtime made by this machine's jlink
from the jmods of the aarch64 JDK given with --runtime; the runtime's archive
and the training run made by that runtime itself, under qemu-aarch64-static
where this machine is no aarch64 one."""

import os
import platform

from .. import launcher
from ..messages import fail
from ..package import elf
from ..tools import java_feature, require
from .linux import *  # noqa: F401,F403 (what every Linux target does)
from ..supply import check_release
from . import linux

NAME = "linux-arm64"
RUNS_HERE = True  # emulated where need be
DEB_ARCH = "arm64"
RPM_ARCH = "aarch64"
RUNTIME = "the aarch64 JDK (with its jmods) that the runtime is made from (--runtime temurin:21 fetches one)"
AARCH64 = 183  # the ELF machine
LOADER = "lib/ld-linux-aarch64.so.1"
API = ("linux", "aarch64")  # the runtime API's names of the OS and architecture


def check(options):
    linux.check(options)
    if emulator():
        # qemu finds the aarch64 C library where QEMU_LD_PREFIX says, else at its own place.
        prefix = os.environ.get("QEMU_LD_PREFIX", "")
        if not os.path.exists(os.path.join(prefix or "/", LOADER)):
            where = (f"QEMU_LD_PREFIX={prefix} has no {LOADER}" if prefix
                     else f"this machine has no /{LOADER}")
            fail(f"--target {NAME} runs the aarch64 runtime under qemu-aarch64-static, which needs the arm64 "
                 f"C library: {where}; set QEMU_LD_PREFIX to an arm64 system's root (or install libc6:arm64)")


def tools(options):
    return [] if platform.machine() in ("aarch64", "arm64") else [("qemu-aarch64-static", "qemu-user-static")]


def emulator():
    if platform.machine() in ("aarch64", "arm64"):
        return []
    return [require("qemu-aarch64-static", "qemu-user-static")]


def machine(path):
    """The ELF machine of a program or library, or None where it is none."""
    try:
        found = elf.read(path)
    except OSError:
        return None
    return found.machine if found else None


def default_launcher(options):
    return launcher.portable("aarch64")


def prepare_launcher(options, jdk, work, shipped):
    if machine(shipped) != AARCH64:
        fail(f"the launcher {shipped} is not an aarch64 Linux program (linux/portable/build.sh --aarch64 "
             "makes one)")
    return shipped


def runtime_feature(options, jdk):
    """The --runtime JDK's feature release, which must be the jlink's own: jlink
    makes runtimes of its own release only."""
    supply = options.supply
    given = supply.home
    if given is not None and machine(os.path.join(given, "lib", "server", "libjvm.so")) != AARCH64:
        fail(f"--runtime {options.runtime} is not an aarch64 JDK (no aarch64 lib/server/libjvm.so)")
    if supply.jmods is None:
        if supply.fetched:
            return java_feature(given)  # a JRE, shipped as it is
        fail(f"--runtime {options.runtime} has no jmods (jmods/java.base.jmod), which jlink makes the runtime "
             "from: give the aarch64 JDK itself (Debian: openjdk-<release>-jdk-headless:arm64), or "
             "--runtime temurin:<release>")
    feature = supply.feature or java_feature(given)
    check_release(options, feature)
    return feature
