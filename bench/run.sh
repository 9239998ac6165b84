#!/usr/bin/env bash
# Measures marvik against copying the same file and against other ways of doing the same
# decoding, in a folder in RAM and in folders on disk file systems, prints Markdown tables, and
# draws the chart build/bench/performance.svg from the figures measured.
#
#     bench/run.sh [RAM_DIR [DISK_DIR [MORE_DIR ...]]]
#
# RAM_DIR (default /dev/shm/marvik-bench) should be a tmpfs, DISK_DIR (default
# /var/tmp/marvik-bench) a disk file system such as ext4; further folders, for instance on loop
# images made with mkfs.xfs or mkfs.btrfs, get the same tables.  Each needs about 3.5 GiB free.
# Needs cmake, groff, perl, iconv, GNU time, python3, gnuplot and the Czech manual pages of
# Debian's manpages-cs, which `tools/bootstrap bench` installs; strace is used when present.
# About 20 minutes for a folder in RAM and three on disks.  Where Wine and mingw-w64's g++ are
# there too (`tools/bootstrap windows`), the 32-bit Windows program is measured under Wine as well.
#
# The commands compared run in rounds taken in turn (bench/in_turn.py): each round runs every
# command once, and a ratio is the median of the rounds' own ratios, with the lowest and highest
# in brackets.  A shared machine's speed drifts, and the drift moves the commands of one round
# alike where it would move separate batches of runs apart.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/tools/bootstrap" bench
ram=${1:-/dev/shm/marvik-bench}
disk=${2:-/var/tmp/marvik-bench}
folders=("$ram" "$disk" "${@:3}")
build=$repo/build/bench
size=$((512 * 1024 * 1024))
cores=$(nproc)
chart=$build/performance.svg
in_turn=(python3 "$repo/bench/in_turn.py")
# The figures printed from what was measured, and the chart's script (bench/figures.py).
figures=(python3 "$repo/bench/figures.py")
# figures.py imports in_turn.py; no bench/__pycache__ is left in the tree.
export PYTHONDONTWRITEBYTECODE=1

# The file system a folder is on, as mount names it (stat calls ext4 "ext2/ext3"); of file systems
# mounted over one another, the last.
fs_type() { { findmnt -n -o FSTYPE -T "$1" 2> /dev/null || stat -f -c %T "$1"; } | tail -n 1; }

# The program and the benchmark programs, optimised, as the bench preset builds them.
cmake --preset bench -S "$repo" -B "$build" > /dev/null
cmake --build "$build" > /dev/null
marvik=$build/marvik
baseline=$build/bench/marvik_baseline
escape_text=$build/bench/escape_text
kernel_bench=$build/bench/kernel_bench

# The Windows program and kernel benchmark, cross-built as the windows preset builds them, in a
# tree of their own rather than the preset's build/windows, with a Wine prefix of their own in it.
windows_build=
if command -v wine > /dev/null &&
    { command -v i686-w64-mingw32-g++-win32 || command -v i686-w64-mingw32-g++; } > /dev/null; then
    windows_build=$repo/build/bench-windows
    cmake --preset windows -S "$repo" -B "$windows_build" > /dev/null
    cmake --build "$windows_build" --target marvik kernel_bench > /dev/null
fi

mkdir -p "${folders[@]}"
cd "$ram"

# Real Czech text: every Czech manual page as plain UTF-8 text, without indentation, justifying
# blanks or runs of empty lines.  escape_text keeps ASCII, turns the fifteen accented letters into
# escape pairs, doubles escape characters already in the text, and drops every other character.
pages=(/usr/share/man/cs/man*/*)
for page in "${pages[@]}"; do
    zcat -f "$page" | groff -k -Tutf8 -man -P-cbu 2> /dev/null
done | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]][[:space:]]*/ /g' | cat -s > czech.txt
"$escape_text" "$size" czech.txt czech.qel expected.cp1250
echo "Text: $(wc -c < czech.txt) bytes of UTF-8 from ${#pages[@]}" \
    "manual pages, escaped and repeated to $(wc -c < czech.qel) bytes;" \
    "$(tr -cd '#$^' < czech.qel | wc -c) escape characters."
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
    "Linux $(uname -r).  Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)."

# What a user might write instead of marvik: a Perl script of two lines.
cat > decode.pl << 'PERL'
BEGIN { %t = map { substr($_, 0, 2) => chr hex substr($_, 2) } qw(#UD9 #uF9 $AC1 $EC9 $ICD $OD3 $UDA $YDD $aE1 $eE9 $iED $oF3 $uFA $yFD ^CC8 ^DCF ^ECC ^ND2 ^RD8 ^S8A ^T8D ^Z8E ^cE8 ^dEF ^eEC ^nF2 ^rF8 ^s9A ^t9D ^z9E) }
s{([#\$^])(.?)}{$t{$1.$2} // $1}gse
PERL

# Every decoder must give the expected bytes before its time counts.
"$marvik" czech.qel > /dev/null && cmp czech.qel_ expected.cp1250
"$baseline" czech.qel && cmp czech.qel_ expected.cp1250
perl -p decode.pl czech.qel > perl.out && cmp perl.out expected.cp1250
rm -f perl.out czech.qel_

echo
echo "## Other ways of decoding, 512 MiB in $ram, 3 rounds in turn"
"${in_turn[@]}" --rounds 3 --export others.json \
    marvik "$marvik czech.qel" \
    "dd bs=256K" "dd if=czech.qel of=copy.dd bs=256K status=none" \
    "getc/putc baseline" "$baseline czech.qel" \
    "perl -p decode.pl" "sh -c 'perl -p decode.pl czech.qel > perl.out'" \
    "iconv CP1250 to UTF-8" "sh -c 'iconv -f CP1250 -t UTF-8 czech.qel > iconv.out'"
rm -f perl.out iconv.out copy.dd czech.qel_
"${figures[@]}" table others.json "dd bs=256K" marvik
"${figures[@]}" ratio others.json "getc/putc baseline" marvik

# marvik against copies of the same file: dd bs=256K is the floor, what copying the bytes with
# no decoding costs.  First each run writes a new file after the last one's data has gone to the
# disk (rm and sync before it, not timed), and once more with that writing (a sync) counted; then
# each run replaces the copy that the run before it made (a sync before it), as a user's repeated
# runs do.  Every command writes a copy of its own.  On XFS and btrfs cp makes a reflink, a copy
# that shares the input's blocks and so writes nothing, and is named so; cp --reflink=never
# copies the bytes there too.  On a busy shared machine one round's ratio can be half or twice
# the median; 21 rounds keep the median steady.
rounds=21
for folder in "${folders[@]}"; do
    [[ $folder == "$ram" ]] || cp "$ram/czech.qel" "$folder/czech.qel"
    cd "$folder"
    rm -f czech.qel_ copy.*
    cp czech.qel copy.cp
    sync
    cp_name="cp"
    if filefrag -v copy.cp 2> /dev/null | grep -q shared; then
        cp_name="cp (reflink)"
    fi
    copies=(
        marvik "$marvik czech.qel"
        "dd bs=256K" "dd if=czech.qel of=copy.dd256 bs=256K status=none"
        "dd bs=1M" "dd if=czech.qel of=copy.dd1M bs=1M status=none"
        "$cp_name" "cp czech.qel copy.cp"
        "cp --reflink=never" "cp --reflink=never czech.qel copy.never"
    )
    echo
    echo "## 512 MiB in $folder ($(fs_type .)), a new copy each run, $rounds rounds in turn"
    "${in_turn[@]}" --rounds "$rounds" --prepare 'rm -f czech.qel_ copy.*; sync' --export new.json \
        "${copies[@]}" \
        "marvik; sync" "sh -c '$marvik czech.qel; sync'" \
        "dd bs=256K; sync" "sh -c 'dd if=czech.qel of=copy.dd256 bs=256K status=none; sync'"
    "${figures[@]}" table new.json "dd bs=256K" marvik
    "${figures[@]}" ratio new.json "marvik; sync" "dd bs=256K; sync"
    echo
    echo "## 512 MiB in $folder ($(fs_type .)), replacing the copy, $rounds rounds in turn"
    "${in_turn[@]}" --rounds "$rounds" --prepare sync --export replacing.json "${copies[@]}"
    "${figures[@]}" table replacing.json "dd bs=256K" marvik
    "$marvik" czech.qel > /dev/null && cmp czech.qel_ "$ram/expected.cp1250"
    rm -f czech.qel_ copy.*
    sync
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

# A file of one byte, whose copy each run of marvik replaces, against cat printing it; both
# write to /dev/null.  Both times are of the whole process, its start included.
echo
echo "## Start-up: a file of one byte, 301 rounds in turn"
printf x > one.qel
"${in_turn[@]}" --rounds 301 --warmup 20 --export start.json \
    "marvik one.qel" "$marvik one.qel" "cat one.qel" "cat one.qel"
"${figures[@]}" startup start.json
"${figures[@]}" ratio start.json "marvik one.qel" "cat one.qel"

echo
echo "## Kernels alone, input in GB/s (10^9 bytes) and as a share of memcpy, median of 5"
"$kernel_bench" czech.qel --repetitions=5 --min-time=0.5 | tee kernels.md

if [[ -n $windows_build ]]; then
    export WINEPREFIX=$windows_build/wine-prefix WINEDEBUG=-all
    # The prefix is made, if need be, before anything is timed.  Then one server stays up for
    # every run (in the foreground of its own job, so that its processor time can be read), and a
    # first run starts Wine's own services, so that no timed run pays for either.
    wineserver -k 2> /dev/null || true
    wine cmd /c exit > /dev/null 2>&1
    wineserver -w
    wineserver -f -p > /dev/null 2>&1 &
    wine_server=$!
    trap 'wineserver -k 2> /dev/null || true' EXIT
    wine "$windows_build/marvik.exe" one.qel > /dev/null

    echo
    echo "## The Windows program under Wine: kernels alone, as above"
    wine "$windows_build/bench/kernel_bench.exe" czech.qel --repetitions=5 --min-time=0.5 |
        tr -d '\r'

    # Processor time rather than wall time, as Wine's start takes as long as its server lets it;
    # that start is taken out with a run on a file of one byte.  marvik.exe must give the Linux
    # program's bytes before its time counts.
    python3 -c "import sys; sys.stdout.buffer.write(b'^r' * (128 << 20))" > pairs.qel
    "$marvik" pairs.qel > /dev/null && mv pairs.qel_ pairs.linux
    wine "$windows_build/marvik.exe" pairs.qel > /dev/null && cmp pairs.qel_ pairs.linux
    echo
    echo "## The Windows program under Wine: processor time on 256 MiB of ^r repeated, median of 7"
    "${figures[@]}" wine "$marvik" "$windows_build/marvik.exe" "$wine_server"
    rm -f pairs.qel pairs.qel_ pairs.linux
    wineserver -k
    wait "$wine_server" || true
    trap - EXIT
    unset WINEPREFIX WINEDEBUG
fi

# 10,000 files in one call against one cp of them, and spread over every core by xargs: first
# each run makes new copies, then each replaces the copies of the run before it.  cp copies inside
# the kernel where it can (copy_file_range); cp --reflink=never does so too on tmpfs and ext4.
for folder in "${folders[@]}"; do
    cd "$folder"
    rm -rf small small-copy small-never
    mkdir small small-copy small-never
    head -c $((10000 * 4096)) "$ram/czech.qel" | split -b 4096 -a 5 -d --additional-suffix=.qel - small/
    (
        cd small
        small_commands=(
            "marvik *.qel > file" "sh -c '$marvik *.qel > ../small.out'"
            "cp *.qel folder/" "sh -c 'cp *.qel ../small-copy/'"
            "cp --reflink=never" "sh -c 'cp --reflink=never *.qel ../small-never/'"
        )
        echo
        echo "## 10,000 files of 4 KiB in $folder ($(fs_type .)), new copies, 15 rounds in turn"
        "${in_turn[@]}" --rounds 15 --prepare 'rm -f *.qel_ ../small-copy/* ../small-never/*; sync' \
            --export ../small.json "${small_commands[@]}" \
            "xargs -P $cores marvik" \
            "sh -c 'printf \"%s\\0\" *.qel | xargs -0 -P $cores -n $((10000 / cores + 1)) $marvik > ../small.out'"
        "${figures[@]}" table ../small.json "cp *.qel folder/" "marvik *.qel > file"
        "${figures[@]}" ratio ../small.json "xargs -P $cores marvik" "marvik *.qel > file"
        echo
        echo "## 10,000 files of 4 KiB in $folder ($(fs_type .)), replacing the copies, 15 rounds in turn"
        "${in_turn[@]}" --rounds 15 --prepare sync --export ../small-replacing.json "${small_commands[@]}"
        "${figures[@]}" table ../small-replacing.json "cp *.qel folder/" "marvik *.qel > file"
        if [[ $folder == "$ram" ]] && command -v strace > /dev/null; then
            rm -f ./*.qel_
            strace -c -o ../strace-new.txt "$marvik" ./*.qel > ../small.out
            strace -c -o ../strace-replacing.txt "$marvik" ./*.qel > ../small.out
        fi
    )
    rm -rf small small-copy small-never small.out
done
# The calls of each kind over the files, and all of them a file (the start's few included).
for copies in new replacing; do
    calls=$ram/strace-$copies.txt
    [[ -f $calls ]] || continue
    echo
    echo "System calls of marvik on the 10,000 files in $ram, $copies copies (strace -c):"
    sed -n '3,14p' "$calls"
    awk '$NF == "total" { printf "%.1f calls a file\n", $4 / 10000 }' "$calls"
done

# The summary and the chart, both from the figures above: each folder's new.json and
# replacing.json from in_turn.py and the kernel benchmark's tables in kernels.md.  The chart is
# drawn by gnuplot from the script that figures.py writes beside the summary.
chart_inputs=()
for folder in "${folders[@]}"; do
    chart_inputs+=("$(fs_type "$folder")" "$folder/new.json" "$folder/replacing.json")
done
# The build is named by the last commit that changed the program's sources, which a change to the
# benchmark or the documents leaves as it is.
sources=(src cmake CMakeLists.txt)
last_change=$(git -C "$repo" log -1 --format=%h -- "${sources[@]}" 2> /dev/null || echo "(no git)")
build_name="marvik $last_change"
if [[ -n $(git -C "$repo" status --porcelain -- "${sources[@]}" 2> /dev/null) ]]; then
    build_name+=" with changes not committed"
fi
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
echo
echo "## Summary: marvik over the copies, medians of the rounds' ratios"
"${figures[@]}" chart "$build/performance.gnuplot" "$chart" \
    "$build_name, $machine, $(date -u +%Y-%m-%d)" "$ram/kernels.md" "${chart_inputs[@]}"
gnuplot "$build/performance.gnuplot"
echo
echo "Chart: $chart"
