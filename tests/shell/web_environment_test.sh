#!/usr/bin/env bash
# The web view's own processes (WebKit starts them from the program's whole
# environment) carry none of the program's secret settings, whether they came
# from the environment or from ".env". Run as: web_environment_test.sh <zuzorir binary>
set -uo pipefail
bin=$1
. "$(dirname "$0")/../support/xvfb.sh"
. "$(dirname "$0")/../support/window_env.sh"
zz_in_xvfb "$0" "$@"

home=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
zz_isolated_home "$home"
fail() { echo "FAIL: $*"; echo "--- program output"; cat "$home/out.log"; exit 1; }

hex() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }
# The page engine's heap sizing reaches the web process from the program itself.
unset JSC_aggressiveHeapThresholdInMB JSC_smallHeapGrowthFactor
# Half of the settings from the environment, half from .env in the working folder.
from_env=(ZZ_CTRADER_CLIENT_SECRET ZUZORIR_TBC_WRAPPING_KEY ZUZORIR_KEY_SALT MISTRAL_API_KEY ZZ_COMMUNITY_LOGIN_KEY ZZ_UPDATE_PUBLIC_KEY)
from_dotenv=(ZZ_HISTORY_STORAGE_SEED ZUZORIR_TBC_SIGNING_KEY ZUZORIR_DEVICE_IDENTITY ZUZORIR_MISTRAL_FALLBACK_KEY ZZ_BROKER_APP_KEY)
declare -A value
mkdir -p "$home/work"
for name in "${from_env[@]}" "${from_dotenv[@]}"; do value[$name]=$(hex); done
for name in "${from_env[@]}"; do export "$name=${value[$name]}"; done
for name in "${from_dotenv[@]}"; do echo "$name=${value[$name]}"; done >"$home/work/.env"

cd "$home/work"
"$bin" >"$home/out.log" 2>&1 &
pid=$!

# Every descendant of the program, with its name.
descendants() {
  local parents=" $1 " found=1
  while (( found )); do
    found=0
    for stat in /proc/[0-9]*/stat; do
      read -r p _ < "$stat" 2>/dev/null || continue
      ppid=$(sed 's/.*) [A-Za-z] \([0-9]*\).*/\1/' "$stat" 2>/dev/null) || continue
      [[ $parents == *" $ppid "* && $parents != *" $p "* ]] && { parents+="$p "; found=1; }
    done
  done
  for p in $parents; do [ "$p" != "$1" ] && echo "$p $(cat /proc/$p/comm 2>/dev/null)"; done
}
# A process's environment is fixed when it starts: both web processes started is enough.
for _ in $(seq 1 600); do
  kids=$(descendants $pid)
  grep -q 'WebKitWebProces' <<<"$kids" && grep -q 'WebKitNetworkPr' <<<"$kids" && break
  kill -0 $pid 2>/dev/null || fail "the program ended"
  sleep 0.1
done
echo "children of the window:"; echo "$kids"
grep -q 'WebKitWebProces' <<<"$kids" || fail "no WebKitWebProcess below the program"
grep -q 'WebKitNetworkPr' <<<"$kids" || fail "no WebKitNetworkProcess below the program"
leaks=0
while read -r p comm; do
  env=$(tr '\0' '\n' < /proc/$p/environ 2>/dev/null) || continue
  for name in "${!value[@]}"; do
    if grep -q -e "^$name=" -e "${value[$name]}" <<<"$env"; then
      echo "LEAK: $comm ($p) has $name"; leaks=1
    fi
  done
done <<<"$kids"
(( leaks == 0 )) || fail "secret settings in the environment of the web view's processes"
web=$(awk '$2 == "WebKitWebProces" {print $1; exit}' <<<"$kids")
web_env=$(tr '\0' '\n' < /proc/$web/environ)
for want in JSC_aggressiveHeapThresholdInMB=4294967295 JSC_smallHeapGrowthFactor=1.5; do
  grep -qx "$want" <<<"$web_env" ||
    fail "the web process's script engine does not get $want (it has \"$(grep "^${want%%=*}=" <<<"$web_env")\")"
done
echo "web environment test passed"
