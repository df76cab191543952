#!/usr/bin/env bash
# Quit is orderly: the program under a private X server and D-Bus session,
# its window moved, SIGTERM within a second of the move -> app_state.json
# holds the new position and the process exits 0. The same for SIGINT.
# Run as: quit_test.sh <zuzorir binary>
set -uo pipefail
bin=$1
. "$(dirname "$0")/../support/xvfb.sh"
. "$(dirname "$0")/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
state=$XDG_CONFIG_HOME/Diravore/Zuzorir/state/app_state.json
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$home/out.log"; exit 1; }

for sig in TERM INT; do
  x=$(( RANDOM % 300 + 50 )); y=$(( RANDOM % 200 + 50 ))
  "$bin" >"$home/out.log" 2>&1 &
  pid=$!
  win=
  for _ in $(seq 1 600); do
    win=$(xdotool search --onlyvisible --name '^Zuzorir$' 2>/dev/null | head -1)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || fail "no window"
  xdotool windowmove --sync "$win" "$x" "$y" || fail "windowmove"
  kill -s "$sig" "$pid"
  wait "$pid"
  code=$?
  pid=
  [ "$code" -eq 0 ] || fail "SIG$sig: exit status $code"
  grep -q "\"x\": $x.0" "$state" && grep -q "\"y\": $y.0" "$state" ||
    { cat "$state"; fail "SIG$sig: app_state.json does not hold the position $x,$y"; }
done
echo "quit test passed"
