#!/usr/bin/env bash
# Cross-builds the Windows program and its kernel benchmark, checks that the program needs no DLL
# that a bare Windows lacks and carries its manifest and its version resource (the version of
# CMakeLists.txt, the notice of LICENSE), and runs under Wine the tests that run on every platform
# (cross-built, in their own tree) and the tests that start the program (from a native tree).
#
#     .ci/windows-tests.sh [32|64]
#
# 32, the default, is the 32-bit program (the windows presets), 64 the 64-bit one (windows64),
# tested in a 64-bit Wine prefix.  Installs the cross compilers and Wine first when they are
# missing (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/windows/word_size.sh "${1:-32}"

tools/bootstrap windows

echo "== cross-building build/$windows/marvik.exe and kernel_bench.exe"
cmake --preset "$windows"
cmake --build --preset "$windows"
if "$triplet-objdump" -p "build/$windows/marvik.exe" | grep 'DLL Name' |
    grep -viE 'KERNEL32\.dll|msvcrt\.dll|api-ms-win-'; then
    echo "marvik.exe needs a DLL that a bare Windows lacks" >&2
    exit 1
fi
# The manifest built into the program says that it takes long paths.
if ! grep -q '<ws2:longPathAware>true</ws2:longPathAware>' "build/$windows/marvik.exe"; then
    echo "marvik.exe lacks its manifest" >&2
    exit 1
fi
# The version resource, which Explorer's Properties show: the project's one version, in
# CMakeLists.txt, and the copyright notice of LICENSE.
version=$(sed -n 's/^project(marvik VERSION \([0-9]*\.[0-9]*\.[0-9]*\)$/\1/p' CMakeLists.txt)
copyright=$(grep -m 1 '^Copyright (c) ' LICENSE)
expected="fixed FileVersion=$version.0
fixed ProductVersion=$version.0
040904B0 CompanyName=${copyright#Copyright (c) * }
040904B0 FileDescription=Converts escaped Czech ASCII text into Windows-1250
040904B0 FileVersion=$version
040904B0 InternalName=marvik
040904B0 LegalCopyright=$copyright
040904B0 OriginalFilename=marvik.exe
040904B0 ProductName=marvik
040904B0 ProductVersion=$version"
found=$(wrestool -x --raw -t 16 "build/$windows/marvik.exe" | .ci/windows/version_resource.py)
if [[ -z $version || $found != "$expected" ]]; then
    echo "the version resource of marvik.exe is not version $version of marvik:" >&2
    diff <(echo "$expected") <(echo "$found") >&2 || true
    exit 1
fi
echo "marvik.exe: version resource $version checked"

echo "== the tests of every platform, cross-built, under Wine: each kernel through the block loop"
cmake --preset "$windows-tests"
cmake --build --preset "$windows-tests"
ctest --preset "$windows-tests"

echo "== the command-line tests and those of the system against marvik.exe, under Wine"
cmake --preset "$wine"
cmake --build --preset "$wine"
ctest --preset "$wine"
