"""The entry: one bundle, and every failure as one line."""

from .folder import bundle
from .messages import Failure, error, fail
from .options import parse_args


def main(argv):
    try:
        if argv[:1] == ["--new-update-key"]:
            from . import update

            if len(argv) != 2:
                fail("--new-update-key takes one file name and no other option")
            update.new_key(argv[1])
            return 0
        bundle(parse_args(argv))
    except Failure as e:
        error(e)
        return 1
    except KeyboardInterrupt:
        error("interrupted")
        return 1
    except OSError as e:
        # A file the bundle could not write or read: what and why, never a traceback.
        where = f" {e.filename}" if e.filename else ""
        error(f"cannot make the folder:{where}: {e.strerror or e}")
        return 1
    return 0
