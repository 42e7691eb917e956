#!/usr/bin/env bash
# Runs e2e_windows_test.py against the 32-bit launcher under wine in the i386
# guest, every case in one boot, and shows what the guest printed.
# Usage: run_e2e.sh LAUNCHER STANDIN_FOLDER [unittest arguments...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
launcher="$1" standin="$2"
shift 2
guest="$("$here/build.sh")"
share="$(mktemp -d "${TMPDIR:-/tmp}/launcher-guest-XXXXXX")"
trap 'rm -rf "$share"' EXIT
cp "$launcher" "$share/launcher-windows.exe"
cp -r "$standin" "$share/standin"
cp "$here/../e2e_windows_test.py" "$share/"
{
  echo "export WINEPREFIX=/root/.wine WINEDEBUG=-all WINE=/usr/bin/wine"
  echo "export LAUNCHER=/share/launcher-windows.exe STANDIN=/share/standin"
  # One wineserver for the whole boot, or every launch starts its own (~9 s).
  # The session's first program also starts Wine's services, which would hold
  # on to that launch's output pipes for good: let wineboot be that program.
  echo "cd /tmp && wineserver -p && wineboot < /dev/null > /dev/null 2>&1"
  printf 'python3 /share/e2e_windows_test.py -v'
  for arg in "$@"; do printf ' %q' "$arg"; done
  echo
  echo 'status=$?'
  echo "wineserver -k"
  echo 'exit $status'
} > "$share/job.sh"

start=$SECONDS
boot=0
"$here/boot.sh" --timeout 1500 "$guest" "$share" || boot=$?
cat "$share/job.log" 2>/dev/null || true
status="$(cat "$share/status" 2>/dev/null || true)"
echo "run_e2e.sh: one boot of the i386 guest took $((SECONDS - start)) s"
if [ -z "$status" ] || [ "$boot" -ne 0 ]; then
  echo "run_e2e.sh: the guest did not finish its job (machine status $boot); its console:" >&2
  tail -n 60 "$share/console.log" >&2 2>/dev/null || true
  exit 1
fi
exit "$status"
