#!/usr/bin/env bash
# Runs one journey script in the real window: a private X server and D-Bus
# session, an isolated home, the local demo broker, WebKitGTK's WebDriver on
# a free port (it starts the program in automation mode with this
# environment, so the program is offered the demo broker), then the script.
# Run as: run.sh <program> <broker> <screenshot folder> <script> [environment...]
# where each extra argument NAME=VALUE is passed on to the script, and
# ZZ_BROKER_OPTIONS, when set, holds the broker's own options.
set -uo pipefail
bin=$1 broker_bin=$2 out=$3 script=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/xvfb.sh"
. "$here/../support/window_env.sh"
zz_in_xvfb "$0" "$@"
shift 4

driver_bin=$(command -v WebKitWebDriver) || { echo "FAIL: WebKitWebDriver is not installed (scripts/install-deps installs webkit2gtk-driver)"; exit 1; }
[ -f "$here/node_modules/selenium-webdriver/package.json" ] \
  || { echo "FAIL: the WebDriver client is not installed (npm ci in tests/journey)"; exit 1; }

home=$(mktemp -d)
mkdir -p "$out"
# Absolute, as the case runs in a folder of its own (below).
bin=$(realpath "$bin") broker_bin=$(realpath "$broker_bin") out=$(realpath "$out") script=$(realpath "$script")
rm -f "$out"/*.png
dpid= bpid= peer_pids=
zz_journey_cleanup() { :; }
trap 'zz_journey_cleanup; kill $dpid $bpid $peer_pids 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
# The program keeps its watchlist and candle caches below the folder it
# starts in when the home has no documents folder: each case starts in its
# own, so no case sees what another one left.
mkdir -p "$home/start" && cd "$home/start"
fail() {
  echo "FAIL: $*"
  echo "--- driver and program output"; tail -60 "$home/driver.log"
  echo "--- broker output"; tail -20 "$home/broker.txt"
  exit 1
}

# shellcheck disable=SC2086 # the options are words
zz_start_ui_broker "$broker_bin" ${ZZ_BROKER_OPTIONS:-}
export ZZ_DEMO_BROKER=$addr ZZ_DEMO_HISTORY_URL=$history

# A case's own setup, <case>.setup.sh beside its script: the local peers it
# needs (their pids in peer_pids, or its own zz_journey_cleanup, are stopped
# at the end) and the settings it exports for the program, which the driver
# starts with this environment.
setup=${script%.mjs}.setup.sh
if [ -f "$setup" ]; then
  . "$setup" || fail "the setup of $(basename "$script" .mjs) failed"
fi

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

env "$@" ZZ_DRIVER="http://127.0.0.1:$port" ZZ_PROGRAM="$bin" ZZ_BROKER="$addr" ZZ_HISTORY="$history" \
  ZZ_BROKER_LOG="$home/broker.txt" ZZ_OUT="$out" ZZ_HOME="$home" \
  node "$script" || fail "the journey did not complete"
ls "$out"/*.png >/dev/null 2>&1 || fail "no screenshot was taken"
# A sanitizer's report from the program (a sanitizer build) fails the case,
# whatever the screen showed.
if grep -qE "ERROR: (Address|Leak)Sanitizer|:[0-9]+:[0-9]+: runtime error: " "$home/driver.log"; then
  echo "FAIL: the program reported a fault"
  grep -E -A40 "ERROR: (Address|Leak)Sanitizer|:[0-9]+:[0-9]+: runtime error: " "$home/driver.log" | head -80
  exit 1
fi
echo "$(basename "$script" .mjs) passed"
