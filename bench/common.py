"""What the benchmarks share: the JDKs, the bundle's command and its timing, the
interleaved order of rounds, a virtual X server and the time to a first window,
and the facts of the machine and the run that every report names."""

import json
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
JDKS = {
    "17": Path("/usr/lib/jvm/java-17-openjdk-amd64"),
    "25": Path("/usr/lib/jvm/temurin-25-jdk-amd64"),
}
# Only these displays: other work on this machine uses other numbers.
DISPLAYS = range(51, 60)


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def version(java):
    """`java -version`'s first line, with the second in brackets."""
    r = subprocess.run([java, "-version"], capture_output=True, text=True)
    lines = (r.stdout + r.stderr).strip().splitlines()
    return lines[0] + (f" ({lines[1]})" if len(lines) > 1 else "")


def load_average():
    return float(Path("/proc/loadavg").read_text().split()[0])


def folder_size(folder):
    return sum(p.lstat().st_size for p in Path(folder).rglob("*") if p.is_file() and not p.is_symlink())


def machine():
    """The processor, its cores and the kernel, as the reports name the machine."""
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def run_lines(runs, order):
    """The report's lines on what was measured: the bundle's commit and each JDK."""
    lines = [f"- `script/bundle` at commit {', '.join(sorted({runs[k].get('bundle', '?') for k in order}))}"]
    for j, home in JDKS.items():
        entry = next((runs[k] for k in order if runs[k]["jdk"] == j), None)
        if entry:
            lines.append(f"- JDK {j}: {entry['java version']}, `{home}`")
    return lines


def times_rows(runs, order, ways, reference, scale, digits, more):
    """The times table's rows, a program, JDK and way a row (median, min - max, mean ± σ
    in seconds times `scale`, the median against `reference`'s, then the cells that
    more(entry, way) gives), and the chart's data, a line a program and JDK."""
    rows, chart = [], []
    for key in order:
        e = runs[key]
        s = e["stats"]
        line = [f'"{e["program"]}, JDK {e["jdk"]}"']
        for way in ways:
            v = {k: s[way][k] * scale for k in ("median", "min", "max", "mean", "stddev")}
            rows.append(f"| {e['program']}, JDK {e['jdk']} | {way} | {v['median']:.{digits}f} | "
                        f"{v['min']:.{digits}f} - {v['max']:.{digits}f} | {v['mean']:.{digits}f} ± {v['stddev']:.{digits}f} | "
                        f"{s[way]['median'] / s[reference]['median']:.3f} | {' | '.join(more(e, way))} |")
            line += [f"{v[k]:.{digits + 1}f}" for k in ("median", "min", "max")]
        chart.append(" ".join(line))
    return rows, chart


def bundle_command(program, jdk, launcher, output, bundler=None):
    """script/bundle (or `bundler`, or the command BUNDLE names, to try another one with
    the same options) for a program of main_jar, others(), main_class, vm_options and content."""
    command = list(bundler or [os.environ.get("BUNDLE", str(ROOT / "script/bundle"))])
    command += ["--jdk", str(jdk), "--launcher", str(launcher), "--name", program.name, "--jar", program.main_jar]
    for jar in program.others():
        command += ["--class-path", jar]
    for option in program.vm_options:
        command += ["--vm-option", option]
    for path in program.content:
        command += ["--app-content", path]
    return command + ["--main-class", program.main_class, "--output", str(output)]


def timed(what, command, log_path, cwd=None, env=None):
    """Seconds that `command` took; its output goes to `log_path`, and a failure ends
    the benchmark with the end of that output."""
    start = time.monotonic()
    with open(log_path, "w") as out:
        out.write(shlex.join(command) + "\n")
        out.flush()
        result = subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env)
    if result.returncode != 0:
        sys.exit(f"{what} failed (status {result.returncode}); its output:\n" + Path(log_path).read_text()[-4000:])
    return time.monotonic() - start


def round_order(r, keys, ways):
    """(key, way) in the order round `r` starts them: each way of each key once, each
    round and key one place further in the list of ways, so that a drift in the
    machine's speed touches all alike and none always follows the same one."""
    order = []
    for i, key in enumerate(keys):
        shift = (r + i) % len(ways)
        order += [(key, way) for way in ways[shift:] + ways[:shift]]
    return order


class Xvfb:
    """A virtual X server on the first free display of DISPLAYS."""

    def __enter__(self):
        for number in DISPLAYS:
            if Path(f"/tmp/.X11-unix/X{number}").exists() or Path(f"/tmp/.X{number}-lock").exists():
                continue
            read, write = os.pipe()
            # -displayfd: the server writes the display's number once it accepts clients.
            self.process = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                                             "-displayfd", str(write)], pass_fds=[write],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                ready = f.readline().strip()
            if ready == str(number):
                self.display = f":{number}"
                return self
            self.process.kill()
            self.process.wait()
        sys.exit("bench: no free display among :51 to :59")

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()


def fresh_env(home, display):
    """A home folder of its own: HOME for what reads it, user.home for Java, which
    takes the password file's home otherwise."""
    return dict(os.environ, HOME=str(home), DISPLAY=display, JAVA_TOOL_OPTIONS=f"-Duser.home={home}")


def first_window_tool(folder):
    """bench/first_window.c compiled into `folder`; its absolute path, as it runs from a
    home folder of its own."""
    tool = Path(folder).resolve() / "first_window"
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(tool), str(ROOT / "bench/first_window.c"),
                    "-lX11"], check=True)
    return str(tool)


def first_window(tool, argv, display, extra_env=None):
    """Seconds to the first main window, and its size, in a fresh home folder."""
    with tempfile.TemporaryDirectory(prefix="home-") as home:
        env = fresh_env(home, display)
        if extra_env:
            env["JAVA_TOOL_OPTIONS"] += " " + extra_env
        # Ahead of other work on the machine where allowed (root), as the other benchmarks run.
        nice = ["nice", "-n", "-10"] if os.geteuid() == 0 else []
        result = subprocess.run(nice + [tool, "--timeout", "90", "--"] + argv, cwd=home, env=env, capture_output=True,
                                text=True)
    if result.returncode != 0:
        sys.exit(f"bench: no window from {shlex.join(argv)}:\n{result.stderr[-3000:]}")
    seconds, size = result.stdout.split()[-2:]
    return float(seconds), size


def results_or_run(args, parser, results_path, run, required):
    """The results of the last run (--report-only), or of a new one, which needs the
    options named in `required`."""
    if args.report_only:
        return json.loads(Path(results_path).read_text())
    missing = [name for name in required if not getattr(args, name.replace("-", "_"))]
    if missing:
        parser.error(" and ".join(f"--{name}" for name in missing) + " required")
    return run(args)
