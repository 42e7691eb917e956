"""What compressing the runtime's modules (jlink --compress) costs at start-up
and saves on disk: desktop programs bundled untrained and trained, each with
the modules stored and compressed (zip-6; JDK 17's --compress=2 is the same
zip), timed to the first window under Xvfb as bench/desktop.py times them,
interleaved. Writes its section of docs/benchmarks.md.

usage: python3 bench/compress.py --launcher FILE --first-window FILE [--program NAME]... [--jdk 17|25]...
       [--rounds N] [--train-seconds N] [--report-only]
"""

import argparse
import json
import shutil
import sys
import time
from pathlib import Path

import common
import desktop
import doc_section
import hyperfine_rounds

WORK = common.ROOT / "build" / "bench-compress"
LEVELS = ["none", "zip-6"]
KINDS = ["untrained", "trained"]
WAYS = [f"{kind}, {level}" for kind in KINDS for level in LEVELS]


def make_folders(program, jdk_name, launcher, train_seconds, display):
    base = WORK / jdk_name / program.name
    if base.exists():
        shutil.rmtree(base)
    base.mkdir(parents=True)
    folders = {}
    for kind in KINDS:
        for level in LEVELS:
            way = f"{kind}, {level}"
            folders[way] = base / f"{kind}-{level}"
            common.log(f"JDK {jdk_name}, {program.name}: bundling {way}")
            desktop.bundle(program, common.JDKS[jdk_name], launcher, folders[way],
                           train_seconds if kind == "trained" else None, base / f"bundle-{kind}-{level}.log", display,
                           [sys.executable, "-B", str(common.ROOT / "bench/bundle_compressed.py"), level])
    return folders


def run(args):
    tool = str(Path(args.first_window).resolve())
    WORK.mkdir(parents=True, exist_ok=True)
    results_path = WORK / "results.json"
    results = json.loads(results_path.read_text()) if results_path.exists() else {"runs": {}}
    with common.Xvfb() as x:
        cmds, entries = {}, {}
        for jdk_name in args.jdk:
            for name in args.program:
                program = desktop.PROGRAMS[name]
                key = f"{name} JDK {jdk_name}"
                folders = make_folders(program, jdk_name, Path(args.launcher).resolve(), args.train_seconds, x.display)
                cmds[key] = {way: [str(folders[way] / program.name)] for way in WAYS}
                entries[key] = {"jdk": jdk_name, "program": name, "times": {w: [] for w in WAYS},
                                "jre bytes": {w: common.folder_size(folders[w] / "jre") for w in WAYS},
                                "modules bytes": {w: (folders[w] / "jre/lib/modules").stat().st_size for w in WAYS},
                                "folder bytes": {w: common.folder_size(folders[w]) for w in WAYS}}
        loads = [common.load_average()]
        for r in range(1 + args.rounds):
            for key, way in common.round_order(r, list(cmds), WAYS):
                seconds = common.first_window(tool, cmds[key][way], x.display)[0]
                if r:
                    entries[key]["times"][way].append(seconds)
            if r:
                loads.append(common.load_average())
                for key, e in entries.items():
                    e.update(rounds=r, load=[min(loads), max(loads)], when=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                             stats={w: hyperfine_rounds.stats(t) for w, t in e["times"].items()})
                    results["runs"][key] = e
                results_path.write_text(json.dumps(results, indent=1))
            common.log(f"round {r + 1} of {1 + args.rounds} done (load {common.load_average()})")
    return results


def report(results):
    runs = results["runs"]
    order = [f"{p} JDK {j}" for p in desktop.PROGRAMS for j in common.JDKS if f"{p} JDK {j}" in runs]
    lines = ["## The runtime's modules compressed (`jlink --compress`)", "",
             "Made by `bench/compress.sh`: each program bundled four times, untrained and trained",
             "(`--train-seconds`), with the runtime's modules stored (`none`, as the bundle leaves untrained and JDK 17 runtimes) and compressed",
             "(`zip-6`: `--compress=zip-6` on JDK 25, `--compress=2` on JDK 17, the same zip), through",
             "`bench/bundle_compressed.py`, which runs the bundle with that one choice forced. Times to the first",
             "window as in the section above (Xvfb, a fresh home per run, first round warm-up, interleaved).", "",
             "| Program, JDK | Folder | jre/lib/modules (MB) | jre/ (MB) | median (s) | zip-6 / none, median | 95% interval |",
             "|---|---|---|---|---|---|---|"]
    for key in order:
        e = runs[key]
        s = e["stats"]
        for kind in KINDS:
            for level in LEVELS:
                way = f"{kind}, {level}"
                ratio = interval = ""
                if level != "none":
                    base = f"{kind}, none"
                    ratio = f"{s[way]['median'] / s[base]['median']:.3f}"
                    low, high = hyperfine_rounds.ratio_interval(e["times"][way], e["times"][base])
                    interval = f"{low:.3f} - {high:.3f}"
                lines.append(f"| {e['program']}, JDK {e['jdk']} | {way} | {e['modules bytes'][way] / 1e6:.1f} | "
                             f"{e['jre bytes'][way] / 1e6:.1f} | {s[way]['median']:.3f} | {ratio} | {interval} |")
    e = runs[order[0]]
    lines += ["", f"{e['rounds']} rounds counted; load average (1 min) during the runs "
              + ", ".join(f"{runs[k]['program']} JDK {runs[k]['jdk']}: {runs[k]['load'][0]} - {runs[k]['load'][1]}" for k in order)
              + "."]
    doc_section.replace(desktop.DOC, "jlink-compress", "\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher")
    parser.add_argument("--first-window")
    parser.add_argument("--program", action="append", choices=list(desktop.PROGRAMS))
    parser.add_argument("--jdk", action="append", choices=list(common.JDKS))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--train-seconds", type=int, default=20)
    parser.add_argument("--report-only", action="store_true")
    args = parser.parse_args()
    args.program = args.program or ["jmol", "jedit"]
    args.jdk = args.jdk or list(common.JDKS)
    report(common.results_or_run(args, parser, WORK / "results.json", run, ["launcher", "first-window"]))


if __name__ == "__main__":
    main()
