"""How the bundle speaks: a failure is one `bundle: ...` line and status 1, a
note one `bundle: note: ...` line; neither is ever a traceback."""

import sys


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def note(message):
    print(f"bundle: note: {message}", file=sys.stderr, flush=True)


def say(message):
    print(message, flush=True)
