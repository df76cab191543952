# The demo broker, busy or ordinary as ZZ_DAY_BROKER_ARGS says.
. "$here/day_broker.sh"
