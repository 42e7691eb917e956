#!/usr/bin/env bash
# What -XX:TieredStopAtLevel=1 (C1 only) and -XX:+UseSerialGC give a short command
# and what they cost in peak speed: Rhino bundled trained with each choice (--vm-option),
# its job timed in one interleaved hyperfine run, Jmol's first window under Xvfb
# (bench/short_lived_window.py), and a hot loop (bench/hot) run for
# 10 s with each, its rounds in the last second counted. Arguments: the JDK (default
# Debian's 17), RUNS (20).
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages hyperfine rhino jmol xvfb libx11-dev
jdk=${1:-/usr/lib/jvm/java-17-openjdk-amd64}
runs=${RUNS:-20}
work=build/bench-short/$(basename "$jdk")
rm -rf "$work"
mkdir -p "$work/classes"
linux/portable/build.sh >/dev/null
launcher=build/portable/launcher-linux
echo 'var s = 0; for (var i = 0; i < 20000; i++) s += Math.sqrt(i); java.lang.Thread.sleep(10); print(s > 0)' \
  > "$work/job.js"
declare -A options=([default]="" [c1]="-XX:TieredStopAtLevel=1" [serial]="-XX:+UseSerialGC"
                    [c1-serial]="-XX:TieredStopAtLevel=1 -XX:+UseSerialGC")
ways=(default c1 serial c1-serial)
timed=()
for way in "${ways[@]}"; do
  given=()
  for option in ${options[$way]}; do given+=(--vm-option "$option"); done
  script/bundle --jdk "$jdk" --launcher "$launcher" --jar /usr/share/java/rhino.jar --name rhino \
    --output "$work/$way" "${given[@]}" --train -- "$(readlink -f "$work/job.js")" >/dev/null 2>&1
  timed+=("rhino, $way" "$(readlink -f "$work/$way/rhino") $(readlink -f "$work/job.js")")
done
echo "load average before: $(cut -d' ' -f1 /proc/loadavg)"
python3 -B bench/hyperfine_rounds.py --warmup 2 --runs "$runs" --export-json "$work/rhino.json" "${timed[@]}"
python3 - "$work/rhino.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']}: median {r['median'] * 1000:.0f} ms")
PY
python3 -B bench/short_lived_window.py "$jdk" "$work" 7
"$jdk/bin/javac" -d "$work/classes" bench/hot/bench/Hot.java
for way in "${ways[@]}"; do
  # shellcheck disable=SC2086
  echo "hot loop, $way: $("$jdk/bin/java" ${options[$way]} -cp "$work/classes" bench.Hot 10)"
done
echo "load average after: $(cut -d' ' -f1 /proc/loadavg)"
