"""Times commands in alternation, round after round, and prints the median wall
and CPU time (user + system, of the process and its children) of each."""

import os
import statistics
import sys
import time

rounds = int(sys.argv[1])
commands = [(name, line.split()) for name, line in zip(sys.argv[2::2], sys.argv[3::2])]
wall = {name: [] for name, _ in commands}
cpu = {name: [] for name, _ in commands}
devnull = os.open(os.devnull, os.O_WRONLY)
for _ in range(rounds):
    for name, argv in commands:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall[name].append(time.perf_counter() - start)
        cpu[name].append(usage.ru_utime + usage.ru_stime)
        if status != 0:
            sys.exit(f"{name}: status {status}")
for name, _ in commands:
    print(f"  {name:28s} {statistics.median(wall[name]) * 1000:5.0f} / {statistics.median(cpu[name]) * 1000:4.0f}")
