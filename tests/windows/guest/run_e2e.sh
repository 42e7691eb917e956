#!/usr/bin/env bash
# Runs e2e_windows_test.py against each 32-bit launcher given under wine in the
# i386 guest, every case of every launcher in one boot and one wineserver.
# Usage: run_e2e.sh STANDIN_FOLDER LAUNCHER... [-- unittest arguments...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
standin="$1"
shift
share="$(mktemp -d "${TMPDIR:-/tmp}/launcher-guest-XXXXXX")"
trap 'rm -rf "$share"' EXIT
launchers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  cp "$1" "$share/"
  launchers+=("/share/$(basename "$1")")
  shift
done
[ $# -gt 0 ] && shift
cp -r "$standin" "$share/standin"
cp "$here/../e2e_windows_test.py" "$share/"
# The tests' entry, found beside the test there.
cp "$here/../../runner.py" "$share/"
# The launchers run side by side (the guest has processors to spare), each
# with its own log, shown in order; the job fails if any did, and counts as
# skipped (77, as runner.py has it) where one skipped a case and none failed.
cat > "$share/e2e_all.sh" <<'END'
i=0
for launcher in $LAUNCHERS; do
  i=$((i + 1))
  (LAUNCHER=$launcher python3 /share/e2e_windows_test.py -v "$@" > /tmp/e2e.$i.log 2>&1
   echo $? > /tmp/e2e.$i.status) &
done
wait
status=0
i=0
for launcher in $LAUNCHERS; do
  i=$((i + 1))
  echo "== $launcher"
  cat /tmp/e2e.$i.log
  case "$(cat /tmp/e2e.$i.status)" in
    0) ;;
    77) [ "$status" != 0 ] || status=77 ;;
    *) status=1 ;;
  esac
done
exit $status
END
status=0
"$here/run_job.sh" "$share" env LAUNCHERS="${launchers[*]}" STANDIN=/share/standin \
  sh /share/e2e_all.sh "$@" || status=$?
exit "$status"
