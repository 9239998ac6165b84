#!/usr/bin/env bash
# Builds the Debian packages, amd64 and arm64, and checks each: lintian finds no error and no
# warning, the package holds what it should, the program it carries converts the shipped sample
# (the arm64 one under qemu-user), and man finds its English and its Czech manual page.  It
# unpacks each package into a scratch folder rather than installing it.  First it checks that the
# manual pages render without a warning, and that the Czech one has the English one's sections.
# tools/bootstrap installs lintian, man-db, groff, mandoc, locales and the arm64 cross compiler
# first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap packages arm64

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A Czech locale of this script's own, as the machine may have none made.  Only man's runs in it
# are told where it is (LOCPATH): glibc then looks for every locale there and nowhere else.
mkdir "$scratch/locales"
localedef -i cs_CZ -f UTF-8 "$scratch/locales/cs_CZ.UTF-8"
czech_locale=(env LOCPATH="$scratch/locales" LC_ALL=cs_CZ.UTF-8)

echo "== the manual pages"
# man-db's own warnings (troff's, at the width of a usual terminal) in an ASCII, a UTF-8 and a
# Czech locale, then mandoc's stricter reading; the Czech page shows its letters without their
# accents in the ASCII locale, and must render there without a warning too.
for page in docs/marvik.1 docs/marvik.cs.1; do
    for locale in C C.UTF-8 cs_CZ.UTF-8; do
        if [[ $locale == cs_CZ.UTF-8 ]]; then
            locale_env=("${czech_locale[@]}")
        else
            locale_env=(env LC_ALL=$locale)
        fi
        warnings=$("${locale_env[@]}" MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        if [[ -n $warnings ]]; then
            echo "$page renders with warnings in the $locale locale:" >&2
            echo "$warnings" >&2
            exit 1
        fi
    done
    lint=$(mandoc -Tlint "$page" 2>&1) || true
    if [[ -n $lint ]]; then
        echo "mandoc -Tlint finds fault with $page:" >&2
        echo "$lint" >&2
        exit 1
    fi
    echo "$page: no warning from man (C, C.UTF-8, cs_CZ.UTF-8) or mandoc"
done
# The Czech page has the English page's sections, in the same order, each under its Czech name.
czech_headings=$(sed -n 's/^\.SH //p' docs/marvik.1 | tr -d '"' | sed -e 's/^NAME$/JMÉNO/' \
    -e 's/^SYNOPSIS$/POUŽITÍ/' -e 's/^DESCRIPTION$/POPIS/' -e 's/^FORMAT$/FORMÁT/' \
    -e 's/^MESSAGES$/HLÁŠENÍ/' -e 's/^EXIT STATUS$/NÁVRATOVÁ HODNOTA/' \
    -e 's/^EXAMPLES$/PŘÍKLADY/' -e 's/^SEE ALSO$/DALŠÍ INFORMACE/')
if [[ $(sed -n 's/^\.SH //p' docs/marvik.cs.1 | tr -d '"') != "$czech_headings" ]]; then
    echo "docs/marvik.cs.1 should have the sections of docs/marvik.1, in Czech:" >&2
    echo "$czech_headings" >&2
    exit 1
fi
echo "docs/marvik.cs.1: the sections of docs/marvik.1"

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
        ./usr/share/man/cs/man1/marvik.1.gz ./usr/share/doc/marvik/README.md ./usr/share/doc/marvik/copyright \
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
    # man finds each page where the package puts it: the Czech one when Czech is asked for, by
    # the locale or by -L.
    if ! MANPATH=$root/usr/share/man LC_ALL=C.UTF-8 man marvik | grep -q '^NAME$' ||
        ! "${czech_locale[@]}" MANPATH=$root/usr/share/man man marvik | grep -q '^JMÉNO$' ||
        ! MANPATH=$root/usr/share/man LC_ALL=C.UTF-8 man -L cs marvik | grep -q '^JMÉNO$'; then
        echo "man does not find the English and the Czech page of $package" >&2
        exit 1
    fi
    echo "$package: lintian, contents and program checked"
}

check_package release
check_package aarch64 qemu-aarch64 -L /usr/aarch64-linux-gnu
