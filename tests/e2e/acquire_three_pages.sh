#!/usr/bin/env bash
# Starts Capture Probe Explorer on its own Xvfb display with our source manager, which it finds
# with WINDIR unset where the build tree puts it, beside the program's folder. Then, from the
# keyboard: selects the virtual scanner, acquires three colour pages, closes the source from its
# dialog, pages back and forth and exits through the menu. Checks the files, the
# source manager's trace, and keeps a screenshot of the window showing page 3.
#
# usage: acquire_three_pages.sh APP ARTEFACT_DIR
set -euo pipefail

app=$(realpath "$1")
artefacts=$(realpath -m "$2")
mkdir -p "$artefacts"

# shellcheck source=desktop.sh
source "$(dirname "$0")/desktop.sh"

cd "$work"
unset WINDIR
export TWAINDSM_LOG=$work/twain.log
export VIRTUAL_SCANNER_SETTINGS=$work/virtual-scanner.ini
"$app" >"$work/app.log" 2>&1 &
app_pid=$!

main=$(window '^Capture Probe Explorer$')

echo "-- File > Select source..., choose the virtual scanner"
# Typing the initial picks the virtual scanner, whichever source the list starts with.
select_source "$main" 'Virtual Scanner' v Return

echo "-- File > Acquire..., three colour pages of 320 x 240"
menu "$main" f a
scanner=$(window '^Virtual Scanner$')
scan_three_colour_pages "$scanner"
wait_for_file scan_000003.bmp
sleep 1

echo "-- Close the source from its dialog"
keys "$scanner" alt+c
gone '^Virtual Scanner$'

echo "-- View > Previous image, View > Next image"
menu "$main" v p
sleep 0.5
import -display "$DISPLAY" -window "$main" "$work/page-2.png"
menu "$main" v n
sleep 0.5
import -display "$DISPLAY" -window "$main" "$artefacts/main-window-page-3.png"
differing=$(compare -metric AE "$work/page-2.png" "$artefacts/main-window-page-3.png" null: 2>&1 || true)
[ "${differing%% *}" != 0 ] || fail "paging back and forth changed nothing on screen"

echo "-- File > Exit"
menu "$main" f x
wait_for_exit

echo "-- The files"
for n in 1 2 3; do
  file=$(printf 'scan_%06d.bmp' "$n")
  [ -f "$file" ] || fail "$file is missing"
  [ "$(head -c 2 "$file")" = "BM" ] || fail "$file does not start with BM"
  size=$(stat -c %s "$file")
  # 14 + 40 header bytes, no colour table, rows of 320 * 3 bytes (a multiple of 4).
  [ "$size" -eq $((54 + 320 * 3 * 240)) ] || fail "$file is $size bytes"
  read -r w h depth < <(identify -format '%w %h %[bit-depth]\n' "BMP:$file" 2>/dev/null | head -n 1)
  channels=$(identify -format '%[channels]' "BMP:$file" 2>/dev/null)
  [ "$w x $h" = "320 x 240" ] || fail "$file is $w x $h"
  [ "$depth" = 8 ] || fail "$file has bit depth $depth per channel"
  grep -qi '^s\?rgb' <<<"$channels" || fail "$file has channels $channels"
  cp "$file" "$artefacts/"
done
[ -e scan_000004.bmp ] && fail "a fourth file appeared"

echo "-- The source manager's trace"
cp twain.log "$artefacts/twain.log"
# One line a call, tab-separated: origin, destination, group, type, message, return code,
# condition code; the names carry their values in brackets.
triplets=$(awk -F'\t' '{ print $3 "/" $4 "/" $5 }' twain.log | sed -E 's/ *\(0x[0-9a-fA-F]+\)//g' |
  grep -v 'MSG_PROCESSEVENT' || true)
expected="DG_CONTROL/DAT_PARENT/MSG_OPENDSM
DG_CONTROL/DAT_IDENTITY/MSG_USERSELECT
DG_CONTROL/DAT_IDENTITY/MSG_OPENDS
DG_CONTROL/DAT_CAPABILITY/MSG_SET
DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS
DG_IMAGE/DAT_IMAGEINFO/MSG_GET
DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET
DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER
DG_IMAGE/DAT_IMAGEINFO/MSG_GET
DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET
DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER
DG_IMAGE/DAT_IMAGEINFO/MSG_GET
DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET
DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER
DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS
DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS
DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM"
if [ "$triplets" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$triplets") >&2 || true
  fail "the calls differ from the expected sequence"
fi
grep -q 'MSG_PROCESSEVENT' twain.log || fail "no message was routed to the source"

echo "PASS: three pages acquired, paged through, saved and traced; screenshot in $artefacts"
