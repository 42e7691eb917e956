#!/usr/bin/env bash
# Time and peak memory of launcher-linux (with the stand-in VM, which logs
# nothing here) on large configurations at three sizes each, to show that
# both grow linearly. Needs the linux preset built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/linux
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/jre/lib/amd64/server"
cp "$build/launcher-linux" "$work/"
cp "$build/tests/libjvm.so" "$work/jre/lib/amd64/server/"

measure() {  # label, then the config on stdin
  cat > "$work/config.json"
  local size best_time best_rss
  size=$(stat -c %s "$work/config.json")
  best_time=999 best_rss=0
  for _ in 1 2 3; do
    read -r t rss < <(/usr/bin/time -f "%e %M" "$work/launcher-linux" 2>&1 >/dev/null | tail -1)
    best_time=$(python3 -c "print(min($best_time, $t))")
    best_rss=$rss
  done
  printf '%-28s %12d bytes  %6.2f s  %8d KB max RSS\n' "$1" "$size" "$best_time" "$best_rss"
}

gen() { python3 -c "$1"; }
for n in 25000 50000 100000; do
  gen "import json; print(json.dumps({'jar':'a.jar','mainClass':'M','vmArgs':['-Dk%d=v' % i for i in range($n)]}))" |
    measure "vmArgs: $n"
done
for mb in 2.5 5 10; do
  gen "n=int($mb*1024*1024/10); print('{\"jar\":\"a.jar\",\"mainClass\":\"M\",\"data\":[' + ','.join(['123456789']*n) + ']}')" |
    measure "file of $mb MB"
done
for kb in 256 512 1024; do
  gen "print('{\"jar\":\"a.jar\",\"mainClass\":\"M\",\"vmArgs\":[\"-Dbig=' + 'x'*($kb*1024) + '\"]}')" |
    measure "one string of $kb KB"
done
for n in 25000 50000 100000; do
  gen "print('[' * $n)" | measure "$n brackets" || true
done
