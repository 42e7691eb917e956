"""Times commands in alternation, round after round, so that a drift in the
machine's speed touches all of them alike. Prints JSON: median, min, max (s)."""

import json
import os
import statistics
import sys
import time

rounds = int(sys.argv[1])
commands = [(name, line.split()) for name, line in zip(sys.argv[2::2], sys.argv[3::2])]
times = {name: [] for name, _ in commands}
devnull = os.open(os.devnull, os.O_WRONLY)
for _ in range(rounds):
    for name, argv in commands:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        os.waitpid(pid, 0)
        times[name].append(time.perf_counter() - start)
print(json.dumps({name: {"median": statistics.median(t), "min": min(t), "max": max(t), "runs": len(t)}
                  for name, t in times.items()}))
