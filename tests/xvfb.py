"""An Xvfb server for the length of one test, for the Python tests that need a display."""

import os
import subprocess
import tempfile
import time


def start(test, *options):
    """Starts Xvfb with `options`, stopped when `test` ends; gives its display, ":N"."""
    # Xvfb picks a free display itself and says which: tests running side by side
    # cannot take the same one.
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", *options], pass_fds=(write,),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    test.addCleanup(stop, server)
    with os.fdopen(read) as said:
        number = said.readline().strip()
    test.assertTrue(number.isdigit(), "Xvfb gave no display")
    _servers[f":{number}"] = server
    return f":{number}"


_servers = {}


def state(display):
    """How the server of `display` stands, for a message on a program that met no display."""
    server = _servers.get(display)
    if server is None:
        return f"{display} is not a display of this test's"
    if server.poll() is not None:
        return f"the Xvfb of {display} has ended, with status {server.returncode}"
    answer = subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True)
    return f"the Xvfb of {display} runs and xdpyinfo " + (
        "reaches it" if answer.returncode == 0 else f"does not reach it: {answer.stderr.strip()}")


def stop(program):
    """Ends a process still running: SIGTERM first, so that Xvfb removes its lock file
    and socket, SIGKILL if that is not enough."""
    if program.poll() is not None:
        return
    program.terminate()
    try:
        program.wait(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


def window_class(display, title, program=None, seconds=60):
    """The class of the window named `title` on `display` as xprop says it
    ('WM_CLASS(STRING) = "a", "b"'), or None if there is none within `seconds` or
    `program` ends before it shows one."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (program is None or program.poll() is None):
        found = subprocess.run(["xprop", "-name", title, "WM_CLASS"], env=env, capture_output=True, text=True)
        # The window can be seen by its name before it has its class.
        if found.returncode == 0 and "WM_CLASS(STRING)" in found.stdout:
            return found.stdout.strip()
        time.sleep(0.2)
    return None


def shown_class(test, display, title, command, cwd=None, env=None):
    """Starts `command` on `display` and gives the class line of its window named
    `title` (as window_class); the program is killed then. The test fails, with the
    program's output, where it shows no such window."""
    env = dict(env or os.environ, DISPLAY=display)
    # A file, not a pipe, that the program's messages cannot fill while it waits.
    with tempfile.TemporaryFile("w+") as said:
        program = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=said,
                                   stderr=subprocess.STDOUT)
        try:
            shown = window_class(display, title, program)
        finally:
            program.kill()
            program.wait()
        said.seek(0)
        test.assertIsNotNone(shown, f"no window from {command} ({state(display)}): {said.read()}")
    return shown
