#!/usr/bin/env bash
# What -XX:TieredStopAtLevel=1 (C1 only) and -XX:+UseSerialGC give a short command
# and what they cost in peak speed: Rhino bundled trained with each choice (--vm-option),
# its job timed in one interleaved hyperfine run, kotlinc (Debian's 1.3, which starts
# on JDK 17 but not 25) compiling a small file the same way, Jmol's first window under
# Xvfb (bench/short_lived_window.py), and a hot loop (bench/hot) run for 10 s with each,
# its rounds in the last second counted. Arguments: the JDK (default Debian's 17), RUNS
# (20), PARTS (the parts to run, of "rhino kotlinc jmol hot"; default all).
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages hyperfine rhino kotlin jmol xvfb libx11-dev
jdk=${1:-/usr/lib/jvm/java-17-openjdk-amd64}
runs=${RUNS:-20}
parts=" ${PARTS:-rhino kotlinc jmol hot} "
work=build/bench-short/$(basename "$jdk")
rm -rf "$work"
mkdir -p "$work/classes"
linux/portable/build.sh >/dev/null
launcher=build/portable/launcher-linux
declare -A options=([default]="" [c1]="-XX:TieredStopAtLevel=1" [serial]="-XX:+UseSerialGC"
                    [c1-serial]="-XX:TieredStopAtLevel=1 -XX:+UseSerialGC")
ways=(default c1 serial c1-serial)
# Each program bundled trained once with each choice, then its job timed, the four
# folders interleaved: NAME, then the bundle's arguments, then "--", then the job's.
timed_ways() {
  local name=$1 given option way
  shift
  local bundle=() job=()
  while [ "$1" != -- ]; do bundle+=("$1"); shift; done
  shift
  job=("$@")
  local timed=()
  for way in "${ways[@]}"; do
    given=()
    for option in ${options[$way]}; do given+=(--vm-option "$option"); done
    script/bundle --jdk "$jdk" --launcher "$launcher" --name "$name" "${bundle[@]}" \
      --output "$work/$name-$way" "${given[@]}" --train -- "${job[@]}" >/dev/null 2>&1
    timed+=("$name, $way" "$(readlink -f "$work/$name-$way/$name") ${job[*]}")
  done
  echo "load average before: $(cut -d' ' -f1 /proc/loadavg)"
  python3 -B bench/hyperfine_rounds.py --warmup 2 --runs "$runs" --export-json "$work/$name.json" "${timed[@]}"
  python3 - "$work/$name.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']}: median {r['median'] * 1000:.0f} ms")
PY
  echo "load average after: $(cut -d' ' -f1 /proc/loadavg)"
}
if [[ $parts == *" rhino "* ]]; then
  timed_ways rhino --jar /usr/share/java/rhino.jar -- "$(readlink -f bench/rhino/job.js)"
fi
if [[ $parts == *" kotlinc "* ]]; then
  kotlin=/usr/share/kotlin/kotlinc
  # The compiler's jar and those its manifest names; the folder is no Kotlin home, so
  # the job names it for the standard library.
  class_path=()
  for jar in kotlin-stdlib kotlin-reflect kotlin-script-runtime trove4j annotations-13.0; do
    class_path+=(--class-path "$kotlin/lib/$jar.jar")
  done
  timed_ways kotlinc --jar "$kotlin/lib/kotlin-compiler.jar" "${class_path[@]}" \
    --main-class org.jetbrains.kotlin.cli.jvm.K2JVMCompiler \
    -- -kotlin-home "$kotlin" "$(readlink -f bench/kotlin/Hello.kt)" -d "$(readlink -f "$work")/kotlin-out"
fi
if [[ $parts == *" jmol "* ]]; then
  python3 -B bench/short_lived_window.py "$jdk" "$work" 7
fi
if [[ $parts == *" hot "* ]]; then
  "$jdk/bin/javac" -d "$work/classes" bench/hot/bench/Hot.java
  for way in "${ways[@]}"; do
    # shellcheck disable=SC2086
    echo "hot loop, $way: $("$jdk/bin/java" ${options[$way]} -cp "$work/classes" bench.Hot 10)"
  done
fi
