"""Windows on x86-64: the runtimes of JDK 24 and later exist only for it (and ARM64)."""

from .windows import *  # noqa: F401,F403 (what every Windows target does)
from .windows import built_launcher

NAME = "windows-x64"
RUNTIME = "the x86-64 Windows Java runtime to ship (--runtime temurin:21 fetches one)"
MACHINE = 0x8664
API = ("windows", "x64")  # the runtime API's names of the OS and architecture
MSI_ARCH = "x64"  # 64-bit components, into Program Files


def default_launcher(options):
    return built_launcher("windows-x64", options)
