#!/usr/bin/env bash
# The engine commands end to end through the headless runner, in a fresh
# HOME: two sample sources compiled, their metadata, the listing, a strategy
# registered, run and removed, with the events each step emits.
set -euo pipefail
bin=$1
samples=$(cd "$2" && pwd)
if [ ! -x /usr/bin/rustc ] || [ ! -d /usr/lib/rustlib/wasm32-unknown-unknown ]; then
  echo "SKIP: no /usr/bin/rustc with the wasm32-unknown-unknown library"
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
cd "$home"

/usr/bin/python3 - "$samples" > script.jsonl <<'PY'
import json, sys
d = sys.argv[1]
src = lambda n: open(f"{d}/{n}").read()
req = {"tbcPath": "strategies/Trend.tbc", "instanceId": "ws__Trend", "parameters": {"period": 10}}
steps = [
    {"invoke": "dsl_compile_and_save_rust_code", "args": {"source": src("Trend.zv"), "filePath": "strategies/Trend.zv"}},
    {"wait": "zuve-compilation-finished", "timeout_ms": 120000},
    {"invoke": "dsl_compile_and_save_rust_code", "args": {"source": src("MyOsc.zv"), "filePath": "MyOsc.zv"}},
    {"wait": "zuve-compilation-finished", "timeout_ms": 120000},
    {"invoke": "extract_strategy_metadata", "args": {"tbcPath": "strategies/Trend"}},
    {"invoke": "extract_indicator_metadata", "args": {"tbcPath": "MyOsc"}},
    {"invoke": "extract_indicator_metadata", "args": {"tbcPath": "builtin::RSI"}},
    {"invoke": "extract_indicator_metadata", "args": {"tbcPath": "strategies/Trend"}},
    {"invoke": "dsl_list_available_indicators"},
    {"invoke": "dsl_register_strategy", "args": {"symbol": "EURUSD", "timeframe": "M5", "request": req}},
    {"wait": "strategy-log", "timeout_ms": 5000},
    {"invoke": "execute_strategy_with_params", "args": {"tbcPath": "strategies/Trend", "instanceId": "ws__Trend",
        "userParameters": {"period": 12}, "symbol": "EURUSD", "timeframe": "M5"}},
    {"invoke": "dsl_unregister_strategy", "args": {"symbol": "EURUSD", "timeframe": "M5", "instanceId": "ws__Trend"}},
    {"wait": "strategy_purged", "timeout_ms": 5000},
]
for s in steps:
    print(json.dumps(s))
PY

"$bin" --script script.jsonl > out.txt 2> err.txt || { echo "FAIL: runner exit $?"; cat out.txt err.txt; exit 1; }
# The runner's lines, the compiler's own log lines left out.
grep '^{' out.txt | cut -c1-300

/usr/bin/python3 - out.txt <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
def fail(msg):
    print("FAIL:", msg); sys.exit(1)
replies = [l for l in lines if "command" in l]
by = lambda name: [r for r in replies if r["command"] == name]
events = [l for l in lines if "event" in l]
progress = [e["payload"]["progress"] for e in events if e["event"] == "dsl-compilation-progress"]
if progress[:1] != [5] or progress.count(100) != 2: fail(f"progress {progress}")
finished = [e["payload"]["path"] for e in events if e["event"] == "zuve-compilation-finished"]
if not (finished[0].endswith("/Documents/Zuzorir/trading/strategies/Trend.tbc") and finished[1].endswith("/trading/MyOsc.tbc")):
    fail(f"finished {finished}")
if not all(r["ok"] and r["value"]["success"] for r in by("dsl_compile_and_save_rust_code")): fail("compile")
s = by("extract_strategy_metadata")[0]
if not s["ok"] or [p["name"] for p in s["value"]["parameters"]] != ["period", "lots"]: fail(f"strategy metadata {s}")
ind = by("extract_indicator_metadata")
if not ind[0]["ok"] or ind[0]["value"]["parameters"][0]["name"] != "period": fail(f"indicator metadata {ind[0]}")
if not ind[1]["ok"] or ind[1]["value"]["name"] != "Relative Strength Index": fail(f"builtin metadata {ind[1]}")
if ind[2]["error"] != "Failed to extract metadata: Cannot extract indicator metadata from a strategy module": fail(ind[2])
listing = by("dsl_list_available_indicators")[0]["value"]
builtin = [e for e in listing if e["isBuiltin"]]
files = [e for e in listing if not e["isBuiltin"]]
if [e["name"] for e in builtin] != sorted(e["name"] for e in builtin) or not builtin: fail("built-ins not by name")
if files != [{"isBuiltin": False, "name": "MyOsc", "path": "MyOsc.tbc"}]: fail(f"workspace entries {files}")
if by("dsl_register_strategy")[0]["value"] is not None: fail("register")
logs = [e["payload"]["msg"] for e in events if e["event"] == "strategy-log"]
if logs != ["Strategy 'Trend' Executed Successfully on EURUSD M5", "Strategy 'Trend' Removed."]: fail(f"logs {logs}")
# Headless there is no candle feed: the run answers the executor's text.
if by("execute_strategy_with_params")[0].get("error") != "No M1 data cached for 'EURUSD'. LazyLoader not initialized yet.":
    fail(by("execute_strategy_with_params"))
if [e["payload"] for e in events if e["event"] == "strategy_purged"] != ["ws__Trend"]: fail("purged")
if not all(l["ok"] for l in lines if "wait" in l): fail("a wait timed out")
PY
echo "engine script test passed"
