#!/usr/bin/env bash
# The engine commands end to end through the headless runner, in a fresh
# HOME: two sample sources compiled, their metadata, the listing, a strategy
# registered, run and removed, with the events each step emits; then one-minute
# candles from a loopback kline server through a chart loader, an indicator
# registered, run alone and in a batch, and a history merge that runs the
# symbol's update (its indicator batch) before the indicator is removed.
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

# The kline server: 1m candles for any window asked, in the exchange's arrays.
/usr/bin/python3 - > port.txt <<'PY' &
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        q = {k: int(v[0]) for k, v in urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).items() if k != "symbol" and k != "interval"}
        start, end, limit = q.get("startTime", 0), q.get("endTime", 0), q.get("limit", 500)
        rows, t = [], (start + 59999) // 60000 * 60000
        while t <= end and len(rows) < limit:
            i = t // 60000
            c = 1.1 + (i % 17) * 0.001
            rows.append(f'[{t},"{c:.4f}","{c + 0.002:.4f}","{c - 0.002:.4f}","{c + 0.001:.4f}","10"]')
            t += 60000
        body = ("[" + ",".join(rows) + "]").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.timeout = 1
import time
deadline = time.time() + 600
while time.time() < deadline:
    srv.handle_request()
PY
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$home"' EXIT
for _ in $(seq 50); do [ -s port.txt ] && break; sleep 0.1; done
port=$(cat port.txt)

/usr/bin/python3 - "$samples" "$port" > script.jsonl <<'PY'
import json, sys
d = sys.argv[1]
base = f"http://127.0.0.1:{sys.argv[2]}"
t0 = 1_700_000_040_000
to = t0 + 299 * 60_000
config = {"symbol": "EURUSD", "interval": "1m", "initial_load_count": 300, "page_size": 300, "trigger_threshold": 5,
          "max_cache_size": 5000, "enable_storage": False, "api_base_url": base}
loader = lambda kind, a, b, n: {"invoke": "rust_chart_data_lazy_loader_execute_request", "args": {
    "instanceId": "EURUSD_1m", "fromMs": a, "toMs": b, "count": n, "dataType": kind}}
ind = {"tbcPath": "native::RSI", "instanceId": "native__RSI", "parameters": {"period": 14}}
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
    {"invoke": "rust_chart_data_lazy_loader_create", "args": {"instanceId": "EURUSD_1m", "config": config}},
    {"wait": "rust_setup_network_listeners", "timeout_ms": 10000},
    loader("initial", t0, to, 300),
    {"wait": "chart_data_updated", "timeout_ms": 10000},
    {"invoke": "dsl_register_indicator", "args": {"symbol": "EURUSD", "timeframe": "M5", "request": ind}},
    {"invoke": "execute_indicator_with_params", "args": {"tbcPath": "native::RSI", "instanceId": "native__RSI",
        "userParameters": {"period": 14}, "symbol": "EURUSD", "timeframe": "M5"}},
    {"invoke": "batch_execute_indicators", "args": {"symbol": "EURUSD", "timeframe": "M5", "requests": [
        {"tbcPath": "MyOsc", "instanceId": "ws__MyOsc", "parameters": {"period": 3}},
        {"tbcPath": "native::RSI", "instanceId": "native__RSI", "parameters": {"period": 14}},
        {"tbcPath": "Missing", "instanceId": "ws__Missing", "parameters": {}}]}},
    # Older minutes merged into the store: the symbol updates at once.
    loader("historical", t0 - 100 * 60_000, t0, 100),
    {"wait": "indicator-batch", "timeout_ms": 10000},
    # An earlier, throttled update may have emitted a batch of its own first.
    {"sleep_ms": 1500},
    {"invoke": "dsl_unregister_indicator", "args": {"symbol": "EURUSD", "timeframe": "M5", "instanceId": "native__RSI"}},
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
def reply(name):
    r = by(name)
    if len(r) != 1 or not r[0]["ok"]: fail(f"{name}: {r}")
    return r[0]["value"]
if reply("dsl_register_indicator") is not None or reply("dsl_unregister_indicator") is not None: fail("indicator registration")
t0 = 1_700_000_040_000
bars = lambda first, n: len({(first + k * 60_000) // 300_000 for k in range(n)})
single = reply("execute_indicator_with_params")
if len(single["series"][0]) != bars(t0, 300) or single["series"][0][:14] != [None] * 14 or single["series"][0][14] is None:
    fail(f"single run {str(single)[:300]}")
# Failures stay in their own slot: a compiled module has no symbol metadata
# headless, and a missing file fails alone.
batch = reply("batch_execute_indicators")
if len(batch) != 3 or "symbol metadata" not in batch[0].get("Err", "") or "Err" not in batch[2]: fail(f"batch {str(batch)[:300]}")
if batch[1]["Ok"]["series"] != single["series"]: fail("batch RSI differs from the single run")
# The merge of older minutes ran the symbol's update: its indicator batch.
batches = [e["payload"] for e in events if e["event"] == "indicator-batch"]
if not batches or any((b["symbol"], b["timeframe"], [i["instanceId"] for i in b["indicators"]]) != ("EURUSD", "M5", ["native__RSI"]) for b in batches):
    fail(f"indicator batches {str(batches)[:300]}")
def sorted_keys(v):
    if isinstance(v, dict): return list(v) == sorted(v) and all(sorted_keys(x) for x in v.values())
    if isinstance(v, list): return all(sorted_keys(x) for x in v)
    return True
if not all(sorted_keys(b) for b in batches): fail("indicator-batch keys not sorted")
# The merge's batch covers every bar; an update before it may cover fewer.
full = [b["indicators"][0] for b in batches if len(b["indicators"][0]["timestamps"]) == bars(t0 - 100 * 60_000, 400)]
if not full or any(len(f["series"][0]) != len(f["timestamps"]) for f in full):
    fail(f"no batch covers every bar: {[len(b['indicators'][0]['timestamps']) for b in batches]}")
if not all(l["ok"] for l in lines if "wait" in l): fail("a wait timed out")
PY
echo "engine script test passed"
