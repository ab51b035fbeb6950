# What the end-to-end scripts share, sourced after they have set `artefacts`: a scratch
# directory `work`, an Xvfb display of their own (-displayfd, so numbers never collide), the
# application's pid in `app_pid` for the clean-up, and the keyboard and window helpers a person's
# hands stand in for. `failure_shot` names the screenshot taken on failure.

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -display "$DISPLAY" -window root "$artefacts/${failure_shot:-e2e-failure.png}" 2>/dev/null || true
  [ -f "$work/app.log" ] && sed 's/^/app: /' "$work/app.log" >&2
  [ -f "$work/twain.log" ] && sed 's/^/dsm: /' "$work/twain.log" >&2
  exit 1
}

# A display of our own, whichever number is free.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

# Wait for a window whose name matches; print its id.
window() {
  local name=$1 id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | tail -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  fail "no window named '$name'"
}

gone() {
  local name=$1
  for _ in $(seq 100); do
    xdotool search --onlyvisible --name "$name" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "window '$name' is still there"
}

# Keys to a window, as typed by a person who has just clicked into it.
keys() {
  local id=$1
  shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.2
  xdotool key --clearmodifiers --delay 60 "$@"
  sleep 0.3
}

# A menu command by its access keys: the menu, then the item once the menu is open.
menu() {
  local id=$1
  keys "$id" "alt+$2"
  sleep 0.3
  xdotool key --clearmodifiers "$3"
  sleep 0.3
}

type_text() {
  xdotool type --delay 60 "$1"
  sleep 0.2
}

# What a message box says: Qt copies it to the clipboard on Ctrl+C.
box_text() {
  local id=$1
  keys "$id" ctrl+c
  xclip -o -selection clipboard 2>/dev/null || true
}

# Waits for the application to end by itself and checks that it ended well.
wait_for_exit() {
  for _ in $(seq 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "the application did not end"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "the application ended with status $status"
}
