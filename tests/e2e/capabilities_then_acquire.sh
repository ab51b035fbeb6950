#!/usr/bin/env bash
# Starts Capture Probe Explorer on its own Xvfb display with our source manager and, from the
# keyboard alone: Source > Capabilities..., sets the pixel type to grey and the resolution to
# 50 dpi, acquires from the window and scans one page, which must be saved with that depth and
# size. Then opens the window again and closes it without acquiring: File > Acquire... must
# work as before, with the source's own defaults. Keeps a screenshot of the window.
#
# usage: capabilities_then_acquire.sh APP ARTEFACT_DIR
set -euo pipefail

app=$(realpath "$1")
artefacts=$(realpath -m "$2")
mkdir -p "$artefacts"
failure_shot=capabilities-failure.png

# shellcheck source=desktop.sh
source "$(dirname "$0")/desktop.sh"

cd "$work"
unset WINDIR
export TWAINDSM_LOG=$work/twain.log
export VIRTUAL_SCANNER_SETTINGS=$work/virtual-scanner.ini
"$app" >"$work/app.log" 2>&1 &
app_pid=$!

main=$(window '^Capture Probe Explorer$')

# In the capability window: the capability picked by typing its name into the list, the value
# typed into the value box, Return to set it.
set_capability() {
  local caps=$1 name=$2 value=$3
  keys "$caps" alt+c
  sleep 0.5
  type_text "$name"
  keys "$caps" alt+v ctrl+a
  type_text "$value"
  keys "$caps" Return
  sleep 0.5
}

# The BMP's bit count (biBitCount, at offset 28) and its width and height.
bmp_depth() { od -An -tu2 -j28 -N2 "$1" | tr -d ' '; }
bmp_size() { identify -format '%w %h' "BMP:$1" 2>/dev/null; }

echo "-- Source > Capabilities..., pixel type grey, resolution 50 dpi"
menu "$main" s c
caps=$(window '^Capabilities$')
set_capability "$caps" ICAP_PIXELTYPE TWPT_GRAY
set_capability "$caps" ICAP_XRESOLUTION 50
import -display "$DISPLAY" -window "$caps" "$artefacts/capability-window.png"

echo "-- Acquire from the window, scan one page"
keys "$caps" alt+a
gone '^Capabilities$'
scanner=$(window '^Virtual Scanner$')
keys "$scanner" alt+s
wait_for_file scan_000001.bmp
sleep 1
keys "$scanner" alt+c
gone '^Virtual Scanner$'

echo "-- Source > Capabilities... closed without acquiring, then File > Acquire..."
menu "$main" s c
caps=$(window '^Capabilities$')
keys "$caps" alt+o
gone '^Capabilities$'
menu "$main" f a
scanner=$(window '^Virtual Scanner$')
keys "$scanner" alt+s
wait_for_file scan_000002.bmp
sleep 1
keys "$scanner" alt+c
gone '^Virtual Scanner$'

echo "-- File > Exit"
menu "$main" f x
wait_for_exit

echo "-- The files"
# A4 is 210 x 297 mm: 413 x 585 pixels at 50 dpi, 827 x 1169 at the scanner's 100.
[ "$(bmp_depth scan_000001.bmp)" = 8 ] || fail "scan_000001.bmp has $(bmp_depth scan_000001.bmp) bits per pixel, not 8"
[ "$(bmp_size scan_000001.bmp)" = "413 585" ] || fail "scan_000001.bmp is $(bmp_size scan_000001.bmp)"
[ "$(bmp_depth scan_000002.bmp)" = 24 ] || fail "scan_000002.bmp has $(bmp_depth scan_000002.bmp) bits per pixel, not 24"
[ "$(bmp_size scan_000002.bmp)" = "827 1169" ] || fail "scan_000002.bmp is $(bmp_size scan_000002.bmp)"
[ -e scan_000003.bmp ] && fail "a third file appeared"

echo "-- The source manager's trace: the sets reached the source before it was enabled"
cp twain.log "$artefacts/capabilities-twain.log"
calls=$(awk -F'\t' '{ print $5 }' twain.log | sed -E 's/ *\(0x[0-9a-fA-F]+\)//g' | grep -v MSG_PROCESSEVENT | tr '\n' ' ')
grep -q 'MSG_OPENDS .*MSG_SET .*MSG_SET .*MSG_ENABLEDS' <<<"$calls" || fail "calls were: $calls"
echo "PASS"
