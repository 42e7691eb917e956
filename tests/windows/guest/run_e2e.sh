#!/usr/bin/env bash
# Runs e2e_windows_test.py against the 32-bit launcher under wine in the i386
# guest, every case in one boot.
# Usage: run_e2e.sh LAUNCHER STANDIN_FOLDER [unittest arguments...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
launcher="$1" standin="$2"
shift 2
share="$(mktemp -d "${TMPDIR:-/tmp}/launcher-guest-XXXXXX")"
trap 'rm -rf "$share"' EXIT
cp "$launcher" "$share/launcher-windows.exe"
cp -r "$standin" "$share/standin"
cp "$here/../e2e_windows_test.py" "$share/"
status=0
"$here/run_job.sh" "$share" env LAUNCHER=/share/launcher-windows.exe STANDIN=/share/standin \
  python3 /share/e2e_windows_test.py -v "$@" || status=$?
exit "$status"
