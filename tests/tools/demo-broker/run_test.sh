#!/usr/bin/env bash
# `make run`'s starter: the program gets the demo broker's two addresses, the
# broker listens while the program runs and stops when it quits, also after
# Ctrl+C (SIGINT to the whole foreground group, as a terminal sends it).
set -u
script=$1 broker=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Whether something listens on host:port.
listening() { (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; }

wait_for_file() {
  for _ in $(seq 1 300); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# 1. The program ends by itself: its status is the run's, and the broker stops.
cat > "$work/program" <<'P'
#!/usr/bin/env bash
echo "$ZZ_DEMO_BROKER $ZZ_DEMO_HISTORY_URL $*" > "$OUT"
(exec 3<>"/dev/tcp/${ZZ_DEMO_BROKER%:*}/${ZZ_DEMO_BROKER##*:}") || exit 9
exit 3
P
chmod +x "$work/program"
OUT=$work/seen "$script" "$broker" "$work/program" --flag >"$work/log" 2>&1
status=$?
[ "$status" = 3 ] || fail "the run ended with $status, not the program's 3: $(cat "$work/log")"
read -r address history args < "$work/seen"
[[ "$address" == 127.0.0.1:* ]] || fail "broker address: $address"
[[ "$history" == http://127.0.0.1:* ]] || fail "history URL: $history"
[ "$args" = "--flag" ] || fail "the program's arguments: $args"
listening "$address" && fail "the broker still listens after the program quit"
listening "${history#http://}" && fail "the history server still listens after the program quit"

# 2. Ctrl+C: the program quits in order, then the broker stops. Job control
# gives the run its own process group, with SIGINT not ignored, as a
# terminal's foreground job has it.
set -m
cat > "$work/program" <<'P'
#!/usr/bin/env bash
trap 'echo quit > "$OUT.quit"; exit 0' INT
echo "$ZZ_DEMO_BROKER" > "$OUT"
while :; do sleep 0.05; done
P
OUT=$work/seen2 "$script" "$broker" "$work/program" >"$work/log2" 2>&1 &
run_pid=$!
wait_for_file "$work/seen2" || { kill -TERM -- -"$run_pid"; fail "the program did not start"; }
address=$(cat "$work/seen2")
listening "$address" || fail "the broker does not listen while the program runs"
kill -INT -- -"$run_pid"
wait "$run_pid"
[ -s "$work/seen2.quit" ] || fail "the program was not interrupted"
listening "$address" && fail "the broker still listens after Ctrl+C"
echo "ok"
