#!/usr/bin/env bash
# The Windows setup program under Wine, in a fresh Wine prefix on an Xvfb display of its own:
# - /S installs exactly the files the README names (the program and the uninstaller under
#   Program Files, the data sources in the Windows directory's "Capture Probe" folder, the
#   Start-menu shortcut, the shortcut's folder for scans) and the uninstall entry, and nothing
#   else; the installed files are the build's;
# - the program, started from its Start-menu shortcut, acquires a page from the installed
#   virtual scanner and saves it in the shortcut's folder, then exits with status 0;
# - the uninstaller, /S, removes everything that was installed; the folder with the page stays.
#
# Wine's own source manager loads data sources by two file names only, sane.ds and gphoto2.ds
# in twain_64 (twain_32 for 32-bit), never from a vendor's folder, so it cannot see the installed
# "Capture Probe\virtual_scanner.ds". The test therefore copies that installed file to sane.ds
# beside it (WINEDLLOVERRIDES sane.ds=n loads ours instead of Wine's own SANE bridge) and Wine's
# manager to where a TWAIN application loads it, as tests/e2e/wine_acquire.sh does. The program
# itself runs where the setup program put it.
#
# usage: installer_under_wine.sh SETUP.exe BITS VERSION ARTEFACT_DIR SHIPPED...
#   SHIPPED  every file the setup program holds, as built: programs (*.exe) and data sources
#            (*.ds), CaptureProbeExplorer.exe and virtual_scanner.ds among them
set -euo pipefail

if [ "$2" = 32 ] && [ ! -e /proc/sys/fs/binfmt_misc/cpe-i386 ]; then
  exec "$(dirname "$0")/../support/i386_namespace.sh" "$0" "$@"
fi

setup=$(realpath "$1")
bits=$2
version=$3
artefacts=$(realpath -m "$4")
shift 4
shipped=("$@")
mkdir -p "$artefacts"
failure_shot=installer-failure.png

# shellcheck source=../e2e/desktop.sh
source "$(dirname "$0")/../e2e/desktop.sh"

case "$bits" in
  64)
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
    export WINEARCH=win64
    twain=twain_64
    shortcut="Capture Probe Explorer (64-bit)"
    ;;
  32)
    # Wine's 32-bit half, which QEMU's user mode runs in a namespace of its own.
    wine=/usr/lib/wine/wine
    export WINEARCH=win32
    twain=twain_32
    shortcut="Capture Probe Explorer"
    ;;
  *) fail "no Wine for $bits-bit programs" ;;
esac
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No menu entries on the machine for the prefix's shortcuts; no offer to fetch Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null || true; cleanup' EXIT
drive_c=$WINEPREFIX/drive_c
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\CaptureProbeExplorer'

# Every Wine command's output goes to a log, so that no Wine process it starts holds the test's.
run_wine() {
  "$wine" "$@" </dev/null >>"$work/wine.log" 2>&1
}

snapshot() {
  (cd "$drive_c" && find . -mindepth 1 | sed 's|^\./||' | sort)
}

echo "-- A fresh Wine prefix"
run_wine wineboot --init || fail "wineboot failed"
# Without a window manager, Wine would wait for one at every window it shows.
run_wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
"$wineserver" -w

echo "-- $(basename "$setup") /S"
before=$(snapshot)
run_wine "$setup" /S || fail "the setup program ended with status $?"
"$wineserver" -w
installed=$(comm -13 <(echo "$before") <(snapshot))
programs="Program Files/Capture Probe Explorer"
sources="windows/$twain/Capture Probe"
# Where each built file belongs, by its kind.
installed_path() {
  case "$1" in
    *.exe) echo "$programs/$(basename "$1")" ;;
    *.ds) echo "$sources/$(basename "$1")" ;;
    *) fail "the setup program is said to hold $1, which is neither a program nor a data source" ;;
  esac
}
expected=$(
  printf '%s\n' "$programs" "$programs/Uninstall.exe" "$sources" \
    "ProgramData/Microsoft/Windows/Start Menu/Programs/$shortcut.lnk" "users/Public/Documents/$shortcut"
  for file in "${shipped[@]}"; do installed_path "$file"; done
)
expected=$(sort <<<"$expected")
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  fail "the setup program installed other files (>) than the README names (<)"
fi
for file in "${shipped[@]}"; do
  cmp -s "$file" "$drive_c/$(installed_path "$file")" || fail "the installed $(basename "$file") is not the build's"
done
entry=$("$wine" reg query "$uninstall_key" </dev/null 2>/dev/null | tr -d '\r') || fail "no uninstall entry"
grep -qE "DisplayVersion +REG_SZ +$version\$" <<<"$entry" || fail "the uninstall entry says: $entry"
grep -qF 'Uninstall.exe" /S' <<<"$entry" || fail "the uninstall entry has no quiet uninstall: $entry"

echo "-- The installed program, from its Start-menu shortcut, acquires one page"
windows=$drive_c/windows
# A 32-bit prefix has Wine's manager in the Windows directory already, a 64-bit one only in
# system32.
[ -f "$windows/twain_32.dll" ] || cp "$windows/system32/twain_32.dll" "$windows/TWAIN_32.DLL"
cp "$drive_c/$sources/virtual_scanner.ds" "$windows/$twain/sane.ds"
export WINEDLLOVERRIDES="sane.ds=n;$WINEDLLOVERRIDES"
# Wine's trace of every message box, for their text (Wine's boxes do not copy it on Ctrl+C).
export WINEDEBUG=+msgbox
E2E_BOX_TEXT=wine_box_text
E2E_MENU_PAUSE=0.4
"$wine" start /wait "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\$shortcut.lnk" \
  </dev/null >"$work/app.log" 2>&1 &
app_pid=$!
main=$(window '^Capture Probe Explorer$')
select_source "$main" 'Virtual Scanner' Return
menu "$main" f a
scanner_window=$(window '^Virtual Scanner$')
keys "$scanner_window" alt+s
cd "$drive_c/users/Public/Documents/$shortcut"
wait_for_file scan_000001.bmp
sleep 1
keys "$scanner_window" alt+c
gone '^Virtual Scanner$'
sleep 0.5
import -display "$DISPLAY" -window "$main" "$artefacts/installed-main-window.png"
menu "$main" f x
wait_for_exit
read -r w h < <(identify -format '%w %h\n' "BMP:scan_000001.bmp" 2>/dev/null | head -n 1) ||
  fail "ImageMagick cannot read scan_000001.bmp"
bit_count=$(od -An -tu2 -j28 -N2 scan_000001.bmp | tr -d ' ')
[ "$bit_count" = 24 ] || fail "scan_000001.bmp has biBitCount $bit_count"
cd "$work"
"$wineserver" -w

echo "-- The uninstaller, /S"
export WINEDEBUG=-all
run_wine "C:\\Program Files\\Capture Probe Explorer\\Uninstall.exe" /S || fail "the uninstaller ended with status $?"
"$wineserver" -w
left=$(comm -12 <(echo "$installed") <(snapshot))
[ "$left" = "users/Public/Documents/$shortcut" ] || fail "the uninstaller left: $left"
[ -f "$drive_c/users/Public/Documents/$shortcut/scan_000001.bmp" ] || fail "the uninstaller took the scan"
"$wine" reg query "$uninstall_key" </dev/null >/dev/null 2>&1 && fail "the uninstall entry is still there"

echo "PASS: installed, acquired a $w x $h page from the installed scanner, uninstalled; screenshot in $artefacts"
