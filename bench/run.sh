#!/usr/bin/env bash
# Measures marvik against the cost of copying the same file and against other ways of doing the
# same decoding, and prints the figures as Markdown tables.
#
#     bench/run.sh [WORK_DIR]
#
# WORK_DIR (default /dev/shm/marvik-bench) should be in RAM and have about 2.5 GiB free.  Needs
# cmake, Google Benchmark, hyperfine, groff, perl, iconv, GNU time and python3; strace is used
# when present.  The Czech text comes from the manual pages of Debian's manpages-cs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/dev/shm/marvik-bench}
build=$repo/build/bench
size=$((512 * 1024 * 1024))

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARVIK_BENCH=ON -DBUILD_TESTING=OFF \
    > /dev/null
cmake --build "$build" -j4 > /dev/null
marvik=$build/marvik
baseline=$build/bench/marvik_baseline
escape_text=$build/bench/escape_text
kernel_bench=$build/bench/kernel_bench

mkdir -p "$work"
cd "$work"

# Real Czech text: every Czech manual page as plain UTF-8 text, without indentation, justifying
# blanks or runs of empty lines.  escape_text keeps ASCII, turns the fifteen accented letters into
# escape pairs, doubles escape characters already in the text, and drops every other character.
for page in /usr/share/man/cs/man*/*; do
    zcat -f "$page" | groff -k -Tutf8 -man -P-cbu 2> /dev/null
done | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]][[:space:]]*/ /g' | cat -s > czech.txt
"$escape_text" "$size" czech.txt czech.qel expected.cp1250
head -c 1024 czech.qel > small.qel
echo "Text: $(wc -c < czech.txt) bytes of UTF-8 from $(ls /usr/share/man/cs/man*/* | wc -l)" \
    "manual pages, escaped and repeated to $(wc -c < czech.qel) bytes;" \
    "$(tr -cd '#$^' < czech.qel | wc -c) escape characters."

# What a user might write instead of marvik.
perl_decode='perl -pe '\''BEGIN { %t = map { substr($_, 0, 2) => chr hex substr($_, 2) } qw(#UD9 #uF9 $AC1 $EC9 $ICD $OD3 $UDA $YDD $aE1 $eE9 $iED $oF3 $uFA $yFD ^CC8 ^DCF ^ECC ^ND2 ^RD8 ^S8A ^T8D ^Z8E ^cE8 ^dEF ^eEC ^nF2 ^rF8 ^s9A ^t9D ^z9E) } s{([#\$^])(.?)}{$t{$1.$2} // $1}gse'\'

# Every decoder must give the expected bytes before its time counts.
"$marvik" czech.qel > /dev/null && cmp czech.qel_ expected.cp1250
"$baseline" czech.qel && cmp czech.qel_ expected.cp1250
eval "$perl_decode czech.qel > perl.out" && cmp perl.out expected.cp1250
rm -f perl.out

echo
echo "## 512 MiB of escaped text in $work"
hyperfine --style basic --warmup 1 --min-runs 3 --max-runs 10 --export-json large.json \
    -n marvik "$marvik czech.qel" \
    -n "dd bs=256K" "dd if=czech.qel of=copy.dd bs=256K status=none" \
    -n "getc/putc baseline" "$baseline czech.qel" \
    -n "perl one-liner" "$perl_decode czech.qel > perl.out" \
    -n "iconv CP1250 to UTF-8" "iconv -f CP1250 -t UTF-8 czech.qel > iconv.out" \
    > hyperfine-large.txt
rm -f perl.out iconv.out copy.dd

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -n 1; }
rss_large=$(peak_kib "$marvik" czech.qel)
rss_small=$(peak_kib "$marvik" small.qel)
rss_dd=$(peak_kib dd if=czech.qel of=copy.dd bs=256K status=none)
rm -f copy.dd

python3 - large.json "$rss_large" "$rss_small" "$rss_dd" << 'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
runs = {r["command"]: len(r["times"]) for r in results}
floor = median["dd bs=256K"]
print("| command | median | runs | over dd | MB/s of input |")
print("| --- | ---: | ---: | ---: | ---: |")
for name, seconds in median.items():
    print(f"| {name} | {seconds * 1000:.0f} ms | {runs[name]} | {seconds / floor:.2f} |"
          f" {512 * 1048576 / seconds / 1e6:.0f} |")
print()
print(f"getc/putc baseline over marvik: {median['getc/putc baseline'] / median['marvik']:.1f}")
print()
print("| peak resident memory | KiB |")
print("| --- | ---: |")
print(f"| marvik, 512 MiB input | {sys.argv[2]} |")
print(f"| marvik, 1 KiB input | {sys.argv[3]} |")
print(f"| dd bs=256K, 512 MiB | {sys.argv[4]} |")
EOF

echo
echo "## Kernels alone, input in GB/s (10^9 bytes) and as a share of memcpy, median of 5"
"$kernel_bench" czech.qel --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 2> /dev/null | sed -n '/^block:/,$p'

echo
echo "## 10,000 files of 4 KiB in one call"
rm -rf small small-copy
mkdir small small-copy
head -c $((10000 * 4096)) czech.qel | split -b 4096 -a 5 -d --additional-suffix=.qel - small/
(
    cd small
    hyperfine --style basic --warmup 1 --runs 10 --export-json ../small.json \
        -n "marvik *.qel > file" "$marvik *.qel > ../small.out" \
        -n "cp *.qel folder/" "cp *.qel ../small-copy/" > ../hyperfine-small.txt
    if command -v strace > /dev/null; then
        strace -c -o ../strace.txt "$marvik" *.qel > ../small.out
    fi
)
python3 - small.json << 'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
print("| command | median | runs |")
print("| --- | ---: | ---: |")
for r in results:
    print(f"| {r['command']} | {median[r['command']] * 1000:.0f} ms | {len(r['times'])} |")
print()
print(f"marvik over cp: {median['marvik *.qel > file'] / median['cp *.qel folder/']:.2f}")
EOF
if [[ -f strace.txt ]]; then
    echo
    echo "System calls of marvik on the 10,000 files (strace -c):"
    sed -n '3,12p' strace.txt
fi
