"""Times commands with hyperfine, interleaved: each round starts every command
once, in turn, so that a change in the machine's speed (other builds, an
emulator) touches all of them alike; each round starts one place further in
the list, so that no command always follows the same one. hyperfine's
parameter list holds the rounds one after another, one run per entry; the
first rounds are warm-up.

usage: python3 bench/hyperfine_rounds.py --runs N --warmup N --export-json FILE [--nice]
       NAME COMMAND [NAME COMMAND]...
writes {"results": [{"command": NAME, "times": [...], "median": ..., ...}]} (seconds)"""

import argparse
import json
import random
import statistics
import subprocess
import tempfile
from pathlib import Path

# One argument of a process is limited to 128 KiB; longer lists go in chunks of whole rounds.
MAX_LIST = 100_000


def measure(commands, runs, warmup, nice=False):
    """commands: {name: command line}, started without a shell. Returns {name: [seconds]}."""
    names = list(commands)
    for text in commands.values():
        if "," in text:
            raise ValueError(f"a comma would end the parameter value: {text}")
    if len(set(commands.values())) != len(names):
        raise ValueError("two names share one command line")
    name_of = {text: name for name, text in commands.items()}

    def round_text(r):
        shift = r % len(names)
        return ",".join(commands[n] for n in names[shift:] + names[:shift])

    per_chunk = max(1, MAX_LIST // (len(round_text(0)) + 1))
    times = {name: [] for name in names}
    done = 0
    with tempfile.TemporaryDirectory() as tmp:
        while done < warmup + runs:
            n = min(per_chunk, warmup + runs - done)
            out = Path(tmp) / "hyperfine.json"
            values = ",".join(round_text(r) for r in range(done, done + n))
            command = ["hyperfine", "-N", "--runs", "1", "--style", "none", "--export-json", str(out),
                       "-L", "cmd", values, "{cmd}"]
            if nice:
                command = ["nice", "-n", "-10"] + command
            if subprocess.run(command, stdout=subprocess.DEVNULL).returncode != 0:
                raise SystemExit("hyperfine_rounds: a command failed; each of them alone: "
                                 + "; ".join(f"{n}: {commands[n]}" for n in names))
            for i, result in enumerate(json.loads(out.read_text())["results"]):
                if done + i // len(names) >= warmup:
                    times[name_of[result["command"]]].extend(result["times"])
            done += n
    return times


def ratio_interval(numerator, denominator, draws=2000):
    """95% interval of median(numerator) / median(denominator), by resampling
    whole rounds (the runs of one round were made side by side)."""
    rng = random.Random(1)
    n = min(len(numerator), len(denominator))
    ratios = []
    for _ in range(draws):
        picks = [rng.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(numerator[i] for i in picks) / statistics.median(denominator[i] for i in picks))
    ratios.sort()
    return ratios[int(0.025 * draws)], ratios[int(0.975 * draws) - 1]


def stats(times):
    return {"median": statistics.median(times), "min": min(times), "max": max(times),
            "mean": statistics.mean(times), "stddev": statistics.stdev(times) if len(times) > 1 else 0.0,
            "runs": len(times)}


def summary(name, times):
    return {"command": name, "times": times, **stats(times)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--export-json", required=True)
    parser.add_argument("--nice", action="store_true", help="run at nice -10 (needs root)")
    parser.add_argument("pairs", nargs="+", metavar="NAME COMMAND")
    args = parser.parse_args()
    if len(args.pairs) % 2:
        parser.error("give a command after each name")
    commands = dict(zip(args.pairs[::2], args.pairs[1::2]))
    times = measure(commands, args.runs, args.warmup, args.nice)
    with open(args.export_json, "w") as f:
        json.dump({"results": [summary(name, t) for name, t in times.items()]}, f, indent=1)


if __name__ == "__main__":
    main()


def goal_lines(runs, order, goals):
    """The rows of a goals table: for each goal (label, numerator, denominator, limit for a
    JDK) and each run, the ratio of the medians, its interval and whether it is met."""
    lines = ["| Goal | Program | JDK | Measured | 95% interval | Target | |", "|---|---|---|---|---|---|---|"]
    for label, numerator, denominator, limit_for in goals:
        for key in order:
            e = runs[key]
            s = e["stats"]
            value = s[numerator]["median"] / s[denominator]["median"]
            low, high = ratio_interval(e["times"][numerator], e["times"][denominator])
            limit = limit_for(e["jdk"])
            lines.append(f"| {label} | {e['program']} | {e['jdk']} | {value:.3f} | {low:.3f} - {high:.3f} | "
                         f"≤ {limit:.2f} | {'met' if value <= limit else 'NOT met'} |")
    return lines
