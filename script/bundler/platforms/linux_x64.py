"""Linux on x86-64: the launcher compiled in the Debian 11 root, the runtime
jlink'd from the JDK that runs the bundle."""

from .linux import *  # noqa: F401,F403 (what every Linux target does)

NAME = "linux-x64"
RUNS_HERE = True
DEB_ARCH = "amd64"
RPM_ARCH = "x86_64"
API = ("linux", "x64")  # the runtime API's names of the OS and architecture
