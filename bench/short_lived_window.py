"""Jmol's time to its first window under Xvfb, bundled trained with each of the VM
options that bench/short_lived.sh compares; rounds interleaved, the first not counted.

usage: python3 bench/short_lived_window.py JDK WORK ROUNDS"""

import os
import statistics
import sys
from pathlib import Path

import common
import desktop

VARIANTS = {"default": [], "c1": ["-XX:TieredStopAtLevel=1"], "serial": ["-XX:+UseSerialGC"],
            "c1-serial": ["-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"]}


def main():
    jdk, base, rounds = sys.argv[1], Path(sys.argv[2]).resolve() / "jmol", int(sys.argv[3])
    base.mkdir(parents=True, exist_ok=True)
    tool = common.first_window_tool(base)
    jmol = desktop.PROGRAMS["jmol"]
    launcher = common.ROOT / "build/portable/launcher-linux"
    with common.Xvfb() as x:
        for name, options in VARIANTS.items():
            command = common.bundle_command(jmol, jdk, launcher, base / name)
            command += [a for o in options for a in ("--vm-option", o)] + ["--train", "--train-seconds", "8"]
            common.timed("short_lived_window: the bundle", command, base / f"{name}.log",
                         env=dict(os.environ, DISPLAY=x.display))
        print(f"load average before: {common.load_average()}")
        times = {n: [] for n in VARIANTS}
        for r in range(rounds + 1):
            for _, name in common.round_order(r, ["jmol"], list(VARIANTS)):
                seconds = common.first_window(tool, [str(base / name / "jmol")], x.display)[0]
                if r:
                    times[name].append(seconds)
        print(f"load average after: {common.load_average()}")
    for name, seconds in times.items():
        print(f"jmol first window, {name}: median {statistics.median(seconds) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
