#!/usr/bin/env bash
# Measures marvik against copying the same file and against other ways of doing the same
# decoding, in a folder in RAM and in folders on disk file systems, and prints Markdown tables.
#
#     bench/run.sh [RAM_DIR [DISK_DIR [MORE_DIR ...]]]
#
# RAM_DIR (default /dev/shm/marvik-bench) should be a tmpfs, DISK_DIR (default
# /var/tmp/marvik-bench) a disk file system such as ext4; further folders, for instance on loop
# images made with mkfs.xfs or mkfs.btrfs, get the same table.  Each needs about 2.5 GiB free.
# Needs cmake, Google Benchmark, hyperfine, groff, perl, iconv, GNU time, python3 and the Czech
# manual pages of Debian's manpages-cs; strace is used when present.  About 5 minutes a folder.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
ram=${1:-/dev/shm/marvik-bench}
disk=${2:-/var/tmp/marvik-bench}
folders=("$ram" "$disk" "${@:3}")
build=$repo/build/bench
size=$((512 * 1024 * 1024))
cores=$(nproc)

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARVIK_BENCH=ON -DBUILD_TESTING=OFF \
    > /dev/null
cmake --build "$build" -j4 > /dev/null
marvik=$build/marvik
baseline=$build/bench/marvik_baseline
escape_text=$build/bench/escape_text
kernel_bench=$build/bench/kernel_bench

mkdir -p "${folders[@]}"
cd "$ram"

# Real Czech text: every Czech manual page as plain UTF-8 text, without indentation, justifying
# blanks or runs of empty lines.  escape_text keeps ASCII, turns the fifteen accented letters into
# escape pairs, doubles escape characters already in the text, and drops every other character.
for page in /usr/share/man/cs/man*/*; do
    zcat -f "$page" | groff -k -Tutf8 -man -P-cbu 2> /dev/null
done | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]][[:space:]]*/ /g' | cat -s > czech.txt
"$escape_text" "$size" czech.txt czech.qel expected.cp1250
echo "Text: $(wc -c < czech.txt) bytes of UTF-8 from $(ls /usr/share/man/cs/man*/* | wc -l)" \
    "manual pages, escaped and repeated to $(wc -c < czech.qel) bytes;" \
    "$(tr -cd '#$^' < czech.qel | wc -c) escape characters."
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
    "Linux $(uname -r)."

# Prints a hyperfine JSON export as a table, each median over that of the row named floor.
table() {
    python3 - "$1" "$2" << 'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
floor = median[sys.argv[2]]
print(f"| command | median | runs | over {sys.argv[2]} | MB/s of input |")
print("| --- | ---: | ---: | ---: | ---: |")
for r in results:
    seconds = median[r["command"]]
    print(f"| {r['command']} | {seconds * 1000:.0f} ms | {len(r['times'])} |"
          f" {seconds / floor:.2f} | {512 * 1048576 / seconds / 1e6:.0f} |")
PY
}

# What a user might write instead of marvik.
perl_decode='perl -pe '\''BEGIN { %t = map { substr($_, 0, 2) => chr hex substr($_, 2) } qw(#UD9 #uF9 $AC1 $EC9 $ICD $OD3 $UDA $YDD $aE1 $eE9 $iED $oF3 $uFA $yFD ^CC8 ^DCF ^ECC ^ND2 ^RD8 ^S8A ^T8D ^Z8E ^cE8 ^dEF ^eEC ^nF2 ^rF8 ^s9A ^t9D ^z9E) } s{([#\$^])(.?)}{$t{$1.$2} // $1}gse'\'

# Every decoder must give the expected bytes before its time counts.
"$marvik" czech.qel > /dev/null && cmp czech.qel_ expected.cp1250
"$baseline" czech.qel && cmp czech.qel_ expected.cp1250
eval "$perl_decode czech.qel > perl.out" && cmp perl.out expected.cp1250
rm -f perl.out czech.qel_

echo
echo "## Other ways of decoding, 512 MiB in $ram"
hyperfine --style none --warmup 1 --min-runs 3 --max-runs 5 --export-json others.json \
    -n marvik "$marvik czech.qel" \
    -n "dd bs=256K" "dd if=czech.qel of=copy.dd bs=256K status=none" \
    -n "getc/putc baseline" "$baseline czech.qel" \
    -n "perl one-liner" "$perl_decode czech.qel > perl.out" \
    -n "iconv CP1250 to UTF-8" "iconv -f CP1250 -t UTF-8 czech.qel > iconv.out" > /dev/null
rm -f perl.out iconv.out copy.dd czech.qel_
table others.json "dd bs=256K"

# marvik against copies of the same file, each run writing a new file after the last one's data
# has gone to the disk, and once more with that writing (a sync) counted.
for folder in "${folders[@]}"; do
    [[ $folder == "$ram" ]] || cp "$ram/czech.qel" "$folder/czech.qel"
    cd "$folder"
    echo
    echo "## 512 MiB in $folder ($(stat -f -c %T .))"
    clean='rm -f czech.qel_ copy.dd copy.cp; sync'
    hyperfine --style none --warmup 1 --runs 7 --prepare "$clean" --export-json copy.json \
        -n marvik "$marvik czech.qel" \
        -n "dd bs=256K" "dd if=czech.qel of=copy.dd bs=256K status=none" \
        -n "dd bs=1M" "dd if=czech.qel of=copy.dd bs=1M status=none" \
        -n cp "cp czech.qel copy.cp" \
        -n "marvik; sync" "sh -c '$marvik czech.qel; sync'" \
        -n "dd bs=256K; sync" "sh -c 'dd if=czech.qel of=copy.dd bs=256K status=none; sync'" \
        > /dev/null
    table copy.json "dd bs=256K"
    "$marvik" czech.qel > /dev/null && cmp czech.qel_ "$ram/expected.cp1250"
    eval "$clean"
done

cd "$ram"
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -n 1; }
head -c 1024 czech.qel > small.qel
echo
echo "| peak resident memory | KiB |"
echo "| --- | ---: |"
echo "| marvik, 512 MiB input | $(peak_kib "$marvik" czech.qel) |"
echo "| marvik, 1 KiB input | $(peak_kib "$marvik" small.qel) |"
echo "| dd bs=256K, 512 MiB | $(peak_kib dd if=czech.qel of=copy.dd bs=256K status=none) |"
rm -f copy.dd czech.qel_ small.qel_

echo
echo "## Start-up: a file of one byte"
printf x > one.qel
hyperfine --style none -N --warmup 20 --runs 300 --export-json start.json \
    -n "marvik one.qel" "$marvik one.qel" -n "cat one.qel" "cat one.qel" > /dev/null
python3 - start.json << 'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
for name, seconds in median.items():
    print(f"| {name} | {seconds * 1e6:.0f} us |")
print(f"marvik over cat: {median['marvik one.qel'] / median['cat one.qel']:.2f}")
PY

echo
echo "## Kernels alone, input in GB/s (10^9 bytes) and as a share of memcpy, median of 5"
"$kernel_bench" czech.qel --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 2> /dev/null | sed -n '/^block:/,$p'

# 10,000 files in one call against one cp of them, and spread over every core by xargs.
for folder in "${folders[@]}"; do
    cd "$folder"
    echo
    echo "## 10,000 files of 4 KiB in $folder ($(stat -f -c %T .))"
    rm -rf small small-copy
    mkdir small small-copy
    head -c $((10000 * 4096)) "$ram/czech.qel" | split -b 4096 -a 5 -d --additional-suffix=.qel - small/
    (
        cd small
        clean='rm -f *.qel_ ../small-copy/*; sync'
        hyperfine --style none --warmup 1 --runs 10 --prepare "$clean" --export-json ../small.json \
            -n "marvik *.qel > file" "$marvik *.qel > ../small.out" \
            -n "cp *.qel folder/" "cp *.qel ../small-copy/" \
            -n "xargs -P $cores marvik" \
            "sh -c 'printf \"%s\\0\" *.qel | xargs -0 -P $cores -n $((10000 / cores + 1)) $marvik > ../small.out'" \
            > /dev/null
        if [[ $folder == "$ram" ]] && command -v strace > /dev/null; then
            strace -c -o ../strace.txt "$marvik" *.qel > ../small.out
        fi
    )
    python3 - small.json << 'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
cp = median["cp *.qel folder/"]
print("| command | median | runs | over cp |")
print("| --- | ---: | ---: | ---: |")
for r in results:
    seconds = median[r["command"]]
    print(f"| {r['command']} | {seconds * 1000:.0f} ms | {len(r['times'])} | {seconds / cp:.2f} |")
PY
    rm -rf small small-copy small.out
done
if [[ -f $ram/strace.txt ]]; then
    echo
    echo "System calls of marvik on the 10,000 files in $ram (strace -c):"
    sed -n '3,14p' "$ram/strace.txt"
fi
