#!/usr/bin/env bash
# Makes the zip for Windows and checks what it holds: the program and the documents that
# packaging/windows-documents lists (its README, manual and licence, in English and in Czech),
# each text for Notepad and for a Windows user; then runs each README's loop for cmd.exe, taken
# from the zip, as a batch file under Wine.
#
#     .ci/windows-zip.sh [32|64]
#
# Needs the program built and the Wine prefix of its tests made: .ci/windows-tests.sh with the
# same word size first.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/windows/word_size.sh "${1:-32}"

# The documents beside the program, one a line in packaging/windows-documents: the name in the
# zip, the file it is written from, its language and what it is.
documents=()
declare -A source_of language_of role_of
while read -r name source language role; do
    [[ -z $name || $name == \#* ]] && continue
    documents+=("$name")
    source_of[$name]=$source language_of[$name]=$language role_of[$name]=$role
done <packaging/windows-documents

echo "== the zip for Windows"
rm -f "build/$windows"/marvik-*-win"$bits".zip
(cd "build/$windows" && cpack)
zip=$(ls "build/$windows"/marvik-*-win"$bits".zip)
listing=$(cmake -E tar tf "$zip")
echo "$listing"
folder=$(basename "$zip" .zip)
expected=$(printf "$folder/%s\n" marvik.exe "${documents[@]}")
if [[ $(sort <<<"$listing") != "$(sort <<<"$expected")" ]]; then
    echo "$zip should hold exactly marvik.exe and ${documents[*]}" >&2
    exit 1
fi

# Each text file is for Notepad: a UTF-8 byte order mark, valid UTF-8, and CR LF at the end of
# every line; under these it is its source, with the program's word size in place of
# @WINDOWS_BITS@.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$zip")
for name in "${documents[@]}"; do
    file=$unpacked/$folder/$name
    line_feeds=$(tr -cd '\n' <"$file" | wc -c)
    crlf=$(LC_ALL=C grep -c $'\r$' "$file" || true)
    if [[ $(head -c 3 "$file" | od -An -tx1 | tr -d ' ') != efbbbf ]]; then
        echo "$name in the zip lacks the UTF-8 byte order mark" >&2
        exit 1
    fi
    if ! iconv -f UTF-8 -t UTF-8 "$file" >/dev/null; then
        echo "$name in the zip is not valid UTF-8" >&2
        exit 1
    fi
    if ((line_feeds == 0 || crlf != line_feeds)) || [[ $(tail -c 2 "$file" | od -An -c | tr -d ' ') != '\r\n' ]]; then
        echo "$name in the zip has $line_feeds line feeds but $crlf CR LF line ends" >&2
        exit 1
    fi
    if ! tail -c +4 "$file" | tr -d '\r' |
        cmp -s - <(sed "s/@WINDOWS_BITS@/$bits/g" "${source_of[$name]}"); then
        echo "$name in the zip is not ${source_of[$name]} written for Windows" >&2
        exit 1
    fi
done
# The READMEs and the manuals in the zip are for someone who runs the program on Windows, not for
# those who build it, nor for Linux.
for name in "${documents[@]}"; do
    [[ ${role_of[$name]} == licence ]] && continue
    if grep -n -i -w -E 'apt-get|debian|wine|cmake|mingw|ci|linux|man' "$unpacked/$folder/$name"; then
        echo "$name in the zip speaks of building marvik, or of Linux" >&2
        exit 1
    fi
done
# A Czech document has its English one's sections: as many headings, each a line of capitals in
# a manual, underlined in a README.
headings() {
    tr -d '\r' <"$1" | LC_ALL=C grep -c -E '^([=-]+|[A-Z][^a-z]*)$' || true
}
for name in "${documents[@]}"; do
    [[ ${language_of[$name]} == cs ]] || continue
    for english in "${documents[@]}"; do
        if [[ ${language_of[$english]} == en && ${role_of[$english]} == "${role_of[$name]}" ]] &&
            (($(headings "$unpacked/$folder/$name") != $(headings "$unpacked/$folder/$english"))); then
            echo "$name in the zip has not the sections of $english" >&2
            exit 1
        fi
    done
done
echo "$zip: contents, encoding and line ends checked"

echo "== the READMEs' loop for cmd.exe, as a batch file under Wine"
# The line from each README in the zip, with each % doubled as a batch file needs.  Besides two
# inputs the folder holds an old copy, which *.qel matches through its short name as on Windows:
# the loop must convert the inputs and leave the copy alone.
export WINEPREFIX=$wine_prefix WINEDEBUG=-all
for name in "${documents[@]}"; do
    [[ ${role_of[$name]} == readme ]] || continue
    loop=$(tr -d '\r' <"$unpacked/$folder/$name" | sed -n 's/^  \(for %f in .*\)$/\1/p')
    if [[ -z $loop ]]; then
        echo "$name in the zip lacks the loop for cmd.exe" >&2
        exit 1
    fi
    work=$unpacked/loop-$name
    mkdir "$work"
    cp "build/$windows/marvik.exe" "$work/"
    printf 'a^r\r\n' >"$work/one.qel"
    printf 'b$a\r\n' >"$work/two.qel"
    printf 'old' >"$work/one.qel_"
    printf '@%s\r\n' "${loop//%/%%}" >"$work/loop.bat"
    (cd "$work" && wine cmd /c loop.bat)
    wineserver -w
    if [[ $(od -An -tx1 "$work/one.qel_" | tr -d ' ') != 61f80d0a ||
          $(od -An -tx1 "$work/two.qel_" | tr -d ' ') != 62e10d0a || -e $work/one.qel__ ]]; then
        echo "the loop for cmd.exe in $name does not convert each *.qel file once" >&2
        ls -l "$work" >&2
        exit 1
    fi
    echo "$name: the loop for cmd.exe converts each *.qel file and leaves the copies alone"
done
