#!/usr/bin/env bash
# The interface driven from outside through WebKitGTK's WebDriver: the driver
# starts the real program in automation mode against a local broker and
# candle server, and the journey (webdriver/journey.mjs) clicks, types and
# reads the page as a user does, with a screenshot per step.
# Run as: webdriver_test.sh <zuzorir binary> <ui-broker binary> <output folder>
set -uo pipefail
bin=$1 broker_bin=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/xvfb.sh"
. "$here/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

driver_bin=$(command -v WebKitWebDriver) || { echo "FAIL: WebKitWebDriver is not installed (scripts/install-deps installs webkit2gtk-driver)"; exit 1; }
[ -f "$here/webdriver/node_modules/selenium-webdriver/package.json" ] \
  || { echo "FAIL: the WebDriver client is not installed (npm ci in tests/shell/webdriver)"; exit 1; }

home=$(mktemp -d)
mkdir -p "$out"
rm -f "$out"/*.png
dpid= bpid=
trap 'kill $dpid $bpid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
# The driver starts the program with its own environment: an isolated home.
zz_isolated_home "$home"
fail() { echo "FAIL: $*"; echo "--- driver output"; tail -40 "$home/driver.log"; exit 1; }

zz_start_ui_broker "$broker_bin"

up() { /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' "$1" 2>/dev/null; }
# A free port for the driver; another taker in between fails the start, and
# a new port is tried.
for _ in 1 2 3; do
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$driver_bin" --host=127.0.0.1 --port="$port" >"$home/driver.log" 2>&1 &
  dpid=$!
  for _ in $(seq 1 100); do
    up "http://127.0.0.1:$port/status" && break
    kill -0 $dpid 2>/dev/null || break
    sleep 0.1
  done
  up "http://127.0.0.1:$port/status" && break
  kill $dpid 2>/dev/null; wait $dpid 2>/dev/null; dpid=
done
[ -n "$dpid" ] || fail "the WebDriver did not start"

ZZ_DRIVER="http://127.0.0.1:$port" ZZ_PROGRAM="$bin" ZZ_BROKER="$addr" ZZ_HISTORY="$history" \
ZZ_SAMPLE="$here/../dsl/rustengine/executor/service/samples/Trend.zv" ZZ_OUT="$out" \
  node "$here/webdriver/journey.mjs" || fail "the journey did not complete"
for step in loaded connected prices chart chart-live position order-answer written compiled strategy-log backtest; do
  [ -s "$out/$step.png" ] || fail "no screenshot of $step"
done
echo "webdriver test passed"
