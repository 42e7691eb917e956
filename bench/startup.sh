#!/usr/bin/env bash
# Start-up benchmark: one small program started five ways on this machine, in
# one run, with hyperfine; results and a chart go to docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages hyperfine gnuplot-nox valgrind
runs=${RUNS:-40}

cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null
jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
work=build/bench
rm -rf "$work"
mkdir -p "$work/classes" "$work/input"

"$jdk/bin/javac" -d "$work/classes" bench/hello/bench/Hello.java
"$jdk/bin/jar" --create --file "$work/input/hello.jar" -C "$work/classes" .
script/bundle --jar "$work/input/hello.jar" --main-class bench.Hello --output "$work/app" >/dev/null
"$jdk/bin/jpackage" --type app-image --input "$work/input" --main-jar hello.jar --main-class bench.Hello \
  --runtime-image "$work/app/jre" --dest "$work/jpackage" --name hello
gcc -O2 -o "$work/floor" bench/floor.c -I"$jdk/include" -I"$jdk/include/linux" -ldl

# The launcher's own cost: the launcher and the floor program with the stand-in VM.
mkdir -p "$work/standin/jre/lib/amd64/server"
cp build/linux/launcher-linux "$work/standin/"
cp build/linux/tests/libjvm.so "$work/standin/jre/lib/amd64/server/"
echo '{"jar": "hello.jar", "mainClass": "bench/Hello", "vmArgs": []}' > "$work/standin/config.json"

app=$(readlink -f "$work/app")
hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/startup.json" \
  -n launcher "$app/launcher-linux" \
  -n "java -cp (same runtime)" "$app/jre/bin/java -cp $app/hello.jar bench.Hello" \
  -n "jpackage app-image" "$work/jpackage/hello/bin/hello" \
  -n "bare JNI (floor)" "$work/floor $app/jre/lib/server/libjvm.so $app/hello.jar bench/Hello" \
  -n "java -cp (full JDK)" "$jdk/bin/java -cp $app/hello.jar bench.Hello"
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

python3 bench/report.py "$work" "$jdk" docs/benchmarks.md
gnuplot -e "data='$work/chart.dat'; out='docs/startup.svg'" bench/chart.gp
echo "written: docs/benchmarks.md, docs/startup.svg"
