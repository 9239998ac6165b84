#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program, its per-kernel test programs and the kernel tests, and
# runs the kernel tests and the command-line tests against each program under Wine.
# Installs the cross compiler and Wine first when they are missing (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

sudo_if_needed() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# CMake, g++ and GoogleTest for the native test build; then the cross compiler, 32-bit Wine, and
# groff for the manual page in the zip.
tools/bootstrap
missing=()
for package in g++-mingw-w64-i686 wine wine32:i386 groff-base googletest; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "== installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        sudo_if_needed dpkg --add-architecture i386
    fi
    sudo_if_needed apt-get update -q
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

echo "== cross-building build/windows/marvik.exe"
cmake --preset windows
cmake --build --preset windows
if i686-w64-mingw32-objdump -p build/windows/marvik.exe | grep 'DLL Name' |
    grep -viE 'KERNEL32\.dll|msvcrt\.dll|api-ms-win-'; then
    echo "marvik.exe needs a DLL that a bare Windows lacks" >&2
    exit 1
fi

# GoogleTest needs std::mutex, which only the posix thread flavour of the cross compiler has; the
# kernels in kernel_test.exe are the same sources as the program's, from the same compiler.
echo "== cross-building build/windows-tests/kernel_test.exe"
cmake -S . -B build/windows-tests --toolchain cmake/mingw-w64-i686.cmake \
    -DCMAKE_CXX_COMPILER=i686-w64-mingw32-g++-posix -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc-posix \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DMARVIK_GTEST_SOURCE=/usr/src/googletest
cmake --build build/windows-tests --target kernel_test

echo "== the kernel tests, and the command-line tests against marvik.exe and each kernel's program, under Wine"
cmake --preset wine -DMARVIK_WINDOWS_KERNEL_TEST="$PWD/build/windows-tests/kernel_test.exe"
cmake --build --preset wine
ctest --preset wine

echo "== the zip for Windows"
(cd build/windows && cpack)
listing=$(cmake -E tar tf build/windows/marvik-*-win32.zip)
for name in marvik.exe README.txt marvik.txt; do
    if ! grep -q "/$name\$" <<<"$listing"; then
        echo "the zip lacks $name" >&2
        exit 1
    fi
done
echo "$listing"
