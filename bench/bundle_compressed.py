"""script/bundle with the runtime's modules compressed by jlink at a level the
caller names, whatever the bundle itself would choose: for measuring what the
compression costs at start-up.

usage: python3 bench/bundle_compressed.py none|zip-N BUNDLE-ARGUMENTS..."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "script"))
from bundler import main, runtime  # noqa: E402


def options(level):
    def choose(feature, trained):
        if level == "none":
            return []
        # JDK 17's jlink knows only 0, 1 and 2; its 2 is zip at zlib's default level, 6.
        return ["--compress=2"] if feature < 21 else [f"--compress={level}"]
    return choose


runtime.compression = options(sys.argv[1])
sys.exit(main.main(sys.argv[2:]))
