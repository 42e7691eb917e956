"""The JDK and the other programs the bundle runs."""

import os
import shutil
import signal
import subprocess
import sys

from . import scratch
from .messages import fail, missing_tools


def completed(command, input=None, stdin=subprocess.DEVNULL, **kwargs):
    """subprocess.run with the output captured, for a tool that may start processes of
    its own (dpkg-deb's compressor, lintian's workers): it runs in a process group of
    its own, which goes whole when the bundle stops, and dies with a killed bundle."""
    with subprocess.Popen(command, stdin=stdin if input is None else subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=scratch.die_with_bundle(group=True),
                          **kwargs) as process:
        try:
            out, err = process.communicate(input)
        except BaseException:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass  # the group has ended
            raise
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def run(command, what, **kwargs):
    """Runs a command to its end; a failure shows its output and stops the bundle."""
    try:
        result = completed(command, text=True, **kwargs)
    except OSError as e:
        fail(f"{what} (cannot run {command[0]}: {e.strerror})")
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        fail(f"{what} ({os.path.basename(command[0])} exited with status {result.returncode})")
    return result.stdout


def find_jdk(jdk, tools):
    if jdk is None:
        javac = shutil.which("javac")
        if javac is None:
            fail("no JDK found: javac is not on PATH (give one with --jdk)")
        jdk = os.path.dirname(os.path.dirname(os.path.realpath(javac)))
    for tool in tools:
        if not os.access(os.path.join(jdk, "bin", tool), os.X_OK):
            fail(f"the JDK at {jdk} has no {tool} (bin/{tool}); install a full JDK or give one with --jdk")
    return os.path.abspath(jdk)


def java_feature(home):
    """The feature release (8, 17, 25) of a JDK or runtime, from its release file."""
    try:
        with open(os.path.join(home, "release")) as f:
            for line in f:
                if line.startswith("JAVA_VERSION="):
                    version = line.split("=", 1)[1].strip().strip('"')
                    parts = version.split(".")
                    return int(parts[1] if parts[0] == "1" else parts[0].split("-")[0].split("+")[0])
    except (OSError, ValueError, IndexError):
        pass
    fail(f"cannot tell the Java version of {home} (no JAVA_VERSION in its release file)")


def check_installed(options):
    """Before any work: every program that the formats, the target, the signing and the
    release folder asked for will run, each asked of the step that runs it, and all
    those missing named at once."""
    from . import exe, package, repository

    needed = [*package.tools(options), *exe.tools(options), *repository.tools(options)]
    platform_tools = getattr(options.platform, "tools", None)
    if platform_tools:
        needed += platform_tools(options)
    missing = [pair for pair in dict.fromkeys(needed) if shutil.which(pair[0]) is None]
    if missing:
        missing_tools(missing)


def require(program, package):
    """The path of a program the bundle needs, or one line saying what to install."""
    path = shutil.which(program)
    if path is None:
        fail(f"{program} is not installed (Debian package {package})")
    return path
