# The demo broker in its busy mode, which the journey stops and starts again.
. "$here/day_broker.sh"
