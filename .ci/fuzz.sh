#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time from a copy of its seed corpus.
# Any finding fails the script; its input is printed and kept in build/fuzz/findings/.
# FUZZ_SECONDS sets the time per target (default 60), CMAKE_BUILD_PARALLEL_LEVEL the build's
# parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}

tools/bootstrap fuzz

cmake --preset fuzz
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fuzz_convert makes its scratch folder under TMPDIR.
export TMPDIR=$work

status=0
for target in fuzz_decode fuzz_convert; do
    corpus=$work/corpus-$target
    cp -r "fuzz/corpus/${target#fuzz_}" "$corpus"
    log=$work/$target.log
    echo "== $target: ${seconds}s"
    if ! "build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -dict=fuzz/marvik.dict -artifact_prefix="$work/$target-" "$corpus" >"$log" 2>&1; then
        status=1
        tail -n 40 "$log"
        mkdir -p build/fuzz/findings
        for finding in "$work/$target"-*; do
            [[ -e $finding ]] || continue
            echo "$target: finding $(basename "$finding"), bytes:"
            od -An -c "$finding" | head -n 20
            cp "$finding" build/fuzz/findings/
        done
        echo "$target: FAILED"
    fi
    # libFuzzer's last status line carries the coverage (cov: edges, ft: features) and its
    # summary line the executions.
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed "s/^/$target: /" || true
    grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 | sed "s/^/$target: /" || true
done
exit "$status"
