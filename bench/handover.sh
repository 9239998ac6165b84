#!/usr/bin/env bash
# Measures how fast marvik streams one large file against the plain copies that bound it: dd with
# 1 MiB blocks, and one thread writing a 1 MiB buffer again and again (bench/single_writer.cpp),
# with each command's processor time beside its wall time; optionally also an earlier build of
# marvik, to show what a change of the block hand-over gained.
#
#     bench/handover.sh [FOLDER ...]
#
# FOLDER (default /dev/shm/marvik-handover) is where the input and the copies go, about 1 GiB in
# each; folders on loop images made with mkfs.ext4, mkfs.xfs or mkfs.btrfs show those file
# systems.  The environment may set MARVIK_BEFORE to another marvik program to set beside this
# one, MARVIK_PIN to processors (such as 2,3) to which every command is pinned in a second series,
# and ROUNDS (default 11).  Needs the tools of `tools/bootstrap bench` and GNU time.
#
# The commands run in rounds taken in turn (bench/in_turn.py), and a ratio is the median of the
# rounds' own ratios, with the lowest and highest in brackets.  A new copy is made after the last
# one's data has gone to the disk (rm and sync before it, not timed); a replaced one after a sync.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/bench
folders=("${@:-/dev/shm/marvik-handover}")
rounds=${ROUNDS:-11}
size=$((256 * 1024 * 1024))
before=${MARVIK_BEFORE:-}
export PYTHONDONTWRITEBYTECODE=1

cmake --preset bench -S "$repo" -B "$build" > /dev/null
cmake --build "$build" > /dev/null
marvik=$build/marvik
single_writer=$build/bench/single_writer
text=$(mktemp -d)
trap 'rm -rf "$text"' EXIT

# Escaped Czech as bench/run.sh makes it, from the Czech manual pages.
for page in /usr/share/man/cs/man*/*; do
    zcat -f "$page" | groff -k -Tutf8 -man -P-cbu 2> /dev/null
done | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]][[:space:]]*/ /g' | cat -s > "$text/czech.txt"
"$build/bench/escape_text" "$size" "$text/czech.txt" "$text/czech.qel" "$text/expected.cp1250"
copy_size=$(wc -c < "$text/expected.cp1250")
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
    "Linux $(uname -r).  Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)."
echo "memcpy in the same run: $("$build/bench/kernel_bench" "$text/czech.qel" --repetitions=3 |
    sed -n 's/^\([0-9A-Za-z]*\): GB\/s of input (share of memcpy.s \([0-9.]*\) GB\/s)/\1 \2 GB\/s/p' |
    paste -sd, -)"

# Prints the table of one series: each command's wall and processor seconds (medians), and the
# ratios of marvik's wall time to each other command's, round by round.
report() {
    python3 - "$1" "$2" << 'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[2])
from in_turn import ratio_cell
export = json.load(open(sys.argv[1] + ".json"))
names = [r["command"] for r in export["results"]]
print("| command | wall s | cpu s | marvik's wall over it |")
print("| --- | ---: | ---: | --- |")
for result in export["results"]:
    name = result["command"]
    # User and system seconds of each run; the counted rounds are the last ones logged.
    runs = [line.split() for line in open(sys.argv[1] + "." + name.replace(" ", "_"))]
    cpu = [float(user) + float(system) for user, system in runs][-len(result["times"]):]
    ratio = "" if name == "marvik" else ratio_cell(export, "marvik", name)
    print(f"| {name} | {statistics.median(result['times']):.3f} | {statistics.median(cpu):.3f} "
          f"| {ratio} |")
PY
}

for folder in "${folders[@]}"; do
    mkdir -p "$folder"
    cp "$text/czech.qel" "$folder/czech.qel"
    cd "$folder"
    fs=$(findmnt -n -o FSTYPE -T . | tail -n 1)
    for pin in "" ${MARVIK_PIN:+"$MARVIK_PIN"}; do
        prefix=()
        [[ -z $pin ]] || prefix=(taskset -c "$pin")
        for kind in new replaced; do
            series=$text/$kind
            rm -f "$series".*
            # GNU time logs each run's processor seconds, user and system, beside in_turn's wall
            # time; it wraps every command alike.
            timed() { echo "/usr/bin/time -a -o $series.${1// /_} -f '%U %S' ${prefix[*]} $2"; }
            commands=(marvik "$(timed marvik "$marvik czech.qel")")
            [[ -z $before ]] || commands+=(before "$(timed before "$before czech.qel")")
            commands+=(
                "dd bs=1M" "$(timed "dd bs=1M" "dd if=czech.qel of=copy.dd bs=1M status=none")"
                "single writer" "$(timed "single writer" "$single_writer copy.single $copy_size")"
            )
            prepare=sync
            [[ $kind == replaced ]] || prepare='rm -f czech.qel_ copy.*; sync'
            echo
            echo "## 256 MiB in $folder ($fs), a $kind copy${pin:+, pinned to $pin}, $rounds rounds"
            python3 "$repo/bench/in_turn.py" --rounds "$rounds" --prepare "$prepare" \
                --export "$series.json" "${commands[@]}"
            report "$series" "$repo/bench"
        done
    done
    "$marvik" czech.qel > /dev/null && cmp czech.qel_ "$text/expected.cp1250"
    rm -f czech.qel czech.qel_ copy.*
done
