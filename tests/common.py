"""What the Python tests share: the check of a refused bundle, a wait for a sign,
a Windows service's state, PNG images, and commands run in a Debian root.
Standard library only."""

import os
import re
import shlex
import struct
import subprocess
import time
import zlib

q = shlex.quote


def refused(test, result, message, absent=(), notes=True, match="start", tool_output=False):
    """The bundle stopped on bad input: status 1, no traceback, and on standard error
    one `jarwick: ` line, besides its notes where `notes` allows them (and, with
    `tool_output`, the words of a tool that failed, which the bundle passes on), whose
    text after "jarwick: " starts with `message` (match "start"), is it ("whole") or
    holds it ("within"); nothing made: no path of `absent` is there."""
    test.assertEqual(result.returncode, 1, result.stdout + result.stderr)
    test.assertNotIn("Traceback", result.stderr)
    lines = [line for line in result.stderr.splitlines() if not (notes and line.startswith("jarwick: note: "))
             and (line.startswith("jarwick: ") or not tool_output)]
    test.assertEqual(len(lines), 1, result.stderr)
    test.assertTrue(lines[0].startswith("jarwick: "), lines[0])
    said = lines[0][len("jarwick: "):]
    matches = {"start": said.startswith(message), "whole": said == message, "within": message in said}
    test.assertTrue(matches[match], f"{lines[0]!r}, not {match} {message!r}")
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


def in_root(root, command, work=None, binds=(), user=None, host=False, env=(), timeout=600, text=True):
    """Runs `command` as root in the Debian root at `root`, in private mount and process
    namespaces, so that no mount outlives the run: with /proc, /dev and an empty /tmp.
    With `work` (a folder that holds upper/, scratch/ and merged/), through an overlay:
    what the command changes stays in work/upper, shared by the runs given the same
    `work`; without, the root seen read-only. `binds`: (folder, place in the root,
    read-only) each. `user`: (name, home) to run as that user of the root's instead.
    `host`: the command runs on the host with ROOT naming the root as it is seen.
    `env`: further NAME=VALUE for the command. Gives the CompletedProcess."""
    if work is None:
        view = root
        steps = [f"mount --bind {q(root)} {q(root)}", f"mount -o remount,bind,ro {q(root)}"]
    else:
        view = os.path.join(work, "merged")
        steps = [f"mount -t overlay overlay -o lowerdir={q(root)},upperdir={q(work)}/upper,"
                 f"workdir={q(work)}/scratch {q(view)}"]
    steps += [f"mount -t proc proc {q(view)}/proc", f"mount --rbind /dev {q(view)}/dev",
              f"mount -t tmpfs tmpfs {q(view)}/tmp"]
    for folder, place, read_only in binds:
        steps.append(f"mount --bind {'-o ro ' if read_only else ''}{q(folder)} {q(view + place)}")
    if host:
        steps.append(f'ROOT={q(view)} exec "$@"')
    elif user:
        name, home = user
        steps.append(f"exec chroot --userspec={q(name)}:{q(name)} {q(view)} /usr/bin/env -i PATH=/usr/bin:/bin "
                     f"HOME={q(home)} LANG=C.UTF-8 {' '.join(map(q, env))} \"$@\"")
    else:
        steps.append(f"exec chroot {q(view)} /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 "
                     f"{' '.join(map(q, env))} \"$@\"")
    return subprocess.run(["unshare", "--mount", "--pid", "--fork", "--propagation", "private",
                           "/bin/sh", "-ec", "\n".join(steps), "sh", *command],
                          capture_output=True, text=text, timeout=timeout, stdin=subprocess.DEVNULL)


def overlay_work(folder):
    """`folder` made ready to hold an overlay of a root for in_root: its work folder."""
    for name in ("upper", "scratch", "merged"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    return folder
