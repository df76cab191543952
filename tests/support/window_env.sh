# Sourced by the window tests after zz_in_xvfb: an isolated home for the
# program, a wait for a line in a file, and the local broker and candle
# server the page talks to. The caller defines fail() and sets `home`.

# Every folder the program and the web view write to lies in the given one.
zz_isolated_home() {
  export HOME=$1 XDG_CONFIG_HOME=$1/.config XDG_DATA_HOME=$1/.local/share XDG_CACHE_HOME=$1/.cache
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  mkdir -p "$XDG_CONFIG_HOME"
}

wait_for() { # pattern file seconds
  for _ in $(seq 1 $(( $3 * 10 ))); do grep -q -- "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# Starts the ui-broker (the command and its options) with its output in
# $home/broker.txt; sets bpid, addr (the broker) and history (the candle server).
zz_start_ui_broker() {
  "$@" >"$home/broker.txt" 2>&1 &
  bpid=$!
  wait_for '^127.0.0.1:' "$home/broker.txt" 10 || fail "the broker did not start"
  wait_for '^http://' "$home/broker.txt" 10 || fail "the history server did not start"
  addr=$(head -1 "$home/broker.txt")
  history=$(sed -n 2p "$home/broker.txt")
}

# Waits for each step the page writes to $log ("step <name> ...") in turn,
# failing on the page's own "error" line or after `tries` tenths of a
# second, and takes a screenshot <prefix><step>.png of the screen in $out.
zz_page_steps() { # tries prefix step...
  local tries=$1 prefix=$2 step
  shift 2
  for step in "$@"; do
    for _ in $(seq 1 "$tries"); do
      grep -q -e "^step $step" -e '^error' "$log" 2>/dev/null && break
      sleep 0.1
    done
    grep -q '^error' "$log" 2>/dev/null && fail "$(grep '^error' "$log")"
    grep -q "^step $step" "$log" 2>/dev/null || fail "step $step did not happen"
    import -window root "$out/$prefix$step.png" 2>/dev/null || fail "screenshot of $step"
  done
}
