#!/usr/bin/env bash
# Start-up of real programs from Debian, bundled untrained and trained, against
# java -cp on the full JDK (Debian's OpenJDK 17 and Temurin 25); results go to
# docs/benchmarks.md and docs/real_programs.svg. Arguments go to real_programs.py
# (--program NAME, --jdk 17|25, --runs N, --warmup N, --report-only).
set -euo pipefail
cd "$(dirname "$0")/.."
source script/lib/packages.sh
ensure_packages hyperfine gnuplot-nox checkstyle antlr4

source bench/launcher.sh
python3 -B bench/real_programs.py --launcher "$launcher" "$@"
