#!/bin/bash
# Tries the folders bench/nine_programs.sh made against Debian's own commands:
# command-line programs' output, files and status compared byte for byte (in a
# pipe too) and timed with hyperfine; desktop programs started under Xvfb
# (displays :61-:69), their first window timed, their window titles listed
# (an error dialog would show there), a screenshot taken, and closed as a window
# manager closes a window (WM_DELETE_WINDOW), their status shown.
# Usage: bench/nine_programs_try.sh [OUT [NAME...]]; needs Xvfb, xwininfo,
# imagemagick, hyperfine, xmllint and libx11-dev (for bench/wmclose.c).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/nine}
shift || true
wanted=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O -o "$work/wmclose" "$root/bench/wmclose.c" -lX11 || exit 1
want() { [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $1 "* ]]; }
same() { if cmp -s "$1" "$2"; then echo same; else echo DIFFERENT; fi; }

# Command line: run NAME ARGS... in $work/java and $work/bundle, the same input
# and file names, and compare what each gives.
compare() {
    local name=$1 input=$2
    shift 2
    local debian=("${debian_cmd[@]}") bundled=("$out/$name/$name")
    for side in java bundle; do
        # One place for both: programs print the paths of their files.
        rm -rf "${work:?}/$side" "$work/run" && mkdir "$work/run" && cp "$work/in/"* "$work/run/"
        local cmd=("${debian[@]}")
        [ $side = bundle ] && cmd=("${bundled[@]}")
        (cd "$work/run" && env -u DISPLAY "${cmd[@]}" "$@" <"$input" >stdout 2>stderr; echo $? >status)
        mv "$work/run" "$work/$side"
    done
    local verdict=same
    for f in $(cd "$work/java" && ls); do
        cmp -s "$work/java/$f" "$work/bundle/$f" || { verdict="DIFFERENT ($f)"; break; }
    done
    echo "  $name $*: status $(cat "$work/java/status")/$(cat "$work/bundle/status"), $verdict"
    if [ "$verdict" != same ]; then
        local f=${verdict#*(}
        diff "$work/java/${f%)}" "$work/bundle/${f%)}" | head -6 | sed 's/^/    /'
    fi
}

mkdir -p "$work/in"
cat >"$work/in/seq.puml" <<'PUML'
@startuml
Alice -> Bob: hello
Bob --> Alice: ok
@enduml
PUML
printf '+--------+   +-------+\n|  cBLU  +-->|  box  |\n+--------+   +-------+\n' >"$work/in/box.txt"
printf 'public class Hello {\n  public static void main(String[] a) { int x=1; System.out.println("hi"+x); }\n}\n' \
    >"$work/in/Hello.java"

if want plantuml; then
    debian_cmd=(plantuml)
    compare plantuml "$work/in/seq.puml" -pipe
    compare plantuml /dev/null seq.puml
    compare plantuml /dev/null -help
    # -version shows the VM's free memory, which differs from run to run.
    compare plantuml /dev/null -version
    (cd "$work/in" && env -u DISPLAY hyperfine -N -w 2 --runs 10 -i -n java "plantuml -version" \
        -n bundle "$out/plantuml/plantuml -version" 2>&1 | grep -E '^(Benchmark|  Time)|±')
fi
if want ditaa; then
    debian_cmd=(java -jar /usr/share/ditaa/ditaa.jar)
    compare ditaa /dev/null box.txt box.png
    compare ditaa /dev/null --help
    (cd "$work/in" && hyperfine -N -w 2 --runs 10 -n java "java -jar /usr/share/ditaa/ditaa.jar --help" \
        -n bundle "$out/ditaa/ditaa --help" 2>&1 | grep -E '^(Benchmark|  Time)|±')
fi
if want checkstyle; then
    debian_cmd=(checkstyle)
    compare checkstyle /dev/null -c /sun_checks.xml -f xml Hello.java
    compare checkstyle /dev/null -c /google_checks.xml Hello.java
    compare checkstyle /dev/null --version
    (cd "$work/in" && "$out/checkstyle/checkstyle" -c /sun_checks.xml -f xml Hello.java 2>/dev/null | xmllint --noout - \
        && echo "  checkstyle -f xml | xmllint: well-formed")
    (cd "$work/in" && hyperfine -N -w 2 --runs 10 -i -n java "checkstyle -c /sun_checks.xml Hello.java" \
        -n bundle "$out/checkstyle/checkstyle -c /sun_checks.xml Hello.java" 2>&1 | grep -E '^(Benchmark|  Time)|±')
fi

# Desktop: DISPLAY-NUMBER TITLE-PATTERN LABEL COMMAND...
display=61
desktop() {
    local title=$1 label=$2
    shift 2
    local num=$display
    display=$((display + 1))
    Xvfb :$num -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    local xvfb=$!
    export DISPLAY=:$num
    for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done
    local home
    home=$(mktemp -d "$work/home.XXXX")
    # A new user each time: java takes user.home from the password file, not HOME.
    local start
    start=$(date +%s%N)
    HOME=$home JAVA_TOOL_OPTIONS=-Duser.home=$home "$@" >"$work/$label.out" 2>"$work/$label.err" &
    local pid=$! win=
    while [ $(($(date +%s%N) - start)) -lt ${WAIT:-120}000000000 ]; do
        win=$(xwininfo -root -children 2>/dev/null | grep -E "^ +0x[0-9a-f]+ \"($title)\"" | awk '{print $1}' | head -1)
        [ -n "$win" ] && xwininfo -id "$win" | grep -q IsViewable && break
        win=
        kill -0 $pid 2>/dev/null || break
        sleep 0.05
    done
    local ms=$((($(date +%s%N) - start) / 1000000))
    sleep "${SETTLE:-8}"
    local titles
    titles=$(xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+ "[^"]*"' | grep -v 'sun-awt-X11' \
        | sed 's/^ *0x[0-9a-f]* //' | sort | uniq | tr '\n' ' ')
    local wmclass
    wmclass=$([ -n "$win" ] && xprop -id "$win" WM_CLASS | sed 's/.*= //')
    import -window root "$out/$label.png" 2>/dev/null
    [ -n "$win" ] && "$work/wmclose" "$win"
    for _ in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -0 $pid 2>/dev/null && { echo "  $label: still running after close"; kill $pid; }
    wait $pid
    local status=$?
    local first="no window in ${WAIT:-120} s"
    [ -n "$win" ] && first="first window ${ms} ms"
    echo "  $label: $first, status $status, windows: $titles, WM_CLASS $wmclass"
    grep -v '^Picked up JAVA_TOOL_OPTIONS' "$work/$label.err" | head -3 | sed "s/^/    $label stderr: /"
    kill $xvfb
    wait $xvfb 2>/dev/null
}

try_desktop() {
    local name=$1 title=$2
    shift 2
    want "$name" || return 0
    local debian=() bundled=()
    while [ "$1" != -- ]; do debian+=("$1"); shift; done
    shift
    bundled=("$out/$name/$name" "$@")
    desktop "$title" "$name-java" "${debian[@]}" "$@"
    desktop "$title" "$name-bundle" "${bundled[@]}"
}

try_desktop jedit 'jEdit - .*' jedit --
try_desktop sweethome3d '.*Sweet Home 3D' sweethome3d --
try_desktop freeplane '.*Freeplane.*' freeplane --
# Without a network JOSM warns in dialogs at its start; offline it does not try.
try_desktop josm 'Java OpenStreetMap Editor' josm -- --offline=all
try_desktop jabref 'JabRef' jabref --
try_desktop jmol 'Jmol' jmol --
exit 0
