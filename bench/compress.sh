#!/usr/bin/env bash
# What jlink --compress costs at start-up and saves on disk: jEdit and Jmol bundled
# untrained and trained, modules stored and zipped, timed to the first window under
# Xvfb; results go to docs/benchmarks.md. Arguments go to compress.py (--program NAME,
# --jdk 17|25, --rounds N, --train-seconds N, --report-only).
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages xvfb libx11-dev jedit jmol

source bench/launcher.sh window
python3 -B bench/compress.py --launcher "$launcher" --first-window "$first_window" "$@"
