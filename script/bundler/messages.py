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
    """The one line of a failure, on standard error."""
    print(f"{NAME}: {message}", file=sys.stderr, flush=True)


_noted = set()


def note(message):
    """Says a note once: a step run twice (a package's two training runs) says it once."""
    if message not in _noted:
        _noted.add(message)
        error(f"note: {message}")


def say(message):
    print(message, flush=True)
