#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time from a copy of its seed corpus,
# all at once where there is a core for each.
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

# One target, for the time given, from a copy of its seed corpus; libFuzzer's status is its own.
run_target() {
    local target=$1
    local corpus=$work/corpus-$target
    cp -r "fuzz/corpus/${target#fuzz_}" "$corpus"
    "build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -dict=fuzz/marvik.dict -artifact_prefix="$work/$target-" "$corpus" >"$work/$target.log" 2>&1
}

# Each target uses one core, so with a core for each they run at once and take the time of one.
targets=(fuzz_decode fuzz_convert)
together=$(($(nproc) >= ${#targets[@]}))
declare -A pid result
for target in "${targets[@]}"; do
    echo "== $target: ${seconds}s"
    run_target "$target" &
    pid[$target]=$!
    if ((!together)); then
        wait "${pid[$target]}" && result[$target]=0 || result[$target]=$?
    fi
done

status=0
for target in "${targets[@]}"; do
    if ((together)); then
        wait "${pid[$target]}" && result[$target]=0 || result[$target]=$?
    fi
    log=$work/$target.log
    if ((result[$target] != 0)); then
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
