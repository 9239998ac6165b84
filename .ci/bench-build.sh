#!/usr/bin/env bash
# Builds the benchmark programs of bench/ once, warnings as errors, so that they keep compiling.
# Runs no benchmark: figures come from bench/run.sh on a quiet machine.  The programs need nothing
# but a compiler; .ci/windows.sh builds the Windows kernel_bench.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/ci-bench -DCMAKE_BUILD_TYPE=Release -DMARVIK_BENCH=ON -DBUILD_TESTING=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/ci-bench
