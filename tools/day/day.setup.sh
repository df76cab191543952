# The day's demo broker, busy or ordinary as tools/day/run says.
. "$here/day_broker.sh"
