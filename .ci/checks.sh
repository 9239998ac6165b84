#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, slow tests included, and
# under ThreadSanitizer; then clang-tidy and cppcheck on src/ and the clang-format check on every
# C++ file.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the parallelism (.ci/run sets both).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap checks

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize

echo "== tests under ThreadSanitizer"
cmake --preset thread-sanitize
cmake --build --preset thread-sanitize
ctest --preset thread-sanitize

echo "== clang-tidy"
# The tidy preset builds the program alone, each file of src/ that this platform compiles going
# through clang-tidy with the compiler's own flags; a finding fails the build.
cmake --preset tidy
cmake --build --preset tidy

echo "== cppcheck"
cppcheck -q --std=c++20 --language=c++ -I src --enable=warning,style,performance,portability \
    --error-exitcode=1 --inline-suppr src/

echo "== clang-format"
folders=()
for folder in src tests fuzz bench; do
    [[ -d $folder ]] && folders+=("$folder")
done
find "${folders[@]}" -name '*.cpp' -o -name '*.hpp' | sort | xargs clang-format --dry-run --Werror

echo "checks passed"
