#!/usr/bin/env bash
# Time to the first window of desktop programs from Debian (jEdit, Jmol, Sweet Home 3D)
# under Xvfb, bundled untrained and trained, against java -cp on the full JDK
# (Debian's OpenJDK 17 and Temurin 25); results go to docs/benchmarks.md and
# docs/desktop.svg. Arguments go to desktop.py (--program NAME, --jdk 17|25,
# --rounds N, --warmup N, --train-seconds N, --report-only).
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages gnuplot-nox xvfb libx11-dev jedit jmol sweethome3d

source bench/launcher.sh window
python3 -B bench/desktop.py --launcher "$launcher" --first-window "$first_window" "$@"
