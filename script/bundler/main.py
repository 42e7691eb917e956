"""The entry: one bundle, and every failure as one line."""

from .folder import bundle
from .messages import Failure, cannot_make, error
from .options import parse_args


def main(argv):
    try:
        bundle(parse_args(argv))
    except Failure as e:
        error(e)
        return 1
    except KeyboardInterrupt:
        error("interrupted")
        return 1
    except OSError as e:
        # A file the bundle could not write or read: what and why, never a traceback.
        error(cannot_make(e))
        return 1
    return 0
