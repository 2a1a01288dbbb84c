#!/bin/bash
# Counts the instructions one run of each named program shape takes in this
# runtime, under callgrind: every run the benchmark makes of the shape is
# counted on its own, and the median run printed, so that neither the first
# run (which compiles the program) nor the number of runs moves it. Unlike
# the timings, the figures do not move with the machine's load.
#
#   services/script/bench/count-instructions.sh [--duktape] [BENCH] SHAPE...
#
# BENCH defaults to build/services/script/services_script_bench; a shape is a
# name the benchmark prints, such as LinkedList. With --duktape, what Duktape
# takes for the same shape is counted instead: each call of the program's
# `run`, from the call into Duktape to its return.
set -euo pipefail
bench=build/services/script/services_script_bench
side=Script
collect='*runAlone*HereEngine*'
dump='*APMPRuntime::executeValues*'
if [[ ${1:-} == --duktape ]]; then
    side=Duktape
    collect=duk_pcall
    dump=duk_pcall
    shift
fi
if [[ $# -gt 0 && -x $1 && ! -d $1 ]]; then
    bench=$1
    shift
fi
if [[ $# -eq 0 ]]; then
    echo "usage: $0 [BENCH] SHAPE..." >&2
    exit 2
fi
command -v valgrind > /dev/null || { echo "valgrind is not installed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for shape in "$@"; do
    rm -f "$dir"/run*
    # A profile is written after each run: what the runtime did in it.
    valgrind --tool=callgrind --toggle-collect="$collect" \
        --dump-after="$dump" --callgrind-out-file="$dir/run" \
        "$bench" --benchmark_filter="BM_${side}_${shape}\$" --benchmark_min_time=1 \
        > /dev/null 2>&1
    shopt -s nullglob
    runs=("$dir"/run.*)
    shopt -u nullglob
    if [[ ${#runs[@]} -eq 0 ]]; then
        echo "$shape: not run" >&2
        exit 1
    fi
    # The first run compiles the program: on a busy machine the benchmark
    # may make so few runs that it would be the median, so it is left out
    # whenever another was made, and too few runs are said to be so.
    if [[ ${#runs[@]} -gt 1 ]]; then
        later=()
        for run in "${runs[@]}"; do
            [[ $run == "$dir/run.1" ]] || later+=("$run")
        done
        runs=("${later[@]}")
    fi
    grep -h '^summary:' "${runs[@]}" | awk '{print $2}' | sort -n |
        awk -v shape="$shape" '{ counts[NR] = $1 }
            END { printf "%-24s %12d instructions a run (median of %d runs)\n",
                         shape, counts[int((NR + 1) / 2)], NR
                  if (NR < 3) printf "%s: %d counted runs only; count again on a quieter machine\n",
                                     shape, NR > "/dev/stderr" }'
done
