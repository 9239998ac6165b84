#!/usr/bin/env bash
# Makes the Windows installer twice from the two cross-built programs (tools/windows-installer),
# checks that both runs give the same bytes, and tests it silently under Wine in a fresh 32-bit
# prefix of a Czech user and a fresh 64-bit one of an English user: /S installs, in the user's
# language, the program that fits that Windows, its documents, the uninstaller, the Send To and
# Start menu shortcuts and the uninstall key; the Send To
# shortcut, started by the shell with two files of Czech names as Explorer starts it, converts
# them; the uninstall key's QuietUninstallString removes everything again, so that after a
# restart the prefix holds no file, folder or key of the installer's.
#
#     .ci/windows-installer.sh
#
# Needs both programs built with their documents: .ci/windows-tests.sh 32 and 64 first.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap windows

# The names in the shortcuts and the files are Unicode; Wine takes the Linux names in the
# locale's character set, UTF-8, and the user's language from the locale.  Wine's menu builder would copy the Start menu into the Linux user's
# desktop menus, outside the prefix, and without a display no window opens (so marvik, started
# in a console of its own, never waits for Enter here; .ci/windows-console.sh tests the wait).
export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
unset DISPLAY
work=build/windows-installer
rm -rf "$work"
mkdir -p "$work"

version=$(sed -n 's/^project(marvik VERSION \([0-9]*\.[0-9]*\.[0-9]*\)$/\1/p' CMakeLists.txt)
copyright=$(grep -m 1 '^Copyright (c) ' LICENSE)
holder=${copyright#Copyright (c) * }
installer=$work/marvik-$version-setup.exe

echo "== the installer, made twice"
tools/windows-installer "$installer"
tools/windows-installer "$work/again.exe"
if ! cmp "$installer" "$work/again.exe"; then
    echo "two runs of tools/windows-installer gave different installers" >&2
    exit 1
fi
rm "$work/again.exe"
echo "$installer: $(stat -c %s "$installer") bytes, the same in both runs"

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\marvik'
mapfile -t documents <build/windows/windows_docs.txt
# The Czech locale, which a system need not have, made here.
mkdir "$work/locales"
localedef -i cs_CZ -f UTF-8 "$work/locales/cs_CZ.UTF-8"

# What a prefix's drive C holds, one line for each file and folder with its type, leaving out
# the empty folders of the user's TEMP: the NSIS uninstaller runs from a copy of itself in a
# folder there, which is deleted at the next restart, and under Wine the emptied folder stays.
drive_c_listing() {
    (cd "$WINEPREFIX/drive_c" && find . -path './users/*/Temp/~nsu*.tmp' -type d -empty -prune \
        -o -printf '%y %p\n' | sort)
}

# The Windows path that an environment variable of the prefix names.
windows_variable() {
    wine cmd /c echo "%$1%" | tr -d '\r'
}

# The values of the uninstall key, one "name=value" a line, sorted.
uninstall_values() {
    wine reg query "$uninstall_key" | tr -d '\r' |
        sed -n 's/^    \([^ ]*\)    REG_[A-Z_]*    \(.*\)$/\1=\2/p' | sort
}

# install_and_remove BITS LANGUAGE: the installer's whole round in a fresh prefix of that word
# size, for a user of that language, cs or en.
install_and_remove() {
    local bits=$1 language=$2 windows manual_shortcut readme_shortcut manual readme description
    case $bits in
    32) windows=windows ;;
    64) windows=windows64 ;;
    esac
    case $language in
    cs)
        export LOCPATH=$PWD/$work/locales
        # The shell itself finds no such locale on the system and says so; its children do.
        { export LC_ALL=cs_CZ.UTF-8; } 2>/dev/null
        manual_shortcut="Příručka k marviku.lnk" readme_shortcut="marvik – čti mě.lnk"
        manual=marvik-navod.txt readme=CTIMNE.txt
        description="Převede český text psaný v ASCII do Windows-1250"
        ;;
    en)
        manual_shortcut="marvik manual.lnk" readme_shortcut="marvik README.lnk"
        manual=marvik.txt readme=README.txt
        description="Converts escaped Czech text into Windows-1250"
        ;;
    esac
    echo "== the installer in a fresh $bits-bit Wine prefix, in $LC_ALL"
    export WINEPREFIX=$PWD/$work/prefix$bits WINEARCH=win$bits
    wineboot --init >"$work/wineboot$bits.log" 2>&1
    wineserver -w
    drive_c_listing >"$work/before$bits.txt"

    wine "$installer" /S
    wineserver -w

    local local_app_data app_data folder_windows folder send_to start_menu
    local_app_data=$(windows_variable LOCALAPPDATA)
    app_data=$(windows_variable APPDATA)
    folder_windows=$local_app_data'\Programs\marvik'
    folder=$(winepath -u "$folder_windows")
    send_to=$app_data'\Microsoft\Windows\SendTo\marvik.lnk'
    start_menu=$(winepath -u "$app_data"'\Microsoft\Windows\Start Menu\Programs\marvik')

    # The folder holds the program of this word size, its documents and the uninstaller.
    local expected found name
    expected=$(printf '%s\n' marvik.exe uninstall.exe "${documents[@]}" | sort)
    found=$(ls "$folder" | sort)
    if [[ $found != "$expected" ]]; then
        echo "the $bits-bit installation holds other files than these: $expected" >&2
        ls -l "$folder" >&2
        exit 1
    fi
    if ! cmp "$folder/marvik.exe" "build/$windows/marvik.exe"; then
        echo "the installer put another program than build/$windows/marvik.exe on $bits-bit Windows" >&2
        exit 1
    fi
    for name in "${documents[@]}"; do
        if ! cmp "$folder/$name" "build/$windows/$name"; then
            echo "the installed $name is not the one of build/$windows" >&2
            exit 1
        fi
    done

    # The shortcuts: marvik in Send To, the manual and the README in the Start menu.
    expected="target=$folder_windows\\marvik.exe
description=$description
working directory=$folder_windows
arguments="
    found=$(.ci/windows/shortcut.py "$(winepath -u "$send_to")")
    if [[ $found != "$expected" ]]; then
        echo "the Send To shortcut does not start marvik.exe with the files alone:" >&2
        diff <(echo "$expected") <(echo "$found") >&2 || true
        exit 1
    fi
    found=$(ls "$start_menu" | sort)
    if [[ $found != "$(printf '%s\n' "$manual_shortcut" "$readme_shortcut" | sort)" ]]; then
        echo "the Start menu's folder marvik holds: $found" >&2
        exit 1
    fi
    # Each opens the document in the language of the installation.
    for name in "$readme_shortcut|$readme" "$manual_shortcut|$manual"; do
        found=$(.ci/windows/shortcut.py "$start_menu/${name%|*}")
        if [[ ${found%%$'\n'*} != "target=$folder_windows\\${name#*|}" ]]; then
            echo "the Start menu's ${name%|*} does not open ${name#*|}" >&2
            exit 1
        fi
    done

    # The uninstall key, with the size of the folder in KiB.
    local values size_kib bytes
    values=$(uninstall_values)
    expected=$(sort <<EOF
DisplayName=marvik
DisplayVersion=$version
InstallLocation=$folder_windows
NoModify=0x1
NoRepair=0x1
Publisher=$holder
QuietUninstallString="$folder_windows\\uninstall.exe" /S
UninstallString="$folder_windows\\uninstall.exe"
EOF
)
    found=$(grep -v '^EstimatedSize=' <<<"$values")
    if [[ $found != "$expected" ]]; then
        echo "the uninstall key $uninstall_key is not as it should be:" >&2
        diff <(echo "$expected") <(echo "$found") >&2 || true
        exit 1
    fi
    size_kib=$(($(sed -n 's/^EstimatedSize=//p' <<<"$values")))
    bytes=$(($(stat -c %s "$folder"/* | paste -sd+)))
    if ((size_kib != bytes / 1024 && size_kib != (bytes + 1023) / 1024)); then
        echo "EstimatedSize says $size_kib KiB, but the folder holds $bytes bytes" >&2
        exit 1
    fi
    echo "installed: the $bits-bit marvik.exe, ${documents[*]} and uninstall.exe;" \
        "the shortcuts; the uninstall key ($size_kib KiB)"

    # Explorer's Send To starts the shortcut with the selected files' whole paths as its
    # arguments, through the shell; so does start.  marvik then has a console of its own, so its
    # messages are not seen here: its copies are.
    local files=$work/send-to$bits
    mkdir "$files"
    printf 'P^r$il$i^s ^zlu^tou^ck$y' >"$files/Příliš.qel"
    printf 'k#u^n $up^el\r\n' >"$files/žluťoučký kůň.qel"
    timeout 60 wine start "$send_to" "$(winepath -w "$files/Příliš.qel")" \
        "$(winepath -w "$files/žluťoučký kůň.qel")"
    timeout 60 wineserver -w
    if [[ $(od -An -tx1 "$files/Příliš.qel_" | tr -d ' \n') != 50f8ed6ced9a209e6c759d6f75e86bfd ||
          $(od -An -tx1 "$files/žluťoučký kůň.qel_" | tr -d ' \n') != 6bf9f220fa70ec6c0d0a ]]; then
        echo "the Send To shortcut did not convert Příliš.qel and žluťoučký kůň.qel" >&2
        ls -l "$files" >&2
        exit 1
    fi
    echo "Send To converted Příliš.qel and žluťoučký kůň.qel"
    rm -r "$files"

    # The uninstaller as Windows runs it for a silent removal: the key's QuietUninstallString.
    # It starts a copy of itself from TEMP and ends at once, so the server is waited for; the
    # restart then carries out the deletions left for it.
    local quiet_uninstall
    quiet_uninstall=$(sed -n 's/^QuietUninstallString="\(.*\)" \/S$/\1/p' <<<"$values")
    wine "$quiet_uninstall" /S
    timeout 120 wineserver -w
    wineboot -r >>"$work/wineboot$bits.log" 2>&1
    wineserver -w
    if wine reg query "$uninstall_key" >/dev/null 2>&1; then
        echo "the uninstaller left the key $uninstall_key" >&2
        exit 1
    fi
    drive_c_listing >"$work/after$bits.txt"
    if ! diff "$work/before$bits.txt" "$work/after$bits.txt"; then
        echo "the uninstaller left these files and folders (>), or removed these (<)" >&2
        exit 1
    fi
    echo "uninstalled: no file, folder, shortcut or key of the installer's is left"
    unset WINEPREFIX WINEARCH LOCPATH
    export LC_ALL=C.UTF-8
}

install_and_remove 32 cs
install_and_remove 64 en
