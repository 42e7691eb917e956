#!/bin/sh
# Runs the configuration fuzz target for a fixed number of inputs from the seed
# corpus. A crash fails the run and leaves its input in <work>/crashes/.
set -eu
fuzzer=$1 seeds=$2 work=$3 runs=$4
mkdir -p "$work/corpus" "$work/crashes"
# Nesting far beyond the inputs the fuzzer makes (-max_len), once: 100,000 objects deep.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "{\"a\": " }' > "$work/deep.json"
"$fuzzer" "$work/deep.json"
exec "$fuzzer" -runs="$runs" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" "$seeds"
