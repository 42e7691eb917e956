"""Jmol's time to its first window under Xvfb, bundled trained with each of the VM
options that bench/short_lived.sh compares; rounds interleaved, the first not counted.

usage: python3 bench/short_lived_window.py JDK WORK ROUNDS"""

import os
import statistics
import subprocess
import sys
from pathlib import Path

import desktop

ROOT = Path(__file__).resolve().parent.parent
VARIANTS = {"default": [], "c1": ["-XX:TieredStopAtLevel=1"], "serial": ["-XX:+UseSerialGC"],
            "c1-serial": ["-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"]}


def main():
    jdk, base, rounds = sys.argv[1], Path(sys.argv[2]) / "jmol", int(sys.argv[3])
    tool = str(base / "first_window")
    base.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cc", "-O2", "-o", tool, str(ROOT / "bench/first_window.c"), "-lX11"], check=True)
    jmol = desktop.PROGRAMS["jmol"]
    with desktop.Xvfb() as x:
        for name, options in VARIANTS.items():
            command = [str(ROOT / "script/bundle"), "--jdk", jdk, "--launcher", str(ROOT / "build/portable/launcher-linux"),
                       "--name", "jmol", "--jar", jmol.main_jar, "--main-class", jmol.main_class,
                       *[a for o in jmol.vm_options + options for a in ("--vm-option", o)],
                       "--output", str(base / name), "--train", "--train-seconds", "8"]
            subprocess.run(command, check=True, env=dict(os.environ, DISPLAY=x.display), stdout=subprocess.DEVNULL)
        print(f"load average before: {Path('/proc/loadavg').read_text().split()[0]}")
        times = {n: [] for n in VARIANTS}
        names = list(VARIANTS)
        for r in range(rounds + 1):
            shift = r % len(names)
            for name in names[shift:] + names[:shift]:
                seconds = desktop.first_window(tool, [str(base / name / "jmol")], x.display)[0]
                if r:
                    times[name].append(seconds)
        print(f"load average after: {Path('/proc/loadavg').read_text().split()[0]}")
    for name, seconds in times.items():
        print(f"jmol first window, {name}: median {statistics.median(seconds) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
