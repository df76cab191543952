#!/usr/bin/env bash
# The runner on the program's own application, in a fresh HOME: a window
# state saved by one process is on disk and answered by the next, commands
# that take the shared state answer, the command list, the start-up settings
# of .env, and a script.
set -euo pipefail
bin=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
unset ZUZORIR_KEY_SALT ZUZORIR_DEVICE_IDENTITY
mkdir -p "$home/plain" "$home/with-env"
cd "$home/plain"
fail() { echo "FAIL: $*"; exit 1; }
state=$XDG_CONFIG_HOME/Diravore/Zuzorir/state/app_state.json

out=$("$bin" save_window_state '{"width":1111,"height":700,"x":12,"y":-4,"isMaximized":false}')
[[ $out == 'ok null' ]] || fail "save: $out"
[ -f "$state" ] || fail "app_state.json missing after the save"
[ ! -e "${state%.json}.tmp" ] || fail "the temporary file was left behind"
grep -q '"width": 1111.0' "$state" || fail "app_state.json: $(cat "$state")"
out=$("$bin" load_window_state '{}')
[[ $out == ok\ \{\"width\":1111.0,\"height\":700.0,\"x\":12.0,\"y\":-4.0,\"is_maximized\":false,* ]] || fail "load: $out"

out=$("$bin" ai_get_chart_data '{"symbol":"EURUSD","timeframe":"H1"}' || true)
[[ $out == *'error "No chart data loader found for EURUSD/H1"' ]] || fail "state command: $out"

list=$("$bin" --list)
grep -qxP 'save_window_state\tbound' <<<"$list" || fail "list: save_window_state"
grep -qxP 'order\tbound' <<<"$list" || fail "list: order"
grep -qxP 'run_backtest\tbound' <<<"$list" || fail "list: run_backtest"
grep -qxP 'ai_run_backtest\tbound' <<<"$list" || fail "list: ai_run_backtest"
grep -qxP 'community_init\tbound' <<<"$list" || fail "list: community_init"

# A back-test needs its symbol's chart loader first.
cfg='{"start_time":1704067200000,"end_time":1704070800000,"symbol":"EURUSD","timeframe":"M1","tick_data":false,"spread_model":{"Fixed":0.0001},"commission_model":"None","slippage_model":"None","initial_balance":10000,"leverage":100,"max_positions":5,"position_sizing":{"Fixed":1},"max_drawdown":0,"daily_loss_limit":0,"risk_per_trade":0,"parallel_threads":1,"memory_limit_gb":1,"cache_size_mb":64,"real_time_updates":false,"indicators":[]}'
out=$("$bin" run_backtest "{\"config\":$cfg,\"strategy_code\":\"\"}" 2>/dev/null || true)
[[ $out == 'error {"DataNotAvailable":"LazyLoader instance '"'"'rust_lazy_loader_EURUSD_1m'"'"' not found."}' ]] || fail "run_backtest: $out"

# Market commands answer headless, with no provider connected.
out=$("$bin" add_to_watchlist '{"symbol":"EURUSD"}' || true)
[[ $out == *'error "No active market connection found. Please connect to a provider first."' ]] || fail "market command: $out"
[ "$(grep -cvP '^[a-z_]+\t(bound|not available)$' <<<"$list")" -eq 0 ] || fail "list lines"

out=$("$bin" 'a"b' '{}' || true)
[[ $out == 'error "Command a\"b not found"' ]] || fail "not found: $out"

# The key comes from .env as in the program: text encrypted beside a .env
# salt opens only there.
cd "$home/with-env"
echo 'ZUZORIR_KEY_SALT=a-salt-that-only-this-folder-has' > .env
enc=$("$bin" encrypt_data '{"value":"hello"}')
cipher=${enc#ok }
[[ $("$bin" decrypt_data "{\"encrypted\":$cipher}") == 'ok "hello"' ]] || fail "decrypt beside .env"
cd "$home/plain"
[[ $("$bin" decrypt_data "{\"encrypted\":$cipher}" || true) == error* ]] || fail "the .env salt was not used"

printf '%s\n' '{"invoke":"get_panel_sizes"}' '{"wait":"no_event","timeout_ms":10}' > script.txt
set +e
out=$("$bin" --script script.txt)
code=$?
set -e
[ $code -eq 1 ] || fail "script exit $code"
[[ $out == $'{"command":"get_panel_sizes","ok":true,"value":[200.0,300.0,150.0]}\n{"wait":"no_event","ok":false,"error":"no no_event event within 10 ms"}' ]] ||
  fail "script: $out"
echo "zz-invoke headless test passed"
