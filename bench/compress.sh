#!/usr/bin/env bash
# What jlink --compress costs at start-up and saves on disk: jEdit and Jmol bundled
# untrained and trained, modules stored and zipped, timed to the first window under
# Xvfb; results go to docs/benchmarks.md. Arguments go to compress.py (--program NAME,
# --jdk 17|25, --rounds N, --train-seconds N, --report-only).
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages xvfb libx11-dev jedit jmol

build=build/bench-linux
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" --target launcher-linux >/dev/null
mkdir -p build/bench-desktop
cc -O2 -Wall -Wextra -Werror -o build/bench-desktop/first_window bench/first_window.c -lX11
python3 -B bench/compress.py --launcher "$build/launcher-linux" --first-window build/bench-desktop/first_window "$@"
