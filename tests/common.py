"""What the Python tests share: the check of a refused bundle, a wait for a sign,
a Windows service's state, and PNG images. Standard library only."""

import os
import re
import struct
import time
import zlib


def refused(test, result, message, absent=(), notes=True):
    """The bundle stopped on bad input: status 1, no traceback, and on standard error
    one `jarwick: ` line that starts with `message`, besides its notes where `notes`
    allows them; nothing made: no path of `absent` is there."""
    test.assertEqual(result.returncode, 1, result.stdout + result.stderr)
    test.assertNotIn("Traceback", result.stderr)
    lines = [line for line in result.stderr.splitlines() if not (notes and line.startswith("jarwick: note: "))]
    test.assertEqual(len(lines), 1, result.stderr)
    test.assertTrue(lines[0].startswith("jarwick: " + message), lines[0])
    for path in absent:
        test.assertFalse(os.path.lexists(path), f"{path} was made")


def wait_for(test, sign, what, seconds=60, step=0.2):
    """What `sign()` gives once it gives something true, tried every `step` seconds;
    the test fails, naming `what` (a text, or a function giving one), if it does not
    within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        found = sign()
        if found:
            return found
        if time.monotonic() >= deadline:
            test.fail(f"no {what() if callable(what) else what} within {seconds} s")
        time.sleep(step)


def service_state(sc_query):
    """The fields of `sc query`'s answer (STATE, WIN32_EXIT_CODE, ...) by name."""
    return dict(re.findall(r"(?m)^\s*([A-Z0-9_]+)\s*: (\d+)", sc_query))


def log_lines(path, prefix):
    """The lines of the file at `path` that start with `prefix` (none for a file not yet made)."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return [line for line in text.splitlines() if line.startswith(prefix)]


def png(width, height, pixel):
    """A PNG of pixel(x, y): (r, g, b), or (r, g, b, a) for one with transparency."""
    channels = len(pixel(0, 0))
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    colour = {3: 2, 4: 6}[channels]
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
