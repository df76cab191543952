#!/usr/bin/env bash
# The window measure (tests/journey/measure.mjs): the program beside bare
# pages in the bare WebKitGTK window program, both driven through WebDriver:
# a chart of 100,000 one-minute candles loaded, following quotes and panned,
# against the demo broker with 1,000 generated symbols quoted 1,000 times a
# second over the listed ones (the dozen or so of the market watch, each
# about every 15 ms), then the market watch with the 1,000 symbols streaming
# from a busy demo broker, 62,500 quotes a second in all (each every 16 ms). The figures go to
# <output folder>/measurements.json and to the output as a table; only a
# broken run fails, never a figure.
# Run as: interface_measure_test.sh <zuzorir> <demo-broker> <bare window program> <chart library script> <output folder>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 broker=$2 bare=$3 library=$4 out=$5
[ -f "$library" ] || { echo "FAIL: no chart library at $library (npm ci in ui)"; exit 1; }
symbols=1000 chart_rate=1000 rate=62500
ZZ_BROKER_OPTIONS="--symbols $symbols --quote-rate $chart_rate" exec "$here/../journey/run.sh" "$bin" "$broker" "$out" \
  "$here/../journey/measure.mjs" ZZ_BARE_WINDOW="$bare" ZZ_CHART_LIBRARY="$library" ZZ_SYMBOLS=$symbols \
  ZZ_CHART_QUOTE_RATE=$chart_rate ZZ_BROKER_BIN="$broker" ZZ_QUOTE_RATE=$rate
