#!/usr/bin/env bash
# Records sessions through the real window on its own Xvfb display, then replays each on a
# Windows directory whose only source is the Replay Source, driven by the same keys: three
# colour pages of the virtual scanner, and one page of SANE's test device replayed with no SANE
# device configured. Each is recorded beside other sources that sort before it, so that the
# manager numbers it otherwise than in the replay. Each replay must save the same files, and
# `cpe-session diff` must find the two recordings the same. Then, from an empty home, the Replay
# Source with no recording: Acquire shows its dialog, Choose... (focused) and the virtual
# scanner's recording picked in the file dialog from the keyboard, Play: the same files in that
# session. Keeps screenshots of the Replay Source's dialog, with and without a recording.
#
# usage: record_and_replay.sh APP MANAGER SCANNER_DS BRIDGE_DS REPLAY_DS CPE_SESSION ARTEFACT_DIR
set -euo pipefail

app=$(realpath "$1")
manager=$(realpath "$2")
scanner_ds=$(realpath "$3")
bridge_ds=$(realpath "$4")
replay_ds=$(realpath "$5")
cpe_session=$(realpath "$6")
artefacts=$(realpath -m "$7")
mkdir -p "$artefacts"

failure_shot=replay-e2e-failure.png
# shellcheck source=desktop.sh
source "$(dirname "$0")/desktop.sh"

# Our manager and the sources given (a library, then its name under twain_32, for each) in a
# Windows directory of their own.
windows_with() {
  local dir=$work/$1
  shift
  mkdir -p "$dir/twain_32"
  ln -s "$manager" "$dir/TWAIN_32.DLL"
  while [ $# -gt 0 ]; do
    ln -s "$1" "$dir/twain_32/$2"
    shift 2
  done
  echo "$dir"
}

# Starts the program in a fresh directory of scans, recording to the file given.
start() {
  local scans=$1 recording=$2
  mkdir -p "$scans"
  cd "$scans"
  "$app" --record "$recording" >"$work/app.log" 2>&1 &
  app_pid=$!
  main=$(window '^Capture Probe Explorer$')
}

# Replays the recording: the same source chosen by the same keys, Play, File › Exit once the
# replay has asked to be closed.
replay() {
  local recording=$1 scans=$2 replayed=$3 product=$4 initial=$5 last_file=$6 shot=${7:-}
  export CPE_REPLAY=$recording
  export WINDIR=$replay_windows
  start "$scans" "$replayed"
  select_source "$main" "$product" "$initial" Return
  menu "$main" f a
  if [ -n "$shot" ]; then
    sleep 0.5
    import -display "$DISPLAY" -window "$(window '^Replay Source$')" "$shot"
  fi
  play_replay "$last_file"
  menu "$main" f x
  wait_for_exit
  unset CPE_REPLAY
}

same_files() {
  local recorded=$1 replayed=$2
  local names
  names=$(cd "$recorded" && ls)
  [ -n "$names" ] || fail "nothing was saved in $recorded"
  [ "$names" = "$(cd "$replayed" && ls)" ] || fail "the replay saved other files: $(cd "$replayed" && ls | tr '\n' ' ')"
  for name in $names; do
    cmp -s "$recorded/$name" "$replayed/$name" || fail "$name differs after the replay"
  done
}

same_sessions() {
  local status=0
  "$cpe_session" diff "$1" "$2" >"$work/diff.txt" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/diff.txt" >&2; fail "cpe-session diff exited $status"; }
}

export VIRTUAL_SCANNER_SETTINGS=$work/virtual-scanner.ini
export REPLAY_SOURCE_SETTINGS=$work/replay-source.ini
export SANE_BRIDGE_SETTINGS=$work/sane-bridge.ini
replay_windows=$(windows_with replaying "$replay_ds" replay.ds)

echo "-- The virtual scanner, three colour pages, recorded beside two other sources"
export WINDIR=$(windows_with scanning "$scanner_ds" virtual_scanner.ds "$bridge_ds" sane_bridge.ds "$replay_ds" replay.ds)
start "$work/scanner-recorded" "$work/scanner.cpes"
select_source "$main" 'Virtual Scanner' v Return
menu "$main" f a
scanner=$(window '^Virtual Scanner$')
scan_three_colour_pages "$scanner"
wait_for_file scan_000003.bmp
sleep 1
keys "$scanner" alt+c
gone '^Virtual Scanner$'
menu "$main" f x
wait_for_exit

echo "-- The same session replayed"
replay "$work/scanner.cpes" "$work/scanner-replayed" "$work/scanner-replayed.cpes" 'Virtual Scanner' v \
  scan_000003.bmp "$artefacts/replay-source-dialog.png"
same_files "$work/scanner-recorded" "$work/scanner-replayed"
same_sessions "$work/scanner.cpes" "$work/scanner-replayed.cpes"

echo "-- SANE's test device, one page, recorded"
mkdir -p "$work/sane-config" "$work/no-sane-config"
echo test >"$work/sane-config/dll.conf"
cat >"$SANE_BRIDGE_SETTINGS" <<'INI'
[General]
device=test:0

[device-test_3A0]
mode=Color
resolution=50
test-picture=Color pattern
INI
export SANE_CONFIG_DIR=$work/sane-config
export WINDIR=$(windows_with bridging "$bridge_ds" sane_bridge.ds "$replay_ds" a/replay.ds)
start "$work/sane-recorded" "$work/sane.cpes"
select_source "$main" 'SANE Bridge' s Return
menu "$main" f a
bridge=$(window '^SANE Bridge$')
keys "$bridge" alt+s
wait_for_file scan_000001.bmp
sleep 1
keys "$bridge" alt+c
gone '^SANE Bridge$'
menu "$main" f x
wait_for_exit

echo "-- The same session replayed with no SANE device configured"
export SANE_CONFIG_DIR=$work/no-sane-config
replay "$work/sane.cpes" "$work/sane-replayed" "$work/sane-replayed.cpes" 'SANE Bridge' s scan_000001.bmp
same_files "$work/sane-recorded" "$work/sane-replayed"
same_sessions "$work/sane.cpes" "$work/sane-replayed.cpes"
cp "$work/scanner.cpes" "$work/sane.cpes" "$artefacts/"

echo "-- The Replay Source with no recording, from an empty home: Acquire, Choose..., the recording, Play"
unset REPLAY_SOURCE_SETTINGS
export HOME=$work/empty-home XDG_CONFIG_HOME=$work/empty-home/.config
mkdir -p "$HOME"
export WINDIR=$replay_windows
start "$work/chosen-replayed" "$work/chosen-replayed.cpes"
# The manager preselects the only source there is.
select_source "$main" 'Replay Source' Return
menu "$main" f a
dialog=$(window '^Replay Source$')
sleep 0.5
import -display "$DISPLAY" -window "$dialog" "$artefacts/replay-source-no-recording.png"
# Play waits for a recording: nothing may come of it.
keys "$dialog" alt+p
sleep 1
[ -e scan_000001.bmp ] && fail "Play, with no recording chosen, transferred a page"
# Choose... is focused and the default button: Return opens the file dialog.
keys "$dialog" Return
chooser=$(window '^Choose a Recording$')
sleep 0.5
keys "$chooser" ctrl+a
type_text "$work/scanner.cpes"
keys "$chooser" Return
gone '^Choose a Recording$'
# Play is focused once a recording is chosen.
sleep 0.5
keys "$dialog" Return
wait_for_file scan_000003.bmp
gone '^Replay Source$'
menu "$main" f x
wait_for_exit
same_files "$work/scanner-recorded" "$work/chosen-replayed"
if grep -E '^(after )?call [0-9]+' "$work/app.log" >&2; then
  fail "the client departed from the recording chosen in the dialog"
fi
grep -qF "recording=$work/scanner.cpes" "$XDG_CONFIG_HOME/Capture Probe/replay-source.ini" ||
  fail "the choice was not kept in the user's configuration"

echo "PASS: the virtual scanner's and SANE's sessions replayed to the same files and calls, and the first chosen in" \
  "the dialog of a Replay Source that had no recording; dialogs in $artefacts"
