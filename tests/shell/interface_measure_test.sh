#!/usr/bin/env bash
# The interface's measurements under load in the real window: a chart of
# 100,000 one-minute candles scrolled back through the chart loader and
# panned, and the market watch with 1,000 symbols quoted every 16 ms. The
# page measures frame times itself; they are written to
# <output folder>/measurements-load.json. Only that the steps happened is
# checked: every candle loaded, quotes of all 1,000 symbols on the page.
# Run as: interface_measure_test.sh <zuzorir binary> <ui-broker binary> <output folder>
set -uo pipefail
bin=$1 broker_bin=$2 out=$3
. "$(dirname "$0")/../support/xvfb.sh"
. "$(dirname "$0")/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

home=$(mktemp -d)
mkdir -p "$out"
rm -f "$out"/measure-*.png "$out/measurements-load.json"
pid= bpid=
trap 'kill $pid $bpid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
log=$home/Documents/Zuzorir/trading/e2e.log
fail() { echo "FAIL: $*"; [ -f "$log" ] && { echo "--- page log"; cat "$log"; }; echo "--- program output"; tail -40 "$home/out.log"; exit 1; }

zz_start_ui_broker "$broker_bin" --measure
wait_for '^[0-9][0-9]*$' "$home/broker.txt" 10 || fail "the broker did not say its oldest candle"
oldest=$(sed -n 3p "$home/broker.txt")

ZUZORIR_START_PATH="/index.html#e2e-measure=$addr,$history" "$bin" >"$home/out.log" 2>&1 &
pid=$!
# Each step may take up to 90 s; a sanitizer build runs the back end a few times slower.
tries=900
[[ -n ${ASAN_OPTIONS:-} ]] && tries=2700
zz_page_steps "$tries" measure- loaded venue-badge connected chart-history chart-pan bare-chart quotes-1000
wait_for '^done' "$log" 20 || fail "the run did not finish"
grep -q '^page-error' "$log" && fail "script errors in the page"

grep -qx 'step venue-badge /assets/mt5-92eab11f.png 64' "$log" || fail "the venue badge in the connection form"
# Every candle of the history, down to its oldest, and a quote of every symbol.
read -r _ _ candles first < <(grep '^step chart-history' "$log")
(( candles >= 100000 )) || fail "only $candles candles on the chart"
[[ $first == "$oldest" ]] || fail "the chart's oldest candle is $first, the history's $oldest"
read -r _ _ quoted _ rows _ priced < <(grep '^step quotes-1000' "$log")
[[ $quoted == 1000 ]] || fail "quotes of $quoted symbols reached the page"
(( rows > 0 && priced == rows )) || fail "$priced of $rows shown rows have a price"
grep '^measure' "$log" | sed 's/^measure //' >"$out/measurements-load.json"
cat "$out/measurements-load.json"
# The program beside the bare page of the same chart library, same candles, same run.
read -r _ _ _ load bare_load _ pan bare_pan < <(grep '^step bare-chart' "$log")
awk -v n="$candles" -v l="$load" -v b="$bare_load" -v p="$pan" -v bp="$bare_pan" 'BEGIN {
  printf "chart load of %d candles: program %d ms, bare page %d ms, %.2fx\n", n, l, b, l / (b > 0 ? b : 1)
  printf "chart pan worst frame: program %.1f ms, bare page %.1f ms, %.2fx\n", p, bp, p / (bp > 0 ? bp : 1) }'
echo "interface measurement test passed"
