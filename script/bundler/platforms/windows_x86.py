"""Windows on 32-bit x86."""

from .windows import *  # noqa: F401,F403 (what every Windows target does)
from .windows import built_launcher

NAME = "windows-x86"
RUNTIME = "the 32-bit x86 Windows Java runtime to ship (--runtime temurin:21 fetches one)"
MACHINE = 0x14C
API = ("windows", "x86-32")  # the runtime API's names of the OS and architecture
MSI_ARCH = "x86"  # into Program Files (x86) on a 64-bit Windows


def default_launcher(options):
    return built_launcher("windows-x86", options)
