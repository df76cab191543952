# Sourced by the display tests: runs the calling script again under a private
# X server and D-Bus session. xvfb-run -a can pick a display whose previous
# server is still going away, and then nothing can open it: the script waits
# for its display and answers 3 when it never comes, and a new server is tried.
zz_in_xvfb() {
  if [ -z "${ZZ_IN_XVFB:-}" ]; then
    export ZZ_IN_XVFB=1
    local code=3
    for _ in 1 2 3; do
      xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"
      code=$?
      [ "$code" -ne 3 ] && break
      sleep 1
    done
    exit "$code"
  fi
  for _ in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "display $DISPLAY never answered"
  exit 3
}
