"""The entry: one bundle, and every failure as one line."""

from . import scratch
from .folder import bundle
from .messages import INTERRUPTED, Failure, Stopped, cannot_make, error, fail
from .options import parse_args


def main(argv):
    scratch.stop_on_signals()
    try:
        if argv[:1] == ["--new-update-key"]:
            from . import update

            if len(argv) != 2:
                fail("--new-update-key takes one file name and no other option")
            update.new_key(argv[1])
            return 0
        try:
            options = parse_args(argv)
            scratch.start()
            bundle(options)
        finally:
            scratch.finish()
    except Failure as e:
        error(e)
        return 1
    except Stopped as e:
        error(e)
        return 1
    except KeyboardInterrupt:
        error(INTERRUPTED)
        return 1
    except OSError as e:
        # A file the bundle could not write or read: what and why, never a traceback.
        error(cannot_make(e))
        return 1
    return 0
