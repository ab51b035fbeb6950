# Driving windows on a bare X display from the keyboard, as a person would; sourced by the
# end-to-end scripts. The caller defines fail() and may set E2E_WAIT_TENTHS, how long (in
# tenths of a second) a window may take to come or go.

E2E_WAIT_TENTHS=${E2E_WAIT_TENTHS:-300}

# Wait for a window whose name matches; print its id.
window() {
  local name=$1 id
  for _ in $(seq "$E2E_WAIT_TENTHS"); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | tail -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  fail "no window named '$name'"
}

gone() {
  local name=$1
  for _ in $(seq "$E2E_WAIT_TENTHS"); do
    xdotool search --onlyvisible --name "$name" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "window '$name' is still there"
}

# Keys to a window, as typed by a person who has just clicked into it. There is no window
# manager: focus goes to the window directly.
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
  sleep "${E2E_MENU_PAUSE:-0.3}"
  xdotool key --clearmodifiers "$3"
  sleep "${E2E_MENU_PAUSE:-0.3}"
}

type_text() {
  xdotool type --delay 60 "$1"
  sleep 0.2
}

# What a Qt message box says: it copies its text to the clipboard on Ctrl+C.
box_text() {
  local id=$1
  keys "$id" ctrl+c
  xclip -o -selection clipboard 2>/dev/null || true
}
