# Driving windows on a bare X display from the keyboard, as a person would, and the steps the
# end-to-end scripts share; sourced by them. The caller defines fail() and app_pid, and may set
# E2E_WAIT_TENTHS, how long (in tenths of a second) a window, a file or the application's end
# may take, and E2E_BOX_TEXT, the command that reads a message box's text (box_text).

E2E_WAIT_TENTHS=${E2E_WAIT_TENTHS:-300}

# Wait for a window whose name matches; print its id.
window() {
  window_within "$1" || fail "no window named '$1'"
}

# The same, returning 1 instead of failing.
window_within() {
  local name=$1 id
  for _ in $(seq "$E2E_WAIT_TENTHS"); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | tail -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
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

# What the last message box of a Windows program under Wine said, from Wine's trace
# (WINEDEBUG=+msgbox) in $work/app.log, where the callers send the program's output.
wine_box_text() {
  grep ':trace:msgbox:MSGBOX_OnInit' "$work/app.log" | tail -n 1 | sed -E 's/.*MSGBOX_OnInit L"(.*)"$/\1/'
}

# Waits for a file in the current directory to appear with something in it.
wait_for_file() {
  for _ in $(seq "$E2E_WAIT_TENTHS"); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  fail "$1 did not appear"
}

# Waits for the application to end by itself and checks that it ended well.
wait_for_exit() {
  for _ in $(seq "$E2E_WAIT_TENTHS"); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "the application did not end"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "the application ended with status $status"
}

# File > Select source..., the source picked in the manager's dialog by the keys given, and
# the client's success box, which must name that source.
select_source() {
  local main=$1 product=$2 select success text
  shift 2
  menu "$main" f s
  select=$(window '^Select Source$')
  keys "$select" "$@"
  success=$(window '^Success!$')
  text=$("${E2E_BOX_TEXT:-box_text}" "$success")
  grep -q "You selected the '$product' device." <<<"$text" || fail "success box said: $text"
  keys "$success" Return
  gone '^Success!$'
}

# In the virtual scanner's dialog: three colour pages of 320 x 240, then Scan. The client asks
# for one image per acquisition; the scanner is told to send all pages all the same.
scan_three_colour_pages() {
  local scanner=$1
  keys "$scanner" alt+p ctrl+a
  type_text 3
  keys "$scanner" alt+y End Up
  keys "$scanner" alt+z End
  keys "$scanner" alt+w ctrl+a
  type_text 320
  keys "$scanner" alt+h ctrl+a
  type_text 240
  keys "$scanner" alt+g
  keys "$scanner" alt+s
}

# In the capability window: the capability picked by typing its name into the list, the value
# typed over the value box's, Return to set it.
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

# A BMP file's bit count (biBitCount, at offset 28), and its width and height.
bmp_depth() { od -An -tu2 -j28 -N2 "$1" | tr -d ' '; }
bmp_size() { identify -format '%w %h' "BMP:$1" 2>/dev/null; }

# With the Replay Source enabled: Play, until the file given is saved and the recorded close
# request has taken the source away.
play_replay() {
  local last_file=$1 dialog
  dialog=$(window '^Replay Source$')
  sleep 0.5
  keys "$dialog" alt+p
  wait_for_file "$last_file"
  gone '^Replay Source$'
}
