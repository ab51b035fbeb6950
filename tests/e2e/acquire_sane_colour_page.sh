#!/usr/bin/env bash
# Starts Capture Probe Explorer on its own Xvfb display with our source manager and the SANE
# bridge, SANE's configuration naming only its test backend. From the keyboard: selects the
# SANE bridge, switches the test device to colour in the bridge's dialog, scans one page,
# closes the source and exits. Checks the file against the device's picture, and keeps a
# screenshot of the dialog.
#
# usage: acquire_sane_colour_page.sh APP WINDOWS_DIR ARTEFACT_DIR SANE_CONFIG_DIR
set -euo pipefail

app=$(realpath "$1")
windows_dir=$(realpath "$2")
artefacts=$(realpath -m "$3")
sane_config=$(realpath -m "$4")
mkdir -p "$artefacts" "$sane_config"
echo test >"$sane_config/dll.conf"

failure_shot=sane-e2e-failure.png
# shellcheck source=desktop.sh
source "$(dirname "$0")/desktop.sh"

cd "$work"
export WINDIR=$windows_dir
export TWAINDSM_LOG=$work/twain.log
export SANE_CONFIG_DIR=$sane_config
export SANE_BRIDGE_SETTINGS=$work/sane-bridge.ini
# The device starts in grey with its colour pattern, at a resolution that keeps the page small.
cat >"$SANE_BRIDGE_SETTINGS" <<'INI'
[General]
device=test:0

[device-test_3A0]
mode=Gray
resolution=50
test-picture=Color pattern
INI
"$app" >"$work/app.log" 2>&1 &
app_pid=$!

main=$(window '^Capture Probe Explorer$')

echo "-- File > Select source..., choose the SANE bridge"
select_source "$main" 'SANE Bridge' s Return

echo "-- File > Acquire..., colour, Scan"
menu "$main" f a
bridge=$(window '^SANE Bridge$')
# "Sc&an mode": the last of Gray and Color.
keys "$bridge" alt+a End
sleep 0.5
import -display "$DISPLAY" -window "$bridge" "$artefacts/sane-bridge-dialog.png"
keys "$bridge" alt+s
wait_for_file scan_000001.bmp
sleep 1

echo "-- Close the source from its dialog, File > Exit"
keys "$bridge" alt+c
gone '^SANE Bridge$'
menu "$main" f x
wait_for_exit

echo "-- The file"
file=scan_000001.bmp
[ -e scan_000002.bmp ] && fail "a second file appeared"
read -r w h depth colours < <(identify -format '%w %h %[bit-depth] %k\n' "BMP:$file" 2>/dev/null | head -n 1)
channels=$(identify -format '%[channels]' "BMP:$file" 2>/dev/null)
# The test device's default area, 80 x 100 mm, at 50 dpi.
[ "$w x $h" = "157 x 196" ] || { cp "$file" "$artefacts/sane-e2e-failure.bmp"; fail "$file is $w x $h"; }
[ "$depth" = 8 ] || fail "$file has bit depth $depth per channel"
grep -qi '^s\?rgb' <<<"$channels" || fail "$file has channels $channels"
[ "$colours" -gt 8 ] || fail "$file has only $colours colours: not the colour pattern"
# 14 + 40 header bytes, no colour table, rows of 157 * 3 bytes padded to 472.
[ "$(stat -c %s "$file")" -eq $((54 + 472 * 196)) ] || fail "$file is $(stat -c %s "$file") bytes"
cp "$file" "$artefacts/sane-scan_000001.bmp"
grep -q 'mode=Color' "$SANE_BRIDGE_SETTINGS" || fail "the bridge did not remember the colour mode"

echo "-- The source manager's trace"
cp twain.log "$artefacts/sane-twain.log"
grep -q 'SANE Bridge#[0-9]*	DG_IMAGE(0x0002)	DAT_IMAGENATIVEXFER(0x0104)	MSG_GET(0x0001)	TWRC_XFERDONE' twain.log ||
  fail "no native transfer from the SANE bridge in the trace"

echo "PASS: one colour page from SANE's test device, saved and checked; dialog in $artefacts"
