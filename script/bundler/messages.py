"""How the bundle speaks: a failure is one `jarwick: ...` line and status 1, a
note one `jarwick: note: ...` line; neither is ever a traceback."""

import signal
import sys

from . import NAME


class Failure(Exception):
    pass


class Stopped(BaseException):
    """A signal that ends the bundle as Ctrl-C does: all it made is removed on the way out."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    def __str__(self):
        return f"stopped by {signal.Signals(self.signum).name}"


INTERRUPTED = "interrupted"


def fail(message):
    raise Failure(message)


def error(message):
    """The one line of a failure, on standard error: a value in it that holds a line
    break or a terminal's control sequence is shown escaped, as Python writes it."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(message))
    print(f"{NAME}: {shown}", file=sys.stderr, flush=True)


_noted = set()


def note(message):
    """Says a note once: a step run twice (a package's two training runs) says it once."""
    if message not in _noted:
        _noted.add(message)
        error(f"note: {message}")


def missing_tools(missing):
    """Every program the bundle needs and cannot find, (program, Debian package)
    pairs, in one line with the one command that installs them all."""
    named = ", ".join(f"{program} ({package})" for program, package in missing)
    packages = " ".join(dict.fromkeys(package for _, package in missing))
    fail(f"missing tools: {named}; install them with: sudo apt install {packages}")


def tell(message):
    """A `jarwick: ...` line of what the bundle did, on standard output."""
    print(f"{NAME}: {message}", flush=True)


def say(message):
    print(message, flush=True)


def unwritable(option, value, fault, where):
    """An option's value that `where`, a generated file, cannot carry (text.fault)."""
    return (f"{option} {value!r}: it must be one line of UTF-8 text, without control characters "
            f"({fault} cannot go into {where})")


def ends_in_backslash(option, value, where):
    return f"{option} {value!r}: it ends with a backslash, which would join the next line of {where} to it"


def cannot_make(e):
    """An OSError of the bundle's own files: what and why, with one colon between each."""
    where = f": {e.filename}" if e.filename else ""
    return f"cannot make the folder{where}: {e.strerror or e}"


def output_link(output):
    return f"the output folder {output} is a link; give the folder itself"


def wixl_variable(option, value):
    return (f"{option} {value!r}: it holds $(, which wixl, the tool that makes the MSI, reads as one of its "
            "variables however it is written")


def not_a_file(option, given, what, kind):
    return f"{option} {given}: {what} is {kind}; a folder ships files, folders and links only"


def not_a_windows_name(name, characters):
    return f"--name {name}: a Windows file name holds none of {' '.join(characters)}"
