#!/usr/bin/env bash
# The interface in the real window against a local broker: connect from the
# connection form, watch live prices, load a chart that follows them and
# draws an indicator, buy from the ticket and see the
# position in the terminal, write a strategy in the editor, compile and run it
# and read its log, and back-test it to its statistics. A screenshot is saved after each step, and the
# page's own measurements are written beside them.
# Run as: interface_test.sh <zuzorir binary> <ui-broker binary> <output folder>
set -uo pipefail
bin=$1 broker_bin=$2 out=$3
. "$(dirname "$0")/../support/xvfb.sh"
. "$(dirname "$0")/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

home=$(mktemp -d)
mkdir -p "$out"
# The folder is shared with the load measurement: only this journey's own files go.
steps=(loaded connected prices chart chart-live indicator position order-answer editor-services compiled
       strategy-log backtest)
for step in "${steps[@]}"; do rm -f "$out/$step.png"; done
rm -f "$out/measurements.txt" "$out/measurements.json"
pid= bpid=
trap 'kill $pid $bpid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
log=$home/Documents/Zuzorir/trading/e2e.log
fail() { echo "FAIL: $*"; [ -f "$log" ] && { echo "--- page log"; cat "$log"; }; echo "--- program output"; tail -40 "$home/out.log"; exit 1; }

# The sample the page types into its editor.
mkdir -p "$home/Documents/Zuzorir/trading/samples"
cp "$(dirname "$0")/../dsl/rustengine/executor/service/samples/Trend.zv" "$home/Documents/Zuzorir/trading/samples/"

zz_start_ui_broker "$broker_bin"

ZUZORIR_START_PATH="/index.html#e2e=$addr,$history" "$bin" >"$home/out.log" 2>&1 &
pid=$!
zz_page_steps 1800 "" "${steps[@]}"
wait_for '^done' "$log" 10 || fail "the run did not finish"
grep -q '^page-error' "$log" && fail "script errors in the page"

# Prices shown with the symbol's five digits, and they moved.
read -r _ _ first next < <(grep '^step prices' "$log")
[[ $first =~ ^1\.[0-9]{5}$ && $next =~ ^1\.[0-9]{5}$ && $first != "$next" ]] || fail "prices $first $next"
grep -qx 'step position 7001 EURUSD Buy' "$log" || fail "the bought position in the terminal"
grep -qx 'step strategy-log EURUSD period=14' "$log" || fail "the strategy's parameters and log line"
grep -qx 'step backtest trades' "$log" || fail "the back-test statistics"
grep '^measure' "$log" | sed 's/^measure //' >"$out/measurements.txt"
# The same numbers as one JSON object, beside the load test's.
awk '{ for (i = 1; i < NF; i += 2) printf "%s\"%s\":%s", (n++ ? "," : "{"), $i, $(i + 1) } END { print "}" }' \
  "$out/measurements.txt" >"$out/measurements.json"
cat "$out/measurements.txt"
echo "interface test passed"
