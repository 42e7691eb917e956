"""One program started five ways, side by side, in one interleaved run: `java -cp`
on the full JDK, the folder that script/bundle makes untrained and trained,
jpackage's app image of the same JDK (its own default runtime), and the VM floor
(bench/floor.c: libjvm of the trained folder's runtime, given what its
config.json names and the arguments, without the launcher). Prints one table with the median
times, the folders' sizes and the time each took to make (the untrained folder
twice: the second bundle finds jdeps's answer in the cache; the trained one
after it); a program with a
window (--window) is timed to its first window under Xvfb (bench/first_window.c).

usage: python3 bench/compare.py --launcher FILE [--jdk 17|25|DIR]... [--rounds N] [--warmup N]
         (--program rhino|jmol|kotlinc | --jar JAR [--class-path JAR]... [--main-class C] [--window] [-- ARGS...])
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import common
import desktop
import hyperfine_rounds

ROOT = common.ROOT
WORK = ROOT / "build" / "bench-compare"
JDKS = common.JDKS
JAVA, UNTRAINED, TRAINED, JPACKAGE, FLOOR = ("java -cp (full JDK)", "untrained folder", "trained folder",
                                             "jpackage app image", "VM floor (bare JNI)")
WAYS = [JAVA, UNTRAINED, TRAINED, JPACKAGE, FLOOR]
AGAIN = "untrained, again"

KOTLIN = Path("/usr/share/kotlin/kotlinc")
# kotlinc's start script puts only the preloader on the class path; the compiler's jar and
# the jars its manifest's Class-Path names are the program itself, as `java -cp` runs it.
KOTLINC_JARS = ["kotlin-compiler", "kotlin-stdlib", "kotlin-reflect", "kotlin-script-runtime", "trove4j",
                "annotations-13.0"]


class Program:
    def __init__(self, name, jars, main_class, arguments=(), vm_options=(), window=False, train_seconds=None):
        self.name, self.jars, self.main_class = name, list(jars), main_class
        self.arguments, self.vm_options = list(arguments), list(vm_options)
        self.window, self.train_seconds = window, train_seconds
        self.main_jar, self.content = self.jars[0], []

    def others(self):
        return self.jars[1:]


def known(name, work):
    if name == "rhino":
        return Program("rhino", ["/usr/share/java/rhino.jar"], "org.mozilla.javascript.tools.shell.Main",
                       [str(ROOT / "bench/rhino/job.js")])
    if name == "kotlinc":
        source = ROOT / "bench/kotlin/Hello.kt"
        # The folder's jars are not in a Kotlin home, so the standard library is named.
        return Program("kotlinc", [str(KOTLIN / "lib" / f"{j}.jar") for j in KOTLINC_JARS],
                       "org.jetbrains.kotlin.cli.jvm.K2JVMCompiler",
                       ["-kotlin-home", str(KOTLIN), str(source), "-d", str(work / "kotlin-out")])
    jmol = desktop.PROGRAMS["jmol"]
    return Program("jmol", jmol.class_path, jmol.main_class, vm_options=jmol.vm_options, window=True, train_seconds=8)


def make(program, jdk, launcher, base, display):
    """The folders and images, and the seconds each took to make."""
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    # A cache of its own: the first bundle reads the jars with jdeps, the later ones find its answer.
    env = dict(os.environ, XDG_CACHE_HOME=str(base / "cache"), **({"DISPLAY": display} if display else {}))

    def bundled(name, *more):
        return common.timed("compare: the bundle", common.bundle_command(program, jdk, launcher, base / name) + list(more),
                            base / f"{name}.log", env=env)

    seconds = {UNTRAINED: bundled("untrained"), AGAIN: bundled("again")}
    train = ["--train"] + (["--train-seconds", str(program.train_seconds)] if program.train_seconds else [])
    seconds[TRAINED] = bundled("trained", *train, "--", *program.arguments)
    # jpackage takes the jars from one folder.
    staged = base / "input"
    staged.mkdir()
    for jar in program.jars:
        shutil.copy(jar, staged / Path(jar).name)
    jpackage = [str(jdk / "bin/jpackage"), "--type", "app-image", "--input", str(staged),
                "--main-jar", Path(program.jars[0]).name, "--main-class", program.main_class,
                *[a for o in program.vm_options for a in ("--java-options", o)],
                "--dest", str(base / "jpackage"), "--name", program.name]
    seconds[JPACKAGE] = common.timed("compare: jpackage", jpackage, base / "jpackage.log")
    floor = base / "floor"
    subprocess.run(["cc", "-O2", "-o", str(floor), str(ROOT / "bench/floor.c"), f"-I{jdk}/include",
                    f"-I{jdk}/include/linux", "-ldl"], check=True)
    return seconds


def commands(program, jdk, base):
    trained = base / "trained"
    config = json.loads((trained / "config.json").read_text())
    jars = config.get("classPath") or [config["jar"]]
    vm_args = [a.replace("$APPDIR", str(trained)) for a in config.get("vmArgs") or []]
    return {
        JAVA: [str(jdk / "bin/java"), *program.vm_options, "-cp", ":".join(program.jars), program.main_class,
               *program.arguments],
        UNTRAINED: [str(base / "untrained" / program.name), *program.arguments],
        TRAINED: [str(trained / program.name), *program.arguments],
        JPACKAGE: [str(base / "jpackage" / program.name / "bin" / program.name), *program.arguments],
        FLOOR: [str(base / "floor"), str(trained / "jre/lib/server/libjvm.so"),
                ":".join(str(trained / j) for j in jars), config["mainClass"].replace(".", "/"), *vm_args,
                *(["--", *program.arguments] if program.arguments else [])],
    }


def measure(program, cmds, rounds, warmup, display):
    """{way: [seconds]}, rounds interleaved: every round starts each way once, one place further each time."""
    if not program.window and shutil.which("hyperfine"):
        if all("," not in " ".join(c) and " " not in "".join(c) for c in cmds.values()):
            return hyperfine_rounds.measure({w: " ".join(c) for w, c in cmds.items()}, rounds, warmup)
    tool = str(WORK / "first_window")
    times = {w: [] for w in cmds}
    for r in range(warmup + rounds):
        for _, way in common.round_order(r, [program.name], list(cmds)):
            if program.window:
                seconds = common.first_window(tool, cmds[way], display)[0]
            else:
                start = time.monotonic()
                subprocess.run(cmds[way], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, check=True)
                seconds = time.monotonic() - start
            if r >= warmup:
                times[way].append(seconds)
    return times


def table(program, jdk, seconds, times, base, load):
    java = statistics.median(times[JAVA])
    lines = [f"{program.name}, {common.version(str(jdk / 'bin/java'))}; load average {load[0]:.1f} before, "
             f"{load[1]:.1f} after ({os.cpu_count()} cores, {platform.machine()})", "",
             "| Started by | median (ms) | / java -cp | folder (MB) | made in (s) |", "|---|---|---|---|---|"]
    # The untrained folder made again: jdeps's answer from the cache.
    again = f"{seconds[UNTRAINED]:.1f}, again {seconds[AGAIN]:.1f}"
    sizes = {way: common.folder_size(base / name)
             for way, name in ((UNTRAINED, "untrained"), (TRAINED, "trained"), (JPACKAGE, "jpackage"))}
    for way in WAYS:
        median = statistics.median(times[way])
        made = again if way == UNTRAINED else f"{seconds[way]:.1f}" if way in seconds else ""
        folder = f"{sizes[way] / 1e6:.0f}" if way in sizes else ""
        lines.append(f"| {way} | {median * 1000:.0f} | {median / java:.2f} | {folder} | {made} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", required=True, help="the launcher-linux that the bundles copy")
    parser.add_argument("--jdk", action="append", help="17, 25 or a JDK's folder")
    parser.add_argument("--program", choices=["rhino", "jmol", "kotlinc"])
    parser.add_argument("--jar")
    parser.add_argument("--class-path", action="append", default=[])
    parser.add_argument("--main-class")
    parser.add_argument("--window", action="store_true", help="time to the first window, under Xvfb")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("arguments", nargs="*")
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    if args.program:
        program = known(args.program, WORK)
    elif args.jar and args.main_class:
        program = Program(Path(args.jar).stem, [args.jar] + args.class_path, args.main_class, args.arguments,
                          window=args.window, train_seconds=8 if args.window else None)
    else:
        parser.error("give --program, or --jar and --main-class")
    launcher = Path(args.launcher).resolve()
    if program.window:
        common.first_window_tool(WORK)
    for given in args.jdk or list(JDKS):
        jdk = JDKS.get(given, Path(given))
        base = WORK / f"{program.name}-{jdk.name}"
        with (common.Xvfb() if program.window else tempfile.TemporaryDirectory()) as x:
            display = x.display if program.window else None
            seconds = make(program, jdk, launcher, base, display)
            cmds = commands(program, jdk, base)
            load = [common.load_average()]
            times = measure(program, cmds, args.rounds, args.warmup, display)
            load.append(common.load_average())
        print(table(program, jdk, seconds, times, base, load), "\n", flush=True)


if __name__ == "__main__":
    main()
