#!/usr/bin/env bash
# The AVX-512 kernel's tests on a CPU that cannot run the kernel: kernel_test's avx512 cases,
# decoding_test's cases that run the kernel through the stream loop over several blocks, and the
# replay of the fuzz corpus, from the test preset's build, on an emulated CPU with AVX-512
# VBMI2 (run-avx512, from ../shared/tools beside the clone, or the path in RUN_AVX512).  Where the
# CPU runs the kernel, the test preset has run these tests on it already, and this script stops,
# unless it is given --always.
#
# Without the tool the script fails: a CI that passes without having tested the kernel that the
# fastest machines choose would report untested code as tested.  The first run installs Bochs and
# builds a small Linux for it (minutes); later runs take about a minute on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/test
kernel_test=$build/tests/kernel_test
decoding_test=$build/tests/decoding_test
replay=$build/tests/fuzz_decode_replay
for program in "$kernel_test" "$decoding_test" "$replay"; do
    if [[ ! -x $program ]]; then
        echo "$program is missing: build the test preset first" >&2
        exit 1
    fi
done

# kernel_test skips the kernel's tests, with the reason, where the CPU or the system cannot run it.
native=$("$kernel_test" --gtest_filter='*avx512*')
if [[ ${1:-} != --always ]] && ! grep -q 'SKIPPED' <<<"$native"; then
    echo "this CPU runs the AVX-512 kernel: the test preset has tested it natively"
    exit 0
fi

tool=${RUN_AVX512:-$(cd .. && pwd)/shared/tools/run-avx512}
if [[ ! -x $tool ]]; then
    echo "this CPU cannot run the AVX-512 kernel, and $tool, which emulates one that can, is" \
        "missing: set RUN_AVX512 to its path" >&2
    exit 1
fi

# Each run must pass and must have run the kernel's tests, not skipped them: a guest CPU without
# one of the kernel's instruction sets would skip them too.
run_emulated() {
    local emulated
    emulated=$("$tool" -t 1800 "$@")
    echo "$emulated"
    if grep -q 'SKIPPED' <<<"$emulated" || ! grep -q 'PASSED.*[1-9][0-9]* test' <<<"$emulated"; then
        echo "the emulated CPU did not run the AVX-512 kernel's tests" >&2
        exit 1
    fi
}

echo "== kernel_test's avx512 cases on an emulated CPU"
run_emulated "$kernel_test" --gtest_filter='*avx512*'

# LongDecoding's two cases would take minutes there; of the cases below,
# LongDenseInputMatchesTheModel runs the kernel through the stream loop over several blocks.
echo "== decoding_test's avx512 cases through the stream loop on an emulated CPU"
run_emulated "$decoding_test" --gtest_filter='Compiled/Decoding.*/avx512'

echo "== the fuzz corpus replayed on an emulated CPU, through every kernel it runs"
"$tool" -t 1800 -f fuzz/corpus/decode "$replay" decode
