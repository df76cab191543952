# The demo broker run.sh started, which the journey stops and starts again
# on its ports with another seed.
ZZ_DAY_BROKER_ARGS=
. "$here/day_broker.sh"
