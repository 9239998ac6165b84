#!/usr/bin/env bash
# The Windows programs, 32-bit and 64-bit, each in turn: built and tested under Wine
# (.ci/windows-tests.sh), packaged in its zip (.ci/windows-zip.sh), and seen to wait for Enter in a
# console window of its own (.ci/windows-console.sh); then, once both are built, the installer
# that holds them (.ci/windows-installer.sh).
#
#     .ci/windows.sh [32|64]
#
# With no word size it takes both, and the installer.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# == 0)); then
    set -- 32 64
fi
for bits in "$@"; do
    .ci/windows-tests.sh "$bits"
    .ci/windows-zip.sh "$bits"
    .ci/windows-console.sh "$bits"
done
if (($# == 2)) && [[ $* == "32 64" || $* == "64 32" ]]; then
    .ci/windows-installer.sh
fi
