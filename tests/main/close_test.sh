#!/usr/bin/env bash
# Closing the window while its move is being saved: the program under a
# private X server, its window moved and closed at once, several times over.
# Every run exits 0 with app_state.json holding the last position, and a
# sanitizer build reports nothing.
# Run as: close_test.sh <zuzorir binary> <wm_close helper> [rounds]
set -uo pipefail
bin=$1 closer=$2 rounds=${3:-5}
. "$(dirname "$0")/../support/xvfb.sh"
. "$(dirname "$0")/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
state=$XDG_CONFIG_HOME/Diravore/Zuzorir/state/app_state.json
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$home/out.log"; exit 1; }

for round in $(seq 1 "$rounds"); do
  x=$(( RANDOM % 300 + 50 )); y=$(( RANDOM % 200 + 50 ))
  "$bin" >"$home/out.log" 2>&1 &
  pid=$!
  win=
  for _ in $(seq 1 600); do
    win=$(xdotool search --onlyvisible --name '^Zuzorir$' 2>/dev/null | head -1)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || fail "round $round: no window"
  xdotool windowmove --sync "$win" "$x" "$y" || fail "round $round: windowmove"
  "$closer" "$win" || fail "round $round: close request not sent"
  wait "$pid"
  code=$?
  pid=
  [ "$code" -eq 0 ] || fail "round $round: exit status $code"
  grep -q -E "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:" "$home/out.log" &&
    fail "round $round: sanitizer report"
  grep -q "\"x\": $x.0" "$state" && grep -q "\"y\": $y.0" "$state" ||
    { cat "$state"; fail "round $round: app_state.json does not hold the position $x,$y"; }
done
echo "close test passed ($rounds rounds)"
