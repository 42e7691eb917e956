"""How the bundle speaks: a failure is one `jarwick: ...` line and status 1, a
note one `jarwick: note: ...` line; neither is ever a traceback."""

import sys

from . import NAME


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def error(message):
    """The one line of a failure, on standard error."""
    print(f"{NAME}: {message}", file=sys.stderr, flush=True)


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
