# Sourced by the setup of a trader's day (J13_day.setup.sh, tools/day): the
# demo broker started again in its busy mode (ZZ_DAY_BROKER_ARGS, when set,
# says with which options; empty: the ordinary feed run.sh started), and the
# day told the broker's program, options and pid, so that it can stop the
# broker and start it again on its ports (restartBroker() in day_steps.mjs);
# the broker it started last is stopped at the end.
broker_args=${ZZ_DAY_BROKER_ARGS-"--symbols 300 --quote-rate 2000"}
if [ -n "$broker_args" ]; then
  kill "$bpid" 2>/dev/null
  wait "$bpid" 2>/dev/null
  # shellcheck disable=SC2086 # the options are words
  zz_start_ui_broker "$broker_bin" $broker_args
  export ZZ_DEMO_BROKER=$addr ZZ_DEMO_HISTORY_URL=$history
fi
export ZZ_BROKER_BIN=$broker_bin ZZ_BROKER_ARGS=$broker_args ZZ_BROKER_PID=$bpid
zz_journey_cleanup() {
  [ -f "$home/broker.pid" ] && kill "$(cat "$home/broker.pid")" 2>/dev/null
  return 0
}
