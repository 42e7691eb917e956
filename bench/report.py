"""Turns the hyperfine results into docs/benchmarks.md and the chart's data."""

import json
import platform
import statistics
import subprocess
import sys

import doc_section
import hyperfine_rounds

work, jdk, out_path = sys.argv[1:4]
startup_nice = sys.argv[4:] == ["nice"]
chart_path = work + "/chart.dat"


def load(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def instructions(program):
    with open(f"{work}/instructions-{program}") as f:
        return int(f.read().strip())


def ms(seconds):
    return seconds * 1000


def version(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return (result.stdout + result.stderr).strip().splitlines()[0]


startup = load(work + "/startup.json")
with open(work + "/app/config.json") as f:
    config = json.load(f)
with open(work + "/own.json") as f:
    own = json.load(f)
median = {name: r["median"] for name, r in startup.items()}
launcher, java, floor = median["launcher"], median["java -cp (same runtime)"], median["bare JNI (floor)"]
bundled, full = median["java -cp (same runtime)"], median["java -cp (full JDK)"]
own_cost = own["launcher"]["median"] - own["floor"]["median"]

cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
lines = [
    "## A small program",
    "",
    "Made by `bench/startup.sh` (hyperfine, every command started directly, without a shell). The program",
    "prints one line and returns. All five ways start it on this machine in one run; the launcher and",
    "`java -cp (same runtime)` use the runtime that `script/bundle` made, with its class-data-sharing archive.",
    "The bare JNI floor creates the VM with the class path, main class and VM options of the launcher's",
    "`config.json`, so that the VM does the same work for both.",
    "The run is interleaved (`bench/hyperfine_rounds.py`: every round starts each way once, in turn, each",
    "round one place further in the list) since",
    "other developers' builds and an emulator share the machine"
    + (", and runs at `nice -n -10`." if startup_nice else "."),
    "",
    f"- Machine: {cpu}, {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()} cores, "
    f"Linux {platform.release()}",
    f"- Java: {version([jdk + '/bin/java', '-version'])}",
    f"- {version(['hyperfine', '--version'])}, runs per command: {startup['launcher']['times'].__len__()}",
    "",
    "| Started by | median (ms) | min - max (ms) | mean ± σ (ms) | median / floor |",
    "|---|---|---|---|---|",
]
with open(chart_path, "w") as chart:
    for name, r in startup.items():
        lines.append(f"| {name} | {ms(r['median']):.1f} | {ms(r['min']):.1f} - {ms(r['max']):.1f} | "
                     f"{ms(r['mean']):.1f} ± {ms(r['stddev']):.1f} | {r['median'] / floor:.3f} |")
        chart.write(f'"{name}" {ms(r["median"]):.2f} {ms(r["min"]):.2f} {ms(r["max"]):.2f}\n')


def goal(label, value, limit, unit="", interval=None):
    spread = f"{interval[0]:.3f} - {interval[1]:.3f}" if interval else "n/a"
    return f"| {label} | {value:.3f}{unit} | {spread} | ≤ {limit}{unit} | {'met' if value <= limit else 'NOT met'} |"


def interval(a, b):
    return hyperfine_rounds.ratio_interval(startup[a]["times"], startup[b]["times"])


lines += [
    "",
    "![Start-up times](startup.svg)",
    "",
    "### Goals",
    "",
    "| Goal | Measured | 95% interval | Target | |",
    "|---|---|---|---|---|",
    goal("launcher / `java -cp` (same runtime), median", launcher / java, 0.97,
         interval=interval("launcher", "java -cp (same runtime)")),
    goal("launcher / bare JNI floor, median", launcher / floor, 1.01, interval=interval("launcher", "bare JNI (floor)")),
    goal("launcher's own work (launcher minus floor, both with the stand-in VM), median", ms(own_cost), 1, " ms"),
    goal("bundled runtime / full JDK, `java -cp`, median", bundled / full, 1.05,
         interval=interval("java -cp (same runtime)", "java -cp (full JDK)")),
    "",
    "The interval comes from resampling whole rounds (bootstrap, 2000 draws); a goal whose interval",
    "straddles the target is within the noise of this machine. `java -cp (same runtime)` starts",
    "`bench.Hello` directly, while the launcher and the floor start what `config.json` names: the",
    f"class `{config['mainClass']}` in `{config.get('jar') or ', '.join(config['classPath'])}`"
    + (" (the bundle's start class, which hands the arguments on as `java` gives them)."
       if config.get("jar", "hello.jar") != "hello.jar" else
       ", run as `java` runs it (the runtime's launcher helper loads the class)." if "classPath" in config else "."),
    "",
    "The launcher's own work: the launcher and the floor program, both with the recording stand-in VM",
    "library instead of a real VM, so that only their own work differs (the launcher reads the",
    "configuration, prints the report, builds the options, and starts as a larger C++ program). They run",
    f"in alternation, {own['launcher']['runs']} rounds, so that drifts of the machine touch both alike. "
    f"Medians: launcher {ms(own['launcher']['median']):.2f} ms, floor {ms(own['floor']['median']):.2f} ms, "
    f"`true` {ms(own['true']['median']):.2f} ms (the cost of starting any process here).",
    f"Instructions (callgrind, whole process): launcher {instructions('launcher'):,}, floor "
    f"{instructions('floor'):,}.",
    "",
]
doc_section.replace(out_path, "startup", "\n".join(lines))
print("\n".join(lines))
