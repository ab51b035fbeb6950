#!/usr/bin/env bash
# Memory and file transfer through the real window on its own Xvfb display, from the keyboard,
# against the virtual scanner with its settings written before each acquisition:
# - its 1-, 8- and 24-bit pages by memory transfer and by file transfer, with its dialog shown
#   and hidden (Source menu), give files byte for byte those of a native transfer;
# - a page whose length the scanner tells only at the end (unknownLength) gives the same files;
# - strips that claim more bytes than their buffer (stripTooLong), and a file transfer that
#   writes nothing (fileWritesNothing), end in the loop's one box naming every page and what the
#   source did, with no file that looks whole;
# - every run ends with Exit and status 0.
# Keeps a screenshot of the Source menu and of the box for strips that claim too much.
#
# usage: memory_and_file_transfer.sh APP MANAGER SCANNER_DS ARTEFACT_DIR
set -euo pipefail

app=$(realpath "$1")
manager=$(realpath "$2")
scanner_ds=$(realpath "$3")
artefacts=$(realpath -m "$4")
mkdir -p "$artefacts"

failure_shot=transfer-mechanisms-e2e-failure.png
# shellcheck source=desktop.sh
source "$(dirname "$0")/desktop.sh"

export HOME=$work/home
mkdir -p "$HOME" "$work/windows/twain_32"
export VIRTUAL_SCANNER_SETTINGS=$work/virtual-scanner.ini
ln -s "$manager" "$work/windows/TWAIN_32.DLL"
ln -s "$scanner_ds" "$work/windows/twain_32/virtual_scanner.ds"
export WINDIR=$work/windows

# Two pages of the depth given, 61 x 47 (odd, so that every row is padded), whatever count the
# client asks for, and the faults given.
settings() {
  local bits=$1
  shift
  {
    printf '[scan]\npages=2\npixelType=%d\npageSize=Custom\nwidth=61\nheight=47\nresolution=100\n' "$bits"
    printf 'topDown=false\nfillSizeImage=true\n\n[faults]\nignoreXferCount=true\n'
    printf '%s\n' "$@"
  } >"$VIRTUAL_SCANNER_SETTINGS"
}

# One run of the program in a fresh directory: the Source menu's keys given (e.g. "m" for
# memory transfer, "m d" for memory with the dialog hidden), Acquire, Scan when the dialog is
# shown, then Exit. A box the loop shows is answered and kept in $work/box.txt.
run() {
  local dir=$1 choices=$2 expect_box=${3:-} shot=${4:-} scanner box choice
  rm -f "$work/box.txt"
  mkdir -p "$dir"
  cd "$dir"
  "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  main=$(window '^Capture Probe Explorer$')
  for choice in $choices; do menu "$main" s "$choice"; done
  menu "$main" f a
  if [[ " $choices " != *" d "* ]]; then
    scanner=$(window '^Virtual Scanner$')
    keys "$scanner" alt+s
  fi
  if [ -n "$expect_box" ]; then
    box=$(window '^Error$')
    sleep 0.3
    box_text "$box" >"$work/box.txt"
    [ -n "$shot" ] && import -display "$DISPLAY" -window root "$shot"
    keys "$box" Return
    gone '^Error$'
  else
    wait_for_file scan_000002.bmp
  fi
  if [[ " $choices " != *" d "* ]]; then
    sleep 0.3
    keys "$scanner" alt+c
  fi
  gone '^Virtual Scanner$'
  menu "$main" f x
  wait_for_exit
}

box_message() { sed 's/[[:space:]]*$//' "$work/box.txt" | grep -v -E '^-+$|^(Error|OK)$' | sed '/^$/d'; }

same_files() {
  local reference=$1 other=$2 what=$3
  [ "$(ls "$other")" = "$(ls "$reference")" ] || fail "$what: files $(ls "$other" | tr '\n' ' ')"
  for file in "$reference"/*; do
    cmp -s "$file" "$other/$(basename "$file")" || fail "$what: $(basename "$file") differs from the native one"
  done
}

echo "-- The Source menu, as the program starts"
settings 24
mkdir -p "$work/menu" && cd "$work/menu"
"$app" >"$work/app.log" 2>&1 &
app_pid=$!
main=$(window '^Capture Probe Explorer$')
select_source "$main" 'Virtual Scanner' v Return
keys "$main" alt+s
sleep 0.5
import -display "$DISPLAY" -window root "$artefacts/source-menu.png"
xdotool key Escape
sleep 0.3
menu "$main" f x
wait_for_exit

for bits in 1 8 24; do
  echo "-- $bits-bit pages: native, then memory and file, with the dialog shown and hidden"
  settings "$bits"
  run "$work/native-$bits" ""
  for way in "m" "f" "m d" "f d"; do
    run "$work/$bits-${way// /}" "$way"
    same_files "$work/native-$bits" "$work/$bits-${way// /}" "$bits-bit, Source menu keys '$way'"
  done
  settings "$bits" unknownLength=true
  run "$work/$bits-unknown" "m"
  same_files "$work/native-$bits" "$work/$bits-unknown" "$bits-bit, length told at the end"
done

echo "-- Strips that claim more bytes than their buffer holds"
settings 24 stripTooLong=true
run "$work/strip-too-long" "m" box "$artefacts/memory-transfer-fault-box.png"
[ "$(box_message)" = "scan_000001.bmp and scan_000002.bmp: the source's strip 1 claims 65688 bytes written, more than its buffer of 65504 bytes holds; nothing of the page was saved." ] ||
  fail "the box said: $(cat "$work/box.txt")"
[ -z "$(ls "$work/strip-too-long")" ] || fail "files left: $(ls "$work/strip-too-long" | tr '\n' ' ')"

echo "-- A file transfer that writes nothing"
settings 24 fileWritesNothing=true
run "$work/writes-nothing" "f" box
[ "$(box_message)" = "scan_000001.bmp and scan_000002.bmp: the source said the file transfer was done but wrote no file." ] ||
  fail "the box said: $(cat "$work/box.txt")"
[ -z "$(ls "$work/writes-nothing")" ] || fail "files left: $(ls "$work/writes-nothing" | tr '\n' ' ')"

echo "PASS"
