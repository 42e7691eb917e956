#!/usr/bin/env bash
# Start-up benchmark: one small program started five ways on this machine, in
# one run, with hyperfine; results and a chart go to docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages hyperfine gnuplot-nox valgrind
runs=${RUNS:-40}

# A build folder of its own, so that the presets' folders stay as others left them.
build=build/bench-linux
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" --target launcher-linux standin_jvm >/dev/null
jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
work=build/bench
rm -rf "$work"
mkdir -p "$work/classes" "$work/input"

"$jdk/bin/javac" -d "$work/classes" bench/hello/bench/Hello.java
"$jdk/bin/jar" --create --file "$work/input/hello.jar" -C "$work/classes" .
script/bundle --launcher "$build/launcher-linux" --jar "$work/input/hello.jar" --main-class bench.Hello \
  --output "$work/app" >/dev/null
"$jdk/bin/jpackage" --type app-image --input "$work/input" --main-jar hello.jar --main-class bench.Hello \
  --runtime-image "$work/app/jre" --dest "$work/jpackage" --name hello
gcc -O2 -o "$work/floor" bench/floor.c -I"$jdk/include" -I"$jdk/include/linux" -ldl

# The launcher's own cost: the launcher and the floor program with the stand-in VM.
mkdir -p "$work/standin/jre/lib/amd64/server"
cp "$build/launcher-linux" "$work/standin/"
cp "$build/tests/libjvm.so" "$work/standin/jre/lib/amd64/server/"
echo '{"jar": "hello.jar", "mainClass": "bench/Hello", "vmArgs": []}' > "$work/standin/config.json"

app=$(readlink -f "$work/app")
# The floor starts what config.json names, with its VM options, so that the VM
# does the same work for both and only the launcher's own work differs.
floor_args=$(python3 -c '
import json, sys
app = sys.argv[1]
config = json.load(open(app + "/config.json"))
# The java start names its jars in classPath and its class as java does.
jars = config["classPath"] if "classPath" in config else [config["jar"]]
print(" ".join([":".join(app + "/" + jar for jar in jars), config["mainClass"].replace(".", "/")]
               + [arg.replace("$APPDIR", app) for arg in config.get("vmArgs") or []]))' "$app")
# Interleaved, at a higher priority when allowed: other work shares the machine.
nice=()
[ "$(id -u)" -ne 0 ] || nice=(--nice)
python3 -B bench/hyperfine_rounds.py --warmup 5 --runs "$runs" "${nice[@]}" --export-json "$work/startup.json" \
  launcher "$app/launcher-linux" \
  "java -cp (same runtime)" "$app/jre/bin/java -cp $app/hello.jar bench.Hello" \
  "jpackage app-image" "$work/jpackage/hello/bin/hello" \
  "bare JNI (floor)" "$work/floor $app/jre/lib/server/libjvm.so $floor_args" \
  "java -cp (full JDK)" "$jdk/bin/java -cp $app/hello.jar bench.Hello"
standin=$(readlink -f "$work/standin")
standin_floor="$work/floor $standin/jre/lib/amd64/server/libjvm.so $standin/hello.jar bench/Hello"
python3 bench/interleaved.py 2000 launcher "$standin/launcher-linux" floor "$standin_floor" \
  true "$(type -P true)" > "$work/own.json"
for program in launcher floor; do
  command=$standin/launcher-linux
  [ $program = launcher ] || command=$standin_floor
  valgrind --tool=callgrind --callgrind-out-file=/dev/null $command 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' > "$work/instructions-$program"
done

python3 -B bench/report.py "$work" "$jdk" docs/benchmarks.md ${nice:+nice}
gnuplot -e "data='$work/chart.dat'; out='docs/startup.svg'" bench/chart.gp
echo "written: docs/benchmarks.md, docs/startup.svg"
