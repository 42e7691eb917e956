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


def note(message):
    error(f"note: {message}")


def say(message):
    print(message, flush=True)
