"""Times commands in alternation, round after round, so that a drift in the
machine's speed touches all of them alike. Prints JSON: median, min, max (s) of
the wall time, and the median CPU time (user + system, of the process and its
children); with --table first, a line per command: median wall / CPU ms."""

import json
import os
import statistics
import sys
import time

table = sys.argv[1] == "--table"
arguments = sys.argv[2:] if table else sys.argv[1:]
rounds = int(arguments[0])
commands = [(name, line.split()) for name, line in zip(arguments[1::2], arguments[2::2])]
times = {name: [] for name, _ in commands}
cpu = {name: [] for name, _ in commands}
devnull = os.open(os.devnull, os.O_WRONLY)
for _ in range(rounds):
    for name, argv in commands:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        times[name].append(time.perf_counter() - start)
        cpu[name].append(usage.ru_utime + usage.ru_stime)
        if table and status != 0:
            sys.exit(f"{name}: status {status}")
if table:
    for name, _ in commands:
        print(f"  {name:28s} {statistics.median(times[name]) * 1000:5.0f} / {statistics.median(cpu[name]) * 1000:4.0f}")
else:
    print(json.dumps({name: {"median": statistics.median(t), "min": min(t), "max": max(t), "runs": len(t),
                             "cpu_median": statistics.median(cpu[name])} for name, t in times.items()}))
