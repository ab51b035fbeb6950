# What the end-to-end scripts share, sourced after they have set `artefacts`: a scratch
# directory `work`, an Xvfb display of their own (-displayfd, so numbers never collide), the
# application's pid in `app_pid` for the clean-up, and the keyboard helpers of x_keyboard.sh.
# `failure_shot` names the screenshot taken on failure.

work=$(mktemp -d)
# What the programs keep between runs (the manager's default source among it) stays in the run.
export XDG_CONFIG_HOME=$work/config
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

source "$(dirname "${BASH_SOURCE[0]}")/x_keyboard.sh"
