# Sourced by run.sh for J11_updates: a copy of the program that the update
# may replace (never the build's own), a minisign key, and the loopback HTTPS
# update feed, first naming the running version, then (published by the
# journey) a newer one signed with the key. The newer version is a
# small program that answers --version and, started, notes that it ran.
feed=$home/feed
mkdir -p "$feed/files"
cp "$bin" "$home/zuzorir" || fail "the program could not be copied"
bin=$home/zuzorir
current=$("$bin" --version | awk '{print $2}')
next=$(echo "$current" | awk -F. -v OFS=. '{$NF += 1; print}')
{
  printf '#!/bin/sh\nif [ "$1" = --version ]; then echo "Zuzorir %s"; exit 0; fi\n' "$next"
  printf 'echo "Zuzorir %s started" >"%s"\n' "$next" "$home/started.txt"
  # Past the size of a real program, so the download takes a while to arrive.
  head -c 6000000 /dev/zero | tr '\0' '#' | fold -w 100
  echo
} >"$feed/files/zuzorir-$next"
minisign -G -W -p "$feed/key.pub" -s "$feed/key.sec" >/dev/null 2>&1 || fail "no signing key for the update"
minisign -S -s "$feed/key.sec" -t "Zuzorir $next" -x "$feed/files/zuzorir-$next.minisig" -m "$feed/files/zuzorir-$next" \
  >/dev/null 2>&1 || fail "the update could not be signed"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$feed/key.pem" -out "$feed/cert.pem" \
  -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 || fail "no certificate for the update feed"
/usr/bin/python3 -u "$here/../updater/peers/update_feed.py" "$feed/files" "$feed/cert.pem" "$feed/key.pem" >"$home/feed.txt" 2>&1 &
peer_pids="$peer_pids $!"
wait_for '"port"' "$home/feed.txt" 10 || fail "the update feed did not start"
feed_port=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$home/feed.txt")
/usr/bin/python3 -c 'import json, sys
import base64
v, port, sig = sys.argv[1], sys.argv[2], base64.b64encode(open(sys.argv[3], "rb").read()).decode()
print(json.dumps({"version": v, "url": "https://127.0.0.1:%s/zuzorir-%s" % (port, v), "signature": sig}))' \
  "$next" "$feed_port" "$feed/files/zuzorir-$next.minisig" >"$feed/next.json"
# At first the feed names the running version; the journey then publishes the next one.
sed "s/\"version\": \"$next\"/\"version\": \"$current\"/" "$feed/next.json" >"$feed/files/latest.json"
export ZZ_UPDATE_FEED_URL=https://127.0.0.1:$feed_port/latest.json ZZ_UPDATE_PUBLIC_KEY=$(base64 -w0 "$feed/key.pub") \
  ZZ_UPDATE_CA_FILE=$feed/cert.pem ZZ_J11_CURRENT=$current ZZ_J11_NEXT=$next ZZ_J11_STARTED=$home/started.txt \
  ZZ_J11_PUBLISH=$feed/next.json ZZ_J11_FEED=$feed/files/latest.json
