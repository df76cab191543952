#!/usr/bin/env bash
# The program under a private X server and D-Bus session: the window, the
# packed page, the bridge, single instance with deep links, and geometry that
# survives a restart. Run as: window_test.sh <zuzorir binary>
set -uo pipefail
bin=$1
. "$(dirname "$0")/../support/xvfb.sh"
. "$(dirname "$0")/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

home=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
log=$home/Documents/Zuzorir/trading/selftest.log
state=$XDG_CONFIG_HOME/Diravore/Zuzorir/state/app_state.json
fail() { echo "FAIL: $*"; [ -f "$log" ] && { echo "--- page log"; cat "$log"; }; echo "--- program output"; cat "$home/out.log"; exit 1; }

# An unknown route of the interface is answered with the page itself.
ZUZORIR_START_PATH='/charts/EURUSD#selftest' "$bin" >"$home/out.log" 2>&1 &
pid=$!
wait_for '^ready' "$log" 60 || fail "the page did not run its self-test"
grep -qx 'panel_sizes \[200,300,150\]' "$log" || fail "get_panel_sizes through the bridge"
grep -qx 'refused Command plugin:window|set_size not allowed by ACL' "$log" || fail "refused facility command"
grep -qx 'outer_size {"height":800,"width":1280}' "$log" || fail "configured window size"
grep -q 'Trading platform initialized: true' "$home/out.log" || fail "setup hook"
grep -qx 'interface market-watch' "$log" || fail "the interface replaced the loading screen"
grep -qx 'editor_language python highlighted' "$log" || fail "the code editor's python module did not load"
# Malformed and deeply nested messages of the page get error replies.
for probe in 'open_url_text 0"invalid args for command `open_url`' \
             'open_url_number 0"invalid args `url` for command `open_url`: invalid type: integer `5`' \
             'notify_number 0"invalid args `title` for command `notify`' \
             'deep_facility 0"Malformed bridge message: recursion limit exceeded' \
             'deep_command 0"Malformed bridge message: recursion limit exceeded' \
             'not_json 0"Malformed bridge message' \
             'object_function 0"Malformed bridge message: a message is a JSON text, not object"' \
             'object_plain 0"Malformed bridge message: a message is a JSON text, not object"' \
             'long_raw 0"Malformed bridge message: more than the limit of 33554432 bytes"' \
             'huge_invoke refused Malformed bridge message: more than the limit of 33554432 bytes'; do
  grep -qF "probe $probe" "$log" || fail "bridge probe: $probe"
done
# The 300 MB message never reached the program, whose peak stays far below it.
peak=$(awk '/^VmHWM:/ {print $2}' /proc/$pid/status)
echo "program peak memory: ${peak} kB"
(( peak < 600 * 1024 )) || fail "the program's memory peaked at ${peak} kB"
wait_for '^deep_link zuzorir://from-event$' "$log" 10 || fail "the shell's deep-link event"
grep -q 'x-scheme-handler/zuzorir=zuzorir.desktop' "$XDG_CONFIG_HOME/mimeapps.list" || fail "scheme registration"

# A dark window: the window's area is mostly the background colour (the
# page's forms and panels may lie anywhere on it).
sleep 1
import -window root "$home/shot.png" 2>/dev/null || fail "screenshot"
share=$(convert "$home/shot.png" -fill white +opaque '#1E1E1E' -fill black -opaque '#1E1E1E' -negate -format '%[fx:mean]' info: 2>/dev/null)
awk -v s="$share" 'BEGIN { exit !(s >= 0.35) }' || fail "only a share of $share of the screen is the background #1E1E1E"

# A second launch hands its deep link over and exits 0 without a window.
"$bin" 'zuzorir://callback?x=1' >"$home/second.log" 2>&1 || fail "second launch exited $?"
wait_for '^deep_link zuzorir://callback?x=1$' "$log" 10 || fail "ctrader_deep_link did not reach the page"
grep -q 'Deep link received in single-instance: zuzorir://callback/…' "$home/out.log" || fail "deep link log line"
grep -q 'x=1' "$home/out.log" && fail "the deep link's query reached the log"

# Moving the window rewrites app_state.json; the next start restores it.
win=$(xdotool search --onlyvisible --name '^Zuzorir$' | head -1)
[ -n "$win" ] || fail "no window named Zuzorir"
xdotool windowmove "$win" 37 41
wait_for "\"x\": 37.0" "$state" 10 || { cat "$state"; fail "app_state.json was not rewritten after a move"; }
grep -q '"y": 41.0' "$state" || fail "saved y"
kill $pid; wait $pid 2>/dev/null
rm -f "$log"
ZUZORIR_START_PATH='/index.html#selftest' "$bin" >"$home/out.log" 2>&1 &
pid=$!
wait_for '^ready' "$log" 60 || fail "restart"
win=$(xdotool search --onlyvisible --name '^Zuzorir$' | head -1)
geo=$(xdotool getwindowgeometry "$win")
echo "$geo" | grep -q 'Position: 37,41' || fail "geometry not restored: $geo"

# A stored geometry no monitor can hold restores on the screen, within its size.
kill $pid; wait $pid 2>/dev/null
rm -f "$log"
/usr/bin/python3 - "$state" <<'PY'
import json, sys
p = sys.argv[1]
s = json.load(open(p))
s["window_state"].update(width=100000.0, height=100000.0, x=-50000.0, y=-50000.0, is_maximized=False)
json.dump(s, open(p, "w"))
PY
ZUZORIR_START_PATH='/index.html#selftest' "$bin" >"$home/out.log" 2>&1 &
pid=$!
wait_for '^ready' "$log" 60 || fail "start with an oversized geometry"
win=$(xdotool search --onlyvisible --name '^Zuzorir$' | head -1)
read -r wx wy ww wh < <(xdotool getwindowgeometry --shell "$win" | awk -F= '/^X=/{x=$2}/^Y=/{y=$2}/^WIDTH=/{w=$2}/^HEIGHT=/{h=$2}END{print x, y, w, h}')
(( wx >= 0 && wy >= 0 && wx + ww <= 1600 && wy + wh <= 1000 )) || fail "window off screen: $wx,$wy ${ww}x$wh"
echo "window test passed"
