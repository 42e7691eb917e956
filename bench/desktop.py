"""Time to the first window of desktop programs from Debian's archive (jEdit,
Jmol, Sweet Home 3D; JabRef needs LibreOffice's jars, one of which names the
folder "../" on its Class-Path, so no archive can be made for it), under
Xvfb: `java -cp` on the full JDK, the folder that script/bundle makes, the same
trained with --train-seconds, and a copy of the trained folder elsewhere. The
window is the first top-level window of at least 400x300 that the X server
maps (bench/first_window.c), so a splash screen does not count. Rounds are
interleaved over every program, JDK and way; each run gets a fresh home
folder, so the first run and later ones find the same state. Writes its
section of docs/benchmarks.md and docs/desktop.svg.

usage: python3 bench/desktop.py --launcher FILE --first-window FILE [--program NAME]... [--jdk 17|25]...
       [--rounds N] [--warmup N] [--train-seconds N] [--report-only]
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import doc_section
import hyperfine_rounds
from common import JDKS, ROOT, Xvfb, first_window, folder_size, load_average, log, version
import common

WORK = ROOT / "build" / "bench-desktop"
DOC = ROOT / "docs" / "benchmarks.md"
CHART = ROOT / "docs" / "desktop.svg"
SHARE = Path("/usr/share/java")

JAVA, UNTRAINED, TRAINED, COPIED = "java -cp (full JDK)", "untrained", "trained", "trained, copied"
WAYS = [JAVA, UNTRAINED, TRAINED, COPIED]
GOALS = {"17": 0.70, "25": 0.60}
COPIED_GOAL = 1.00


class Program:
    def __init__(self, name, title, package, main_jar, class_path, main_class, vm_options=(), content=(), manifest=(),
                 java_only=()):
        self.name, self.title, self.package = name, title, package
        self.main_jar, self.class_path, self.main_class = main_jar, class_path, main_class
        self.vm_options, self.content = list(vm_options), list(content)
        # What the main jar's manifest asks of java -jar (the bundle reads it there);
        # java -cp gets it as options, so that both run alike.
        self.manifest = list(manifest)
        self.java_only = list(java_only)

    def java_options(self):
        return self.manifest + self.java_only + self.vm_options

    def others(self):
        return [jar for jar in self.class_path if jar != self.main_jar]


def jars(*names):
    return [str(SHARE / f"{name}.jar") for name in names if (SHARE / f"{name}.jar").exists()]


JEDIT = Path("/usr/share/jedit")
PROGRAMS = {
    "jedit": Program(
        "jedit", "jEdit 5.5.0", "jedit", str(JEDIT / "jedit.jar"), [str(JEDIT / "jedit.jar")], "org.gjt.sp.jedit.jEdit",
        # jEdit finds its modes, properties and macros beside its jar.
        content=[str(JEDIT / d) for d in ("doc", "keymaps", "macros", "modes", "properties", "startup")],
        manifest=["--add-opens=java.desktop/sun.awt=ALL-UNNAMED"]),
    "jmol": Program(
        "jmol", "Jmol 14.32.83", "jmol", "/usr/share/jmol/Jmol.jar",
        # The manifest's Class-Path, which java -cp follows as well.
        ["/usr/share/jmol/Jmol.jar"], "org.openscience.jmol.app.Jmol", ["-Xmx512m"]),
    "sweethome3d": Program(
        "sweethome3d", "Sweet Home 3D 7.0.2", "sweethome3d", "/usr/share/sweethome3d/sweethome3d.jar",
        # /usr/bin/sweethome3d's list, in its order.
        jars("j3dcore", "j3dutils", "vecmath", "batik", "sunflow", "itext", "janino", "freehep-io",
             "freehep-graphics2d", "freehep-graphicsbase", "freehep-graphicsio", "freehep-graphicsio-svg")
        + ["/usr/share/sweethome3d/sweethome3d.jar", "/usr/share/icedtea-web/netx.jar"],
        "com.eteks.sweethome3d.SweetHome3D",
        # Those of /usr/bin/sweethome3d but the OpenGL pipeline of Java 2D, which Xvfb lacks,
        # and the user's own folder of catalogs.
        ["-Dcom.eteks.sweethome3d.applicationFolders=/usr/share/sweethome3d",
         "-Dcom.eteks.sweethome3d.j3d.checkOffScreenSupport=false", "--add-exports=java.desktop/sun.awt=ALL-UNNAMED"],
        # Java 3D's native library: the bundle's java.library.path is the folder's own.
        content=["/usr/lib/jni/libj3dcore-ogl.so"], java_only=["-Djava.library.path=/usr/lib/jni"]),
}


def bundle(program, jdk, launcher, output, train_seconds, log_path, display, bundler=None):
    command = common.bundle_command(program, jdk, launcher, output, bundler)
    if train_seconds is not None:
        command += ["--train", "--train-seconds", str(train_seconds)]
    with tempfile.TemporaryDirectory() as home:
        return common.timed("desktop: the bundle", command, log_path, home, common.fresh_env(home, display))


def make_folders(program, jdk_name, launcher, train_seconds, display, reuse=False):
    base = WORK / jdk_name / program.name
    folders = {UNTRAINED: base / "untrained", TRAINED: base / "trained", COPIED: base / "copied-here" / "app"}
    if reuse and all((f / "config.json").exists() for f in folders.values()):
        log(f"JDK {jdk_name}, {program.name}: the folders of the last run")
        return folders, json.loads((base / "bundle-seconds.json").read_text())
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    folders = {UNTRAINED: base / "untrained", TRAINED: base / "trained", COPIED: base / "copied-here" / "app"}
    seconds = {}
    log(f"JDK {jdk_name}, {program.name}: bundling untrained")
    seconds[UNTRAINED] = bundle(program, JDKS[jdk_name], launcher, folders[UNTRAINED], None, base / "bundle-untrained.log",
                                display)
    log(f"JDK {jdk_name}, {program.name}: bundling trained ({train_seconds} s)")
    seconds[TRAINED] = bundle(program, JDKS[jdk_name], launcher, folders[TRAINED], train_seconds, base / "bundle-trained.log",
                              display)
    folders[COPIED].parent.mkdir()
    subprocess.run(["cp", "-a", str(folders[TRAINED]), str(folders[COPIED])], check=True)
    (base / "bundle-seconds.json").write_text(json.dumps(seconds))
    return folders, seconds


def commands(program, jdk_name, folders):
    java = [str(JDKS[jdk_name] / "bin/java")] + program.java_options() + ["-cp", ":".join(program.class_path),
                                                                          program.main_class]
    result = {JAVA: java}
    for way in (UNTRAINED, TRAINED, COPIED):
        result[way] = [str(folders[way] / program.name)]
    return result


CLASS_KINDS = [
    ("lambda forms and proxies", re.compile(r"(LambdaForm\$|\$Proxy|Species_|BoundMethodHandle\$)")),
    ("lambdas", re.compile(r"\$\$Lambda")),
    ("reflection accessors", re.compile(r"GeneratedMethodAccessor|GeneratedConstructorAccessor|GeneratedSerializationConstructorAccessor")),
]


def class_counts(tool, argv, display):
    """Classes loaded up to the first window, and how many came from the archive;
    those that did not, by kind (-Xlog:class+load, run apart)."""
    with tempfile.TemporaryDirectory() as tmp:
        log_path = Path(tmp) / "classes.log"
        first_window(tool, argv, display, f"-Xlog:class+load=info:file={log_path}")
        total = shared = 0
        outside = {}
        for line in log_path.read_text(errors="replace").splitlines():
            m = re.search(r"\] (\S+) source: (.*)$", line)
            if not m:
                continue
            total += 1
            name, source = m.groups()
            if "shared objects file" in source:
                shared += 1
                continue
            kind = next((k for k, pattern in CLASS_KINDS if pattern.search(name)), None)
            if kind is None:
                kind = ("JDK classes" if source.startswith("jrt:/")
                        else "hidden or generated" if source.startswith("__") or "Lookup" in source
                        else "application jars" if source.startswith("file:") or source.endswith(".jar")
                        else "other")
            outside[kind] = outside.get(kind, 0) + 1
    return {"total": total, "shared": shared, "outside": outside}


def run(args):
    launcher = Path(args.launcher).resolve()
    tool = str(Path(args.first_window).resolve())
    WORK.mkdir(parents=True, exist_ok=True)
    results_path = WORK / "results.json"
    results = {"runs": {}}
    with Xvfb() as x:
        log(f"X server on {x.display}")
        entries, cmds = {}, {}
        for jdk_name in args.jdk:
            if not (JDKS[jdk_name] / "bin/java").exists():
                sys.exit(f"desktop: no JDK {jdk_name} at {JDKS[jdk_name]}")
            for name in args.program:
                program = PROGRAMS[name]
                key = f"{name} JDK {jdk_name}"
                folders, seconds = make_folders(program, jdk_name, launcher, args.train_seconds, x.display, args.reuse)
                cmds[key] = commands(program, jdk_name, folders)
                counts, sizes = {}, {}
                for way, argv in cmds[key].items():
                    counts[way] = class_counts(tool, argv, x.display)
                    sizes[way] = first_window(tool, argv, x.display)[1]
                log(f"{key}: classes loaded (total/from archive): "
                    + ", ".join(f"{w} {c['total']}/{c['shared']}" for w, c in counts.items()))
                entries[key] = {
                    "jdk": jdk_name, "program": name, "java version": version(str(JDKS[jdk_name] / "bin/java")),
                    "commands": {w: shlex.join(c) for w, c in cmds[key].items()}, "classes": counts,
                    "window": sizes, "times": {w: [] for w in WAYS},
                    "configs": {w: json.loads((folders[w] / "config.json").read_text()) for w in (UNTRAINED, TRAINED)},
                    "folder bytes": {w: folder_size(folders[w]) for w in (UNTRAINED, TRAINED)},
                    "jre bytes": {w: folder_size(folders[w] / "jre") for w in (UNTRAINED, TRAINED)},
                    "bundle seconds": seconds, "train seconds": args.train_seconds,
                    "bundle": doc_section.bundle_version(), "rounds": 0, "warmup": args.warmup,
                }
        loads = [load_average()]
        log(f"measuring: {args.rounds} rounds after {args.warmup} warm-up rounds, "
            f"{len(cmds)} program-JDK pairs x {len(WAYS)} ways (load {loads[0]})")
        for r in range(args.warmup + args.rounds):
            for key, way in common.round_order(r, list(cmds), WAYS):
                seconds = first_window(tool, cmds[key][way], x.display)[0]
                if r >= args.warmup:
                    entries[key]["times"][way].append(seconds)
            if r >= args.warmup:
                loads.append(load_average())
                for key, entry in entries.items():
                    entry["rounds"] = r + 1 - args.warmup
                    entry["stats"] = {w: hyperfine_rounds.stats(t) for w, t in entry["times"].items()}
                    entry["load"] = [min(loads), max(loads)]
                    entry["when"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
                    results["runs"][key] = entry
                # Another run may have written its programs meanwhile.
                saved = json.loads(results_path.read_text()) if results_path.exists() else {"runs": {}}
                saved["runs"].update({key: results["runs"][key] for key in entries})
                results_path.write_text(json.dumps(saved, indent=1))
            log(f"round {r + 1} of {args.warmup + args.rounds} done (load {load_average()})")
    for key, e in entries.items():
        s = e["stats"]
        log(f"{key}: medians (s) " + ", ".join(f"{w} {s[w]['median']:.3f}" for w in WAYS)
            + f"; trained / java -cp {s[TRAINED]['median'] / s[JAVA]['median']:.3f}")
    return results


def report(results):
    runs = results["runs"]
    order = [f"{p} JDK {j}" for p in PROGRAMS for j in JDKS if f"{p} JDK {j}" in runs]
    any_entry = runs[order[0]]
    lines = [
        "## Desktop programs: time to the first window",
        "",
        "Made by `bench/desktop.sh`: three desktop programs from Debian's archive, unchanged, started under",
        "Xvfb (no window manager). The time is from the start of the process to the moment the X server maps",
        "the program's first top-level window of at least 400 x 300 pixels (a splash screen is smaller), as",
        "`bench/first_window.c` sees it: a small Xlib client that selects SubstructureNotify on the root",
        "window, then forks and starts the program in a process group of its own, blocks on the X connection",
        "until such a map arrives, prints the elapsed time and kills the group.",
        "",
        "| Program | Debian package | Main class | Jars | VM options | Main window |",
        "|---|---|---|---|---|---|",
    ]
    for p in PROGRAMS.values():
        entry = next((runs[k] for k in order if runs[k]["program"] == p.name), None)
        if entry is None:
            continue
        content = f"; `--app-content` {', '.join(Path(c).name for c in p.content)}" if p.content else ""
        lines.append(f"| {p.title} | `{p.package}` | `{p.main_class}` | {len(p.class_path)}{content} | "
                     f"{' '.join(f'`{o}`' for o in p.java_options()) or 'none'} | {entry['window'][JAVA]} |")
    lines += [
        "",
        "Four ways of starting each:",
        "",
        f"- **{JAVA}**: the JDK's own `java <VM options> -cp <jars> <main class>`;",
        f"- **{UNTRAINED}**: the folder that `script/bundle --jdk <JDK> --jar ... --class-path ... --vm-option ...` "
        "makes, started by its launcher;",
        f"- **{TRAINED}**: the same with `--train --train-seconds N` (the program runs under Xvfb and is ended "
        "with SIGTERM after N s, as a user closing it; N in the details below);",
        f"- **{COPIED}**: the trained folder copied (`cp -a`) to another place.",
        "",
        "Every run gets a new, empty home folder (`HOME`, and `-Duser.home` through `JAVA_TOOL_OPTIONS`, since",
        "Java takes the home from the password file), so that every run is a first run: the programs write",
        "settings there. The training runs got one too.",
        "",
        f"Rounds are interleaved: each round starts every program on every JDK every way once, each pair one",
        f"place further in the list of ways than the last; the first {any_entry['warmup']} round is warm-up and not",
        f"counted; {any_entry['rounds']} rounds counted. Other developers' builds ran on the machine at the same",
        "time (load averages below); the runs were at `nice -n -10`.",
        "",
        f"- Machine: {common.machine()}",
        *common.run_lines(runs, order),
        "",
        "| Program, JDK | Started by | median (s) | min - max (s) | mean ± σ (s) | / java -cp | classes loaded (from archive) |",
        "|---|---|---|---|---|---|---|",
    ]

    def classes(e, way):
        return [f"{e['classes'][way]['total']} ({e['classes'][way]['shared']})"]

    rows, chart_rows = common.times_rows(runs, order, WAYS, JAVA, 1, 3, classes)
    lines += rows
    lines += ["", "![Time to the first window](desktop.svg)", "", "### Goals", ""]
    lines += hyperfine_rounds.goal_lines(runs, order, [
        ("trained / `java -cp` (full JDK), median", TRAINED, JAVA, lambda jdk: GOALS[jdk]),
        ("trained, copied / untrained, median", COPIED, UNTRAINED, lambda jdk: COPIED_GOAL)])
    lines += ["", "The interval comes from resampling whole rounds (bootstrap, 2000 draws).", "", "### Details", "",
              "| Program, JDK | measured at | load average (1 min), lowest - highest | `--train-seconds` | trained folder's vmArgs | "
              "untrained, trained folder (MB) | of which jre/ (MB) |",
              "|---|---|---|---|---|---|---|"]
    for key in order:
        e = runs[key]
        vm_args = " ".join(f"`{a}`" for a in e["configs"][TRAINED].get("vmArgs") or []) or "none"
        lines.append(f"| {e['program']}, JDK {e['jdk']} | {e['when']} | {e['load'][0]:.1f} - {e['load'][1]:.1f} | "
                     f"{e['train seconds']:g} | {vm_args} | "
                     f"{e['folder bytes'][UNTRAINED] / 1e6:.1f}, {e['folder bytes'][TRAINED] / 1e6:.1f} | "
                     f"{e['jre bytes'][UNTRAINED] / 1e6:.1f}, {e['jre bytes'][TRAINED] / 1e6:.1f} |")
    lines += ["", "Classes loaded up to the first window (`-Xlog:class+load` through `JAVA_TOOL_OPTIONS`, a run apart), "
              "and those of the trained folder that did not come from its archive, by kind:", "",
              "| Program, JDK | not from the archive, trained |", "|---|---|"]
    for key in order:
        outside = runs[key]["classes"][TRAINED]["outside"]
        lines.append(f"| {runs[key]['program']}, JDK {runs[key]['jdk']} | "
                     + (", ".join(f"{k} {v}" for k, v in sorted(outside.items(), key=lambda kv: -kv[1])) or "none") + " |")
    text = "\n".join(lines) + "\n"
    doc_section.replace(DOC, "desktop", text)
    chart_data = WORK / "desktop_chart.dat"
    chart_data.write_text("\n".join(chart_rows) + "\n")
    subprocess.run(["gnuplot", "-e", f"data='{chart_data}'; out='{CHART}'", str(ROOT / "bench/desktop_chart.gp")], check=True)
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", help="the launcher-linux that the bundles copy")
    parser.add_argument("--first-window", help="the compiled bench/first_window.c")
    parser.add_argument("--program", action="append", choices=list(PROGRAMS))
    parser.add_argument("--jdk", action="append", choices=list(JDKS))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("RUNS", 15)))
    parser.add_argument("--warmup", type=int, default=int(os.environ.get("WARMUP", 1)))
    parser.add_argument("--train-seconds", type=int, default=20)
    parser.add_argument("--reuse", action="store_true", help="time the folders the last run made, where complete")
    parser.add_argument("--report-only", action="store_true", help="rewrite the doc from the last results")
    args = parser.parse_args()
    args.program = args.program or list(PROGRAMS)
    args.jdk = args.jdk or list(JDKS)
    report(common.results_or_run(args, parser, WORK / "results.json", run, ["launcher", "first-window"]))


if __name__ == "__main__":
    main()
