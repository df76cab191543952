#!/usr/bin/env bash
# tools/day/run's help says what it does and measures; wrong arguments are
# refused with status 2 and a reason, a missing build with 1, before any
# window or broker is started.
set -u
run=$1
fail() { echo "FAIL: $*"; exit 1; }

help=$("$run" --help) || fail "--help ended with $?"
for part in --minutes --busy --parts --symbols --quote-rate --sample-seconds --restart-every --build --out \
            smaps_rollup PSS WebKitWebProcess WebKitNetworkProcess descriptors requestAnimationFrame \
            filled refused failed unknown "newest candle" "tools/day/run --minutes 60 --busy"; do
  grep -qF -- "$part" <<<"$help" || fail "--help does not mention \"$part\""
done

# arguments | status | words of the refusal
while IFS='|' read -r args want words; do
  # shellcheck disable=SC2086 # the arguments are words
  said=$("$run" $args 2>&1 >/dev/null)
  got=$?
  [ "$got" = "$want" ] || fail "\"$args\" ended with $got, not $want ($said)"
  grep -qF -- "$words" <<<"$said" || fail "\"$args\" says \"$said\", not \"$words\""
done <<'CASES'
--minutes ten|2|--minutes takes a number, not "ten"
--quote-rate|2|--quote-rate needs a value
--colour red|2|unknown argument --colour
--restart-every 0|2|--restart-every takes 1 or more
--parts --minutes 1|2|--parts needs --busy
--build /nonexistent/build --minutes 1|1|/nonexistent/build/bin/zuzorir is not built
CASES
echo "tools/day/run arguments passed"
