#!/bin/sh
# Runs the configuration fuzz target for a fixed number of inputs from the seed
# corpus. A crash fails the run and leaves its input in <work>/crashes/.
set -eu
fuzzer=$1 seeds=$2 work=$3 runs=$4
mkdir -p "$work/corpus" "$work/crashes"
exec "$fuzzer" -runs="$runs" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" "$seeds"
