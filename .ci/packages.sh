#!/usr/bin/env bash
# Builds the Debian package and checks what it holds, and that the program it carries converts the
# shipped sample.  It unpacks the package into a scratch folder rather than installing it.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap
cmake --preset release
cmake --build --preset release
(cd build/release && cpack -G DEB)

package=$(ls build/release/marvik_*.deb)
listing=$(dpkg-deb --contents "$package")
echo "$listing"
for path in ./usr/bin/marvik ./usr/share/man/man1/marvik.1 ./usr/share/doc/marvik/README.md; do
    if ! grep -q " $path\$" <<<"$listing"; then
        echo "$package lacks $path" >&2
        exit 1
    fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb --extract "$package" "$root"
cp examples/dopis.qel "$root/"
(cd "$root" && ./usr/bin/marvik dopis.qel)
iconv -f CP1250 -t UTF-8 "$root/dopis.qel_" | cmp - examples/dopis.txt
echo "$package: contents and program checked"
