#!/usr/bin/env bash
# Runs service_test.py against the 32-bit service launcher under wine's service
# manager in the i386 guest, in the boot's own session.
# Usage: run_service.sh STANDIN_FOLDER SERVICE_LAUNCHER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
share="$(mktemp -d "${TMPDIR:-/tmp}/launcher-guest-XXXXXX")"
trap 'rm -rf "$share"' EXIT
cp -r "$1" "$share/standin"
cp "$2" "$share/"
cp "$here/../service_test.py" "$share/"
# The tests' entry and shared code, found beside the test there.
cp "$here/../../runner.py" "$here/../../common.py" "$share/"
"$here/run_job.sh" "$share" env WINE_SESSION=up SERVICE_LAUNCHER="/share/$(basename "$2")" \
  STANDIN=/share/standin python3 /share/service_test.py -v
