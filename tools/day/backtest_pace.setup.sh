# The demo broker of a back-test's pace: busy with ZZ_PACE_BUSY=1.
if [ "${ZZ_PACE_BUSY:-0}" = 1 ]; then
  export ZZ_DAY_BROKER_ARGS=${ZZ_DAY_BROKER_ARGS-"--symbols 2000 --quote-rate 20000"}
else
  export ZZ_DAY_BROKER_ARGS=
fi
. "$here/day_broker.sh"
