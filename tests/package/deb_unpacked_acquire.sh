#!/usr/bin/env bash
# The .deb as a new user without root would try it: unpacked with dpkg-deb -x into a scratch
# directory, never installed, and its program started from there on an Xvfb display with
# WINDIR unset and an empty home directory. It must find the package's own source manager and
# data sources beside itself (every module it loads comes from the unpacked tree); Select
# source and Return must take the virtual scanner, which the manager preselects on a first run;
# Acquire must bring up the scanner and save one page into a valid scan_000001.bmp, and the
# program exit with status 0. The Replay Source, chosen in a second run, must be preselected in
# a third. Also reads the package's declared dependencies.
#
# usage: deb_unpacked_acquire.sh PACKAGE.deb ARTEFACT_DIR
set -euo pipefail

deb=$(realpath "$1")
artefacts=$(realpath -m "$2")
mkdir -p "$artefacts"
failure_shot=deb-failure.png

# shellcheck source=../e2e/desktop.sh
source "$(dirname "$0")/../e2e/desktop.sh"

echo "-- Declared dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
for needed in libqt6widgets6 libsane1 libstdc++6; do
  grep -qxF "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
done

echo "-- Unpacked into a scratch directory, not installed"
root=$work/unpacked
dpkg-deb -x "$deb" "$root"
program=$root/usr/bin/capture-probe-explorer
[ -L "$program" ] && [ -x "$program" ] || fail "no program on the package's PATH: $program"

mkdir "$work/scans" "$work/home"
cd "$work/scans"
unset WINDIR XDG_CONFIG_HOME VIRTUAL_SCANNER_SETTINGS REPLAY_SOURCE_SETTINGS SANE_BRIDGE_SETTINGS
export HOME=$work/home
export TWAINDSM_LOG=$work/twain.log
kept=$HOME/.config/Capture\ Probe/source-manager.ini

start_program() {
  "$program" >"$work/app.log" 2>&1 &
  app_pid=$!
  main=$(window '^Capture Probe Explorer$')
}
start_program

# Every module of ours in the process: the stand-ins, TWAIN_32.DLL and the sources, each from
# the unpacked tree and none from a build tree.
check_modules() {
  local ours foreign
  ours=$(awk '{ print $6 }' "/proc/$app_pid/maps" | grep -E 'libcpe_|TWAIN_32\.DLL|\.ds$' | sort -u || true)
  grep -q "$1" <<<"$ours" || fail "$1 is not loaded; loaded: $ours"
  foreign=$(grep -v "^$root/" <<<"$ours" || true)
  [ -z "$foreign" ] || fail "modules from outside the unpacked package: $foreign"
}

check_modules "$root/usr/lib/capture-probe-explorer/windows/TWAIN_32.DLL"

echo "-- File > Select source..., Return: the virtual scanner, preselected on a first run"
select_source "$main" 'Virtual Scanner' Return

echo "-- File > Acquire..., one page as the scanner comes"
menu "$main" f a
scanner=$(window '^Virtual Scanner$')
check_modules "$root/usr/lib/capture-probe-explorer/windows/twain_32/virtual_scanner.ds"
keys "$scanner" alt+s
wait_for_file scan_000001.bmp
sleep 1
keys "$scanner" alt+c
gone '^Virtual Scanner$'
sleep 0.5
import -display "$DISPLAY" -window "$main" "$artefacts/deb-main-window.png"

echo "-- File > Exit"
menu "$main" f x
wait_for_exit

echo "-- The page"
read -r w h depth < <(identify -format '%w %h %z\n' "BMP:scan_000001.bmp" 2>/dev/null | head -n 1) ||
  fail "ImageMagick cannot read scan_000001.bmp"
bit_count=$(od -An -tu2 -j28 -N2 scan_000001.bmp | tr -d ' ')
[ "$bit_count" = 24 ] && [ "$w" -gt 0 ] && [ "$h" -gt 0 ] ||
  fail "scan_000001.bmp is $w x $h with biBitCount $bit_count"
[ -e scan_000002.bmp ] && fail "a second file appeared"
grep -q 'MSG_CLOSEDSM' "$TWAINDSM_LOG" || fail "the package's source manager logged no MSG_CLOSEDSM"
grep -qx 'DefaultSource=virtual_scanner.ds' "$kept" || fail "the manager kept no default source in $kept"

echo "-- A second run: the Replay Source chosen"
start_program
select_source "$main" 'Replay Source' r Return
menu "$main" f x
wait_for_exit

echo "-- A third run: Select source..., Return takes the Replay Source again"
start_program
select_source "$main" 'Replay Source' Return
menu "$main" f x
wait_for_exit

echo "PASS: the unpacked package acquired a $w x $h page from a first run's preselected source with WINDIR unset, and remembered the next choice; screenshot in $artefacts"
