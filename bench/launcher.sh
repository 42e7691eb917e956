# shellcheck shell=bash
# Sourced by the benchmarks' scripts from the project's root: builds the launcher in a
# build folder of its own, so that the presets' folders stay as others left them, and
# names it in $launcher; with "window" also compiles bench/first_window.c into $first_window.
build=build/bench-linux
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" --target launcher-linux >/dev/null
# shellcheck disable=SC2034 # for the script that sources this one
launcher=$build/launcher-linux
if [ "${1:-}" = window ]; then
  mkdir -p build/bench-desktop
  first_window=build/bench-desktop/first_window
  cc -O2 -Wall -Wextra -Werror -o "$first_window" bench/first_window.c -lX11
fi
