"""Start-up of real programs from Debian's archive, each with dependency jars,
started four ways: `java -cp` on the full JDK, the folder that script/bundle
makes, the same trained with the program's job, and a trained folder after a
move. One interleaved hyperfine run per program and JDK. Checks that every way
prints what `java -cp` prints, then writes its section of docs/benchmarks.md
and docs/real_programs.svg.

usage: python3 bench/real_programs.py --launcher FILE [--program NAME]... [--jdk 17|25]...
       [--runs N] [--warmup N] [--report-only]
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import common
import doc_section
import hyperfine_rounds
from common import JDKS, ROOT, folder_size, log, version

WORK = ROOT / "build" / "bench-real"
SHARE = Path("/usr/share/java")
DOC = ROOT / "docs" / "benchmarks.md"
CHART = ROOT / "docs" / "real_programs.svg"

JAVA, UNTRAINED, TRAINED, MOVED = "java -cp (full JDK)", "untrained", "trained", "trained, moved"
WAYS = [JAVA, UNTRAINED, TRAINED, MOVED]
GOALS = {"17": 0.60, "25": 0.55}
MOVED_GOAL = 1.00

# The project's own Java sources that checkstyle checks, copied so that the
# job stays the same while the tree changes.
CHECKSTYLE_INPUTS = ["examples/hello/src/hello/Hello.java", "tests/java/probe/Main.java",
                     "bench/hello/bench/Hello.java"]


class Program:
    def __init__(self, name, title, package, main_jar, class_path, main_class, job):
        self.name, self.title, self.package = name, title, package
        # class_path is the whole class path of Debian's start script, in its
        # order; the bundle gets the main jar and the others as --class-path.
        self.main_jar, self.class_path, self.main_class, self.job = main_jar, class_path, main_class, job
        self.vm_options, self.content = [], []

    def others(self):
        return [jar for jar in self.class_path if jar != self.main_jar]


def jars(*names):
    return [str(SHARE / f"{name}.jar") for name in names]


PROGRAMS = {
    "checkstyle": Program(
        "checkstyle", "Checkstyle 8.36.1", "checkstyle", str(SHARE / "checkstyle.jar"),
        # /usr/bin/checkstyle's list; checkstyle.jar's manifest Class-Path adds antlr.jar and more.
        jars("antlr4-runtime", "commons-lang3", "commons-beanutils", "commons-collections3", "guava",
             "commons-cli", "commons-logging", "picocli", "Saxon-HE", "reflections", "checkstyle"),
        "com.puppycrawl.tools.checkstyle.Main",
        "checks three Java source files of this project against the Google style configuration "
        "that Debian ships (`/usr/share/checkstyle/google_checks.xml`) and prints its warnings"),
    "antlr4": Program(
        "antlr4", "ANTLR 4.7.2", "antlr4", str(SHARE / "antlr4.jar"),
        # /usr/bin/antlr4's list (without the stray '/' it puts after antlr3-runtime.jar).
        jars("stringtemplate4", "antlr4", "antlr4-runtime", "antlr3-runtime", "treelayout"),
        "org.antlr.v4.Tool",
        "generates the lexer, parser, listener and visitor in Java for a JSON grammar "
        "(`bench/real/Json.g4`) into a folder"),
}


def job_args(program, work):
    """The job's arguments, all absolute, so that any working folder gives the same output."""
    if program.name == "checkstyle":
        return ["-c", "/usr/share/checkstyle/google_checks.xml"] + [str(work / "input" / f) for f in CHECKSTYLE_INPUTS]
    return ["-o", str(outputs_dir(program, work)), "-visitor", str(work / "input" / "Json.g4")]


def outputs_dir(program, work):
    """The folder the program writes its files into, or None when it only prints."""
    return work / "generated" / program.name if program.name == "antlr4" else None


def prepare_inputs(work):
    for name in CHECKSTYLE_INPUTS:
        (work / "input" / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, work / "input" / name)
    shutil.copy(ROOT / "bench/real/Json.g4", work / "input" / "Json.g4")


def bundle(program, jdk, launcher, output, train_args, log_path):
    command = common.bundle_command(program, jdk, launcher, output)
    if train_args is not None:
        command += ["--train", "--"] + train_args
    return common.timed("real_programs: the bundle", command, log_path, ROOT)


def make_folders(program, jdk_name, launcher, work):
    """The untrained, trained and moved folders, made anew."""
    base = work / jdk_name / program.name
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    args = job_args(program, work)
    folders = {UNTRAINED: base / "untrained", TRAINED: base / "trained", MOVED: base / "moved-here" / "app"}
    seconds = {}
    log(f"JDK {jdk_name}, {program.name}: bundling untrained")
    seconds[UNTRAINED] = bundle(program, JDKS[jdk_name], launcher, folders[UNTRAINED], None, base / "bundle-untrained.log")
    log(f"JDK {jdk_name}, {program.name}: bundling trained")
    seconds[TRAINED] = bundle(program, JDKS[jdk_name], launcher, folders[TRAINED], args, base / "bundle-trained.log")
    # A second trained folder, made in one place and then moved, as a user would.
    log(f"JDK {jdk_name}, {program.name}: bundling trained, then moving it")
    staging = base / "trained-before-move"
    bundle(program, JDKS[jdk_name], launcher, staging, args, base / "bundle-moved.log")
    folders[MOVED].parent.mkdir()
    os.rename(staging, folders[MOVED])
    return folders, seconds


def commands(program, jdk_name, folders, work):
    args = job_args(program, work)
    java = [str(JDKS[jdk_name] / "bin/java"), "-cp", ":".join(program.class_path), program.main_class] + args
    result = {JAVA: java}
    for way in (UNTRAINED, TRAINED, MOVED):
        result[way] = [str(folders[way] / program.name)] + args
    return result


def strip_report(stdout, launcher):
    """The program's own output: stdout without the launcher's report lines,
    which are computed from the folder's config.json."""
    folder = str(Path(launcher).resolve().parent)
    config = json.loads((Path(folder) / "config.json").read_text())
    if config.get("launchReport") is False:
        return stdout, []
    if "classPath" in config:  # the java start's lines
        expected = [f"config file: {folder}/config.json",
                    "classPath: " + ":".join(f"{folder}/{jar}" for jar in config["classPath"]),
                    f"mainClass: {config.get('mainClass')}"]
    else:
        expected = [f"config file: {folder}/config.json", f"jar: {folder}/{config.get('jar')}",
                    f"mainClass: {config.get('mainClass')}"]
    expected += [f"vmArg {i}: {str(arg).replace('$APPDIR', folder)}" for i, arg in enumerate(config.get("vmArgs") or [])]
    lines = stdout.splitlines(keepends=True)
    missing = []
    for line in expected:
        for i, text in enumerate(lines):
            if text.rstrip("\n") == line:
                del lines[i]
                break
        else:
            missing.append(line)
    return "".join(lines), missing


def snapshot(folder):
    if folder is None or not folder.exists():
        return {}
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def run_job(argv, outputs, cwd, env=None):
    if outputs is not None and outputs.exists():
        shutil.rmtree(outputs)
    result = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, env=env)
    return result, snapshot(outputs)


def check(program, jdk_name, cmds, work):
    """Runs each way once from a working folder that is neither the project nor
    an application folder, and compares with java -cp: status, stdout (less the
    launcher's report), stderr and the files written."""
    cwd = work / "elsewhere"
    cwd.mkdir(exist_ok=True)
    outputs = outputs_dir(program, work)
    reference, reference_files = run_job(cmds[JAVA], outputs, cwd)
    verdicts = {}
    for way in WAYS[1:]:
        result, files = run_job(cmds[way], outputs, cwd)
        stdout, missing = strip_report(result.stdout, cmds[way][0])
        problems = []
        if result.returncode != reference.returncode:
            problems.append(f"status {result.returncode}, java -cp {reference.returncode}")
        if stdout != reference.stdout:
            problems.append("stdout differs")
        if result.stderr != reference.stderr:
            problems.append("stderr differs")
        if files != reference_files:
            problems.append("written files differ")
        if missing:
            problems.append("launch report incomplete")
        verdicts[way] = problems
        if problems:
            diff_path = work / jdk_name / program.name / f"mismatch-{way.replace(', ', '-')}.txt"
            diff_path.write_text(f"{shlex.join(cmds[way])}\n{problems}\n--- java -cp stdout\n{reference.stdout}\n"
                                 f"--- stdout\n{result.stdout}\n--- java -cp stderr\n{reference.stderr}\n"
                                 f"--- stderr\n{result.stderr}\n")
            log(f"JDK {jdk_name}, {program.name}, {way}: MISMATCH ({', '.join(problems)}), see {diff_path}")
    summary = {"status": reference.returncode, "stdout lines": len(reference.stdout.splitlines()),
               "stderr lines": len(reference.stderr.splitlines()), "files": len(reference_files),
               "file bytes": sum(len(b) for b in reference_files.values())}
    return verdicts, summary


def class_counts(cmds, program, work):
    """Classes loaded by each way, and how many of them came from a shared
    archive or AOT cache (-Xlog:class+load through JAVA_TOOL_OPTIONS)."""
    counts = {}
    for way, argv in cmds.items():
        log_path = work / "classload.log"
        if log_path.exists():
            log_path.unlink()
        env = dict(os.environ, JAVA_TOOL_OPTIONS=f"-Xlog:class+load=info:file={log_path}")
        run_job(argv, outputs_dir(program, work), work / "elsewhere", env)
        total = shared = 0
        for line in log_path.read_text(errors="replace").splitlines():
            if " source: " in line:
                total += 1
                shared += "shared objects file" in line
        counts[way] = {"total": total, "shared": shared}
    return counts


def config_summary(folder):
    return json.loads((folder / "config.json").read_text())


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def run(args):
    launcher = Path(args.launcher).resolve()
    WORK.mkdir(parents=True, exist_ok=True)
    prepare_inputs(WORK)
    results_path = WORK / "results.json"
    results = json.loads(results_path.read_text()) if results_path.exists() else {"runs": {}}
    nice = os.geteuid() == 0 and not args.no_nice
    for jdk_name in args.jdk:
        if not (JDKS[jdk_name] / "bin/java").exists():
            sys.exit(f"real_programs: no JDK {jdk_name} at {JDKS[jdk_name]}")
        for name in args.program:
            program = PROGRAMS[name]
            folders, seconds = make_folders(program, jdk_name, launcher, WORK)
            cmds = commands(program, jdk_name, folders, WORK)
            log(f"JDK {jdk_name}, {name}: checking the outputs")
            verdicts, summary = check(program, jdk_name, cmds, WORK)
            counts = class_counts(cmds, program, WORK)
            log(f"JDK {jdk_name}, {name}: classes loaded (total/from archive): "
                + ", ".join(f"{w} {c['total']}/{c['shared']}" for w, c in counts.items()))
            load_before = load_average()
            log(f"JDK {jdk_name}, {name}: measuring, {args.runs} rounds after {args.warmup} warm-up rounds "
                f"(load {load_before})")
            times = hyperfine_rounds.measure({w: shlex.join(cmds[w]) for w in WAYS}, args.runs, args.warmup, nice)
            entry = {
                "jdk": jdk_name, "program": name, "java version": version(str(JDKS[jdk_name] / "bin/java")),
                "commands": {w: shlex.join(c) for w, c in cmds.items()},
                "stats": {w: hyperfine_rounds.stats(t) for w, t in times.items()}, "times": times,
                "verdicts": verdicts, "output": summary, "classes": counts,
                "configs": {w: config_summary(folders[w]) for w in (UNTRAINED, TRAINED, MOVED)},
                "folder bytes": {w: folder_size(folders[w]) for w in (UNTRAINED, TRAINED)},
                "bundle seconds": seconds,
                "load": [load_before, load_average()], "nice": nice, "warmup": args.warmup,
                "when": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                "bundle": doc_section.bundle_version(),
            }
            results["runs"][f"{name} JDK {jdk_name}"] = entry
            results_path.write_text(json.dumps(results, indent=1))
            s = entry["stats"]
            log(f"JDK {jdk_name}, {name}: medians (ms) " + ", ".join(f"{w} {s[w]['median'] * 1000:.1f}" for w in WAYS)
                + f"; trained / java -cp {s[TRAINED]['median'] / s[JAVA]['median']:.3f}"
                + f", moved / untrained {s[MOVED]['median'] / s[UNTRAINED]['median']:.3f}")
    return results


def report(results):
    runs = results["runs"]
    order = [f"{p} JDK {j}" for p in PROGRAMS for j in JDKS if f"{p} JDK {j}" in runs]
    hyperfine = subprocess.run(["hyperfine", "--version"], capture_output=True, text=True).stdout.strip()
    any_entry = runs[order[0]]
    lines = [
        "## Real programs from Debian",
        "",
        "Made by `bench/real_programs.sh`: two programs from Debian's archive, unchanged, each with its",
        "dependency jars, each doing a small real job:",
        "",
        "| Program | Debian package | Main class | Jars on the class path | Job |",
        "|---|---|---|---|---|",
    ]
    for p in PROGRAMS.values():
        lines.append(f"| {p.title} | `{p.package}` | `{p.main_class}` | {len(p.class_path)}, as `/usr/bin/{p.name}` "
                     f"lists them{' (and those its manifest Class-Path names)' if p.name == 'checkstyle' else ''} "
                     f"| {p.job} |")
    lines += [
        "",
        "Each program is started four ways, with the same arguments:",
        "",
        f"- **{JAVA}**: the JDK's own `java -cp <the jars of Debian's start script> <main class> <arguments>`;",
        f"- **{UNTRAINED}**: the folder that `script/bundle --jdk <JDK> --jar <main jar> --class-path <jar>... "
        "--main-class <class>` makes, started by its launcher;",
        f"- **{TRAINED}**: the same with `--train -- <the job's arguments>` (one training run of the same job);",
        f"- **{MOVED}**: a second trained folder, made in one place and then moved (`mv`) to another.",
        "",
        "Each way ran once first from a working folder that is neither the project nor an application",
        "folder; its status, standard output (less the launcher's report lines), standard error and the files",
        "it wrote were compared with those of `java -cp`.",
        "",
        f"Timing: one hyperfine run per program and JDK (`hyperfine -N --runs 1 -L cmd <round>,<round>,...`),",
        "interleaved: every round starts the four ways once, in turn, each round one place further in the",
        "list, so that a change in the machine's speed touches them alike and none always follows the same",
        f"one; the first {any_entry['warmup']} rounds are warm-up and not counted. Other",
        "developers' builds and an emulator ran on the machine at the same time (load averages below);",
        ("hyperfine and the programs ran at `nice -n -10`. " if any_entry["nice"] else "")
        + "Times are from the start of the process to its exit.",
        "",
        f"- Machine: {common.machine()}; {hyperfine}",
        *common.run_lines(runs, order),
        "",
        "| Program, JDK | Started by | median (ms) | min - max (ms) | mean ± σ (ms) | / java -cp | output as java -cp | classes loaded (from archive) |",
        "|---|---|---|---|---|---|---|---|",
    ]

    def output_and_classes(e, way):
        same = "(reference)" if way == JAVA else ("yes" if not e["verdicts"][way] else "NO: " + "; ".join(e["verdicts"][way]))
        return [same, f"{e['classes'][way]['total']} ({e['classes'][way]['shared']})"]

    rows, chart_rows = common.times_rows(runs, order, WAYS, JAVA, 1000, 1, output_and_classes)
    lines += rows
    lines += ["", "![Start-up of real programs](real_programs.svg)", "", "### Goals", ""]
    lines += hyperfine_rounds.goal_lines(runs, order, [
        ("trained / `java -cp` (full JDK), median", TRAINED, JAVA, lambda jdk: GOALS[jdk]),
        ("trained, moved / untrained, median", MOVED, UNTRAINED, lambda jdk: MOVED_GOAL)])
    lines += ["", "The interval comes from resampling whole rounds (bootstrap, 2000 draws); a goal whose interval",
              "straddles the target is within the noise of this machine.", "", "### Details", "",
              "| Program, JDK | measured at | load average (1 min) before, after | output of java -cp | trained folder's vmArgs | untrained, trained folder (MB) |",
              "|---|---|---|---|---|---|"]
    for key in order:
        e = runs[key]
        o = e["output"]
        vm_args = " ".join(f"`{a}`" for a in e["configs"][TRAINED].get("vmArgs") or []) or "none"
        files = f", {o['files']} files ({o['file bytes']:,} bytes)" if o["files"] else ""
        lines.append(f"| {e['program']}, JDK {e['jdk']} | {e['when']} | {e['load'][0].split()[0]}, {e['load'][1].split()[0]} | status {o['status']}, "
                     f"{o['stdout lines']} lines{files} | {vm_args} | "
                     f"{e['folder bytes'][UNTRAINED] / 1e6:.1f}, {e['folder bytes'][TRAINED] / 1e6:.1f} |")
    lines += ["", "Classes loaded: `-Xlog:class+load` given through `JAVA_TOOL_OPTIONS` in a separate run; "
              "\"from archive\" counts those whose source is the shared archive or AOT cache.", ""]
    text = "\n".join(lines)
    doc_section.replace(DOC, "real-programs", text)
    chart_data = WORK / "real_chart.dat"
    chart_data.write_text("\n".join(chart_rows) + "\n")
    subprocess.run(["gnuplot", "-e", f"data='{chart_data}'; out='{CHART}'", str(ROOT / "bench/real_chart.gp")], check=True)
    print(text)
    return all(not p for k in order for p in runs[k]["verdicts"].values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", help="the launcher-linux that the bundles copy")
    parser.add_argument("--program", action="append", choices=list(PROGRAMS))
    parser.add_argument("--jdk", action="append", choices=list(JDKS))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", 40)))
    parser.add_argument("--warmup", type=int, default=int(os.environ.get("WARMUP", 3)))
    parser.add_argument("--no-nice", action="store_true", help="run at the normal priority")
    parser.add_argument("--report-only", action="store_true", help="rewrite the doc from the last results")
    args = parser.parse_args()
    args.program = args.program or list(PROGRAMS)
    args.jdk = args.jdk or list(JDKS)
    same = report(common.results_or_run(args, parser, WORK / "results.json", run, ["launcher"]))
    if not same:
        sys.exit("real_programs: some way did not print what java -cp prints (see the table)")


if __name__ == "__main__":
    main()
