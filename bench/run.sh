#!/usr/bin/env bash
# Measures marvik against copying the same file and against other ways of doing the same
# decoding, in a folder in RAM and in folders on disk file systems, prints Markdown tables, and
# draws the chart build/bench/performance.svg from the figures measured.
#
#     bench/run.sh [RAM_DIR [DISK_DIR [MORE_DIR ...]]]
#
# RAM_DIR (default /dev/shm/marvik-bench) should be a tmpfs, DISK_DIR (default
# /var/tmp/marvik-bench) a disk file system such as ext4; further folders, for instance on loop
# images made with mkfs.xfs or mkfs.btrfs, get the same table.  Each needs about 2.5 GiB free.
# Needs cmake, hyperfine, groff, perl, iconv, GNU time, python3, gnuplot and the Czech manual
# pages of Debian's manpages-cs, which `tools/bootstrap bench` installs; strace is used when
# present.  About 5 minutes a folder.  Where Wine and mingw-w64's g++ are there too (`tools/bootstrap
# windows`), the 32-bit Windows program is measured under Wine as well.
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

# The file system a folder is on, as mount names it (stat calls ext4 "ext2/ext3"); of file systems
# mounted over one another, the last.
fs_type() { { findmnt -n -o FSTYPE -T "$1" 2> /dev/null || stat -f -c %T "$1"; } | tail -n 1; }

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARVIK_BENCH=ON -DBUILD_TESTING=OFF \
    > /dev/null
cmake --build "$build" > /dev/null
marvik=$build/marvik
baseline=$build/bench/marvik_baseline
escape_text=$build/bench/escape_text
kernel_bench=$build/bench/kernel_bench

# The Windows program and kernel benchmark, cross-built with the toolchain of the Windows build,
# with a Wine prefix of their own beside them.
windows_build=
if command -v wine > /dev/null &&
    { command -v i686-w64-mingw32-g++-win32 || command -v i686-w64-mingw32-g++; } > /dev/null; then
    windows_build=$repo/build/bench-windows
    cmake -S "$repo" -B "$windows_build" --toolchain "$repo/cmake/mingw-w64-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DMARVIK_BENCH=ON > /dev/null
    cmake --build "$windows_build" --target marvik kernel_bench > /dev/null
fi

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
    echo "## 512 MiB in $folder ($(fs_type .))"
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
    python3 - "$marvik" "$windows_build/marvik.exe" "$wine_server" << 'PY'
import os, resource, statistics, subprocess, sys
marvik, marvik_exe, server = sys.argv[1:]

def server_seconds():
    fields = open(f"/proc/{server}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

# User and system time of the command and of every process it waited for, and the Wine server's
# meanwhile, which runs on its own and so is not counted in the command's.
def processor_seconds(command):
    before, server_before = resource.getrusage(resource.RUSAGE_CHILDREN), server_seconds()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    after, server_after = resource.getrusage(resource.RUSAGE_CHILDREN), server_seconds()
    own = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return own, server_after - server_before

start = "wine marvik.exe one.qel (Wine's start)"
commands = {"marvik pairs.qel": [marvik, "pairs.qel"],
            "wine marvik.exe pairs.qel": ["wine", marvik_exe, "pairs.qel"],
            start: ["wine", marvik_exe, "one.qel"]}
runs = {name: [] for name in commands}
for _ in range(7):
    for name, command in commands.items():
        runs[name].append(processor_seconds(command))
median = {name: statistics.median(own for own, _ in times) for name, times in runs.items()}
print("| command | user+system | the Wine server's meanwhile (mean) |")
print("| --- | ---: | ---: |")
for name, times in runs.items():
    shown = f" {statistics.mean(s for _, s in times) * 1000:.0f} ms" if "wine" in name else ""
    print(f"| {name} | {median[name] * 1000:.0f} ms |{shown} |")
linux = median["marvik pairs.qel"]
windows = median["wine marvik.exe pairs.qel"] - median[start]
print(f"| marvik.exe less Wine's start | {windows * 1000:.0f} ms | |")
print(f"marvik.exe under Wine, less Wine's start, over marvik: {windows / linux:.2f}")
PY
    rm -f pairs.qel pairs.qel_ pairs.linux
    wineserver -k
    wait "$wine_server" || true
    trap - EXIT
    unset WINEPREFIX WINEDEBUG
fi

# 10,000 files in one call against one cp of them, and spread over every core by xargs.
for folder in "${folders[@]}"; do
    cd "$folder"
    echo
    echo "## 10,000 files of 4 KiB in $folder ($(fs_type .))"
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

# The chart, drawn from the figures above: each folder's copy.json from hyperfine and the kernel
# benchmark's tables in kernels.md.
chart_inputs=()
for folder in "${folders[@]}"; do
    chart_inputs+=("$(fs_type "$folder")" "$folder/copy.json")
done
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores"
build_name="marvik $(git -C "$repo" describe --always --dirty 2> /dev/null || echo "(no git)")"
python3 - "$chart" "$build_name, $machine, $(date -u +%Y-%m-%d)" "$ram/kernels.md" \
    "${chart_inputs[@]}" << 'PY' | gnuplot
import json, re, statistics, sys

chart, caption, kernels_md, *folders = sys.argv[1:]
commands = ["marvik", "dd bs=256K", "dd bs=1M", "cp"]

# Median milliseconds of each command on each file system; a name met twice gets its folder's
# number.
file_rows, runs = [], set()
for index in range(0, len(folders), 2):
    name, export = folders[index], folders[index + 1]
    results = {r["command"]: r["times"] for r in json.load(open(export))["results"]}
    if any(row[0] == name for row in file_rows):
        name = f"{name} ({index // 2 + 1})"
    file_rows.append([name] + [statistics.median(results[c]) * 1000 for c in commands])
    runs.update(len(results[c]) for c in commands)

# The kernel benchmark prints a table per size under "SIZE: GB/s of input (share of memcpy's R
# GB/s)"; the first row of each is the escaped Czech text.
kernel_rows, kernels, size, header = [], None, None, None
for line in open(kernels_md):
    heading = re.match(r"(\S+): GB/s of input \(share of memcpy's ([0-9.]+) GB/s\)", line)
    if heading:
        size, memcpy, header = heading.group(1), float(heading.group(2)), None
        continue
    cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
    if size is None or len(cells) < 2:
        continue
    if header is None:
        header = cells[1:]
    elif not cells[0].startswith("---"):
        if kernels is None:
            kernels = header
        assert header == kernels, f"the kernels differ between sizes: {header} and {kernels}"
        rates = [float(cell.split()[0]) for cell in cells[1:]]
        kernel_rows.append([{"block": "1 MiB block", "128KiB": "128 KiB", "16MiB": "16 MiB"}
                            .get(size, size)] + rates + [memcpy])
        size = None
if not file_rows or not kernel_rows:
    sys.exit("no figures to draw")

def datablock(name, columns, rows, form):
    lines = [f"${name} << EOD", "\t".join(columns)]
    lines += ["\t".join([row[0]] + [form % value for value in row[1:]]) for row in rows]
    return "\n".join(lines + ["EOD"])

def panel(name, title, ylabel, columns, rows, form):
    series = len(columns) - 1
    top = max(max(row[1:]) for row in rows) * 1.15
    # A clustered histogram centres row r's cluster on x = r, each bar 1 / (series + gap) wide.
    offset = f"(i - 2 - ({series} - 1) / 2.0) / ({series} + 1.0)"
    return "\n".join([
        f"set title {json.dumps(title)}",
        f"set ylabel {json.dumps(ylabel)}",
        f"set xrange [-0.6:{len(rows) - 0.4}]",
        f"set yrange [0:{top}]",
        f"plot for [i=2:{series + 1}] ${name} using i:xtic(1), \\",
        f"     for [i=2:{series + 1}] ${name} using ($0 + {offset}):i:"
        f"(sprintf({json.dumps(form)}, column(i))) with labels offset 0,0.7 notitle",
    ])

print(datablock("files", ["file system"] + commands, file_rows, "%.1f"))
print(datablock("kernels", ["size"] + kernels + ["memcpy"], kernel_rows, "%.2f"))
print(f"""
set terminal svg size 960,820 font "sans,13" background "white" noenhanced
set output {json.dumps(chart)}
set datafile separator "\\t"
set key autotitle columnheader outside right top
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set grid ytics
set lmargin 10
set rmargin 16
set multiplot layout 2,1 title {json.dumps(caption)}
""")
print(panel("files", "512 MiB of escaped Czech: marvik converts it, dd and cp copy it, a new file "
            "each run\n(shorter is faster)", f"median of {'/'.join(map(str, sorted(runs)))} runs, ms",
            ["file system"] + commands, file_rows, "%.0f"))
print(panel("kernels", "The kernels alone on escaped Czech in memory, beside memcpy of the same "
            "size\n(longer is faster)", "median GB/s of input", ["size"] + kernels + ["memcpy"],
            kernel_rows, "%.1f"))
print("unset multiplot")
PY
echo
echo "Chart: $chart"
