# Sourced by run.sh for J11_community: the loopback community service (sign-in,
# devices, the sync relay) over HTTPS, the account's devices as it lists them,
# and the settings that point the program at it.
mkdir -p "$home/community"
cat >"$home/community/devices.json" <<'JSON'
[{"device_id": "desk-1", "device_name": "Office desktop", "is_mobile": false, "last_seen": "2026-12-15T10:00:00Z"},
 {"device_id": "phone-1", "device_name": "Tia's phone", "is_mobile": true, "last_seen": "2026-12-16T08:30:00Z"}]
JSON
/usr/bin/python3 -u "$here/../account/connect/peers/community_peer.py" "$home/community" j11-login-signing-key j11-broker-app-key \
  >"$home/community.txt" 2>&1 &
peer_pids="$peer_pids $!"
wait_for '"port"' "$home/community.txt" 15 || fail "the community service did not start"
community=https://127.0.0.1:$(/usr/bin/python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$home/community.txt")
export ZZ_COMMUNITY_API_URL=$community ZZ_COMMUNITY_SYNC_URL=$community/ ZZ_BROKER_ACCOUNT_URL=$community \
  ZZ_COMMUNITY_LOGIN_KEY=j11-login-signing-key ZZ_BROKER_APP_KEY=j11-broker-app-key \
  ZZ_COMMUNITY_CA_FILE=$home/community/peer.crt ZZ_J11_COMMUNITY_LOG=$home/community.txt
