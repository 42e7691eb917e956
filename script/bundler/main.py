"""The entry: one bundle, and every failure as one line."""

import sys

from .folder import bundle
from .messages import Failure
from .options import parse_args


def main(argv):
    try:
        bundle(parse_args(argv))
    except Failure as e:
        print(f"bundle: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bundle: interrupted", file=sys.stderr)
        return 1
    except OSError as e:
        # A file the bundle could not write or read: what and why, never a traceback.
        where = f" {e.filename}" if e.filename else ""
        print(f"bundle: cannot make the folder:{where}: {e.strerror or e}", file=sys.stderr)
        return 1
    return 0
