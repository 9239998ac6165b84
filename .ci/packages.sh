#!/usr/bin/env bash
# Builds the Debian packages, amd64 and arm64, and checks each: lintian finds no error and no
# warning, the package holds what it should, and the program it carries converts the shipped
# sample (the arm64 one under qemu-user).  It unpacks each package into a scratch folder rather
# than installing it.  First it checks that the manual page renders without a warning.
# tools/bootstrap installs lintian, man-db, groff, mandoc and the arm64 cross compiler first when
# they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap packages arm64

echo "== the manual page"
# man-db's own warnings (troff's, at the width of a usual terminal) in an ASCII and a UTF-8
# locale, then mandoc's stricter reading.
for locale in C C.UTF-8; do
    warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l docs/marvik.1 2>&1 >/dev/null)
    if [[ -n $warnings ]]; then
        echo "docs/marvik.1 renders with warnings in the $locale locale:" >&2
        echo "$warnings" >&2
        exit 1
    fi
done
lint=$(mandoc -Tlint docs/marvik.1 2>&1) || true
if [[ -n $lint ]]; then
    echo "mandoc -Tlint finds fault with docs/marvik.1:" >&2
    echo "$lint" >&2
    exit 1
fi
echo "docs/marvik.1: no warning from man (C, C.UTF-8) or mandoc"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# check_package PRESET [EMULATOR...]: builds the package of the program of PRESET's tree and
# checks it; the program it carries runs under EMULATOR where one is given.
check_package() {
    local preset=$1
    shift
    local tree=build/$preset
    echo "== the Debian package of the $preset preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    rm -f "$tree"/marvik_*.deb
    (cd "$tree" && cpack -G DEB)

    local package listing path depends status symbols root
    package=$(ls "$tree"/marvik_*.deb)
    listing=$(dpkg-deb --contents "$package")
    echo "$listing"
    for path in ./usr/bin/marvik ./usr/share/man/man1/marvik.1.gz \
        ./usr/share/doc/marvik/README.md ./usr/share/doc/marvik/copyright \
        ./usr/share/doc/marvik/changelog.gz; do
        if ! grep -q " $path\$" <<<"$listing"; then
            echo "$package lacks $path" >&2
            exit 1
        fi
    done
    depends=$(dpkg-deb --field "$package" Depends)
    echo "Depends: $depends"
    if [[ ! $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]]; then
        echo "$package should depend on the C library alone, from the version it needs" >&2
        exit 1
    fi

    echo "== lintian on $package"
    # An error or a warning fails; of the information tags, those of the hardening fail too
    # (bind-now and fortify are only information to lintian).
    status=0
    lintian --display-info --fail-on error,warning "$package" >"$scratch/lintian.log" || status=$?
    cat "$scratch/lintian.log"
    if ((status != 0)) || grep -Eq '^[A-Z]: [^ ]+: hardening-' "$scratch/lintian.log"; then
        echo "lintian finds fault with $package" >&2
        exit 1
    fi
    # lintian has no tag for the stack protector: its check function must be linked in.
    symbols=$(readelf --dyn-syms --wide "$tree/marvik")
    if ! grep -q ' __stack_chk_fail' <<<"$symbols"; then
        echo "$tree/marvik is built without the stack protector" >&2
        exit 1
    fi
    # Fortified calls that the compiler cannot prove safe go to checking functions, which lintian
    # finds too (hardening-no-fortify-functions where it finds none of its list).
    if ! grep -Eq ' __[a-z_]+_chk@' <<<"$(grep -v __stack_chk_fail <<<"$symbols")"; then
        echo "$tree/marvik is built without fortified calls" >&2
        exit 1
    fi

    root=$scratch/$preset
    mkdir "$root"
    dpkg-deb --extract "$package" "$root"
    cp examples/dopis.qel "$root/"
    (cd "$root" && "$@" ./usr/bin/marvik dopis.qel)
    iconv -f CP1250 -t UTF-8 "$root/dopis.qel_" | cmp - examples/dopis.txt
    echo "$package: lintian, contents and program checked"
}

check_package release
check_package aarch64 qemu-aarch64 -L /usr/aarch64-linux-gnu
