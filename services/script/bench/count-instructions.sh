#!/bin/bash
# Counts the instructions one run of each named program shape takes in this
# runtime, warm, under callgrind: every run the benchmark makes of the shape
# is counted, and the total divided by the runs. Unlike the timings, the
# figures do not move with the machine's load.
#
#   services/script/bench/count-instructions.sh [BENCH] SHAPE...
#
# BENCH defaults to build/services/script/services_script_bench; a shape is a
# name the benchmark prints, such as LinkedList.
set -euo pipefail
bench=build/services/script/services_script_bench
if [[ $# -gt 0 && -x $1 && ! -d $1 ]]; then
    bench=$1
    shift
fi
if [[ $# -eq 0 ]]; then
    echo "usage: $0 [BENCH] SHAPE..." >&2
    exit 2
fi
command -v valgrind > /dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for shape in "$@"; do
    valgrind --tool=callgrind --toggle-collect='*runHere*' --callgrind-out-file="$out" \
        "$bench" --benchmark_filter="BM_Script_${shape}\$" --benchmark_min_time=0.3 \
        > /dev/null 2>&1
    # The calls of the runtime's entry and what they cost, the callees
    # included: a call's line "calls=N ..." follows the line naming its
    # callee, and its cost closes the next line.
    awk -v shape="$shape" '
        match($0, /^c?fn=\([0-9]+\)/) {
            id = substr($0, RSTART, RLENGTH); sub(/^c?fn=/, "", id)
            if (length($0) > RLENGTH) name[id] = substr($0, RLENGTH + 2)
            entry = ($0 ~ /^cfn=/) && name[id] ~ /APMPRuntime::executeValues/
            next
        }
        entry && /^calls=/ { split($1, c, "="); runs += c[2]; cost = 1; next }
        cost { total += $NF; cost = 0; entry = 0 }
        END {
            if (runs == 0) { print shape ": not run" > "/dev/stderr"; exit 1 }
            printf "%-24s %12d instructions a run (%d runs)\n", shape, total / runs, runs
        }' "$out"
done
