#!/usr/bin/env bash
# Runs one command under wine in the i386 guest, in one boot, with SHARE (the
# host folder that the guest sees as /share) as its working folder, and shows
# what the guest printed. Exits with the command's status.
# Usage: run_job.sh SHARE COMMAND [ARGUMENTS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
share="$1"
shift
guest="$("$here/build.sh")"
{
  echo "export WINEPREFIX=/root/.wine WINEDEBUG=-all WINE=/usr/bin/wine"
  # One wineserver for the whole boot, or every launch starts its own (~9 s).
  # The session's first program also starts Wine's services, which would hold
  # on to that launch's output pipes for good: let wineboot be that program.
  echo "cd /tmp && wineserver -p && wineboot < /dev/null > /dev/null 2>&1"
  printf 'cd /share &&'
  # Quoted for the guest's sh (dash), which does not read bash's $'...' form.
  for arg in "$@"; do printf " '%s'" "$(printf '%s\n' "$arg" | sed "s/'/'\\\\''/g")"; done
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
echo "run_job.sh: one boot of the i386 guest took $((SECONDS - start)) s"
if [ -z "$status" ] || [ "$boot" -ne 0 ]; then
  echo "run_job.sh: the guest did not finish its job (machine status $boot); its console:" >&2
  tail -n 60 "$share/console.log" >&2 2>/dev/null || true
  exit 1
fi
exit "$status"
