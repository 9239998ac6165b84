#!/usr/bin/env bash
# Builds the benchmark programs of bench/ once, warnings as errors, so that they keep compiling.
# Runs no benchmark: figures come from bench/run.sh on a quiet machine.  Needs Google Benchmark
# (Debian: libbenchmark-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed"; then
    sudo=$([[ $(id -u) -eq 0 ]] || echo sudo)
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libbenchmark-dev
fi
cmake -S . -B build/ci-bench -DCMAKE_BUILD_TYPE=Release -DMARVIK_BENCH=ON -DBUILD_TESTING=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/ci-bench -j"${JOBS:-4}"
