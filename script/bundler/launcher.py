"""The launcher the folder ships."""

import os
import shutil

from .messages import fail
from .tools import run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def built(preset, target_name):
    """A launcher of this checkout's build, built where it is missing."""
    launcher = os.path.join(ROOT, "build", preset, target_name)
    if not os.path.isfile(launcher):
        for command in (["cmake", "--preset", preset, "-S", ROOT],
                        ["cmake", "--build", os.path.join(ROOT, "build", preset), "--target",
                         target_name.split(".")[0]]):
            run(command, f"could not build {target_name}")
    return launcher


def choose(options):
    if options.launcher:
        launcher = options.launcher
    elif options.windows:
        launcher = built("windows-x86", "launcher-windows.exe")
    else:
        launcher = built("linux", "launcher-linux")
    if not os.path.isfile(launcher):
        fail(f"no launcher at {launcher}")
    return launcher


def install(launcher, folder, name):
    target = os.path.join(folder, name)
    shutil.copy2(launcher, target)
    os.chmod(target, os.stat(target).st_mode | 0o111)
