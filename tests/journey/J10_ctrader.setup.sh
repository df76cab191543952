# Sourced by run.sh for J10_ctrader: a loopback cTrader Open API server over
# TLS, the OAuth and account service over HTTPS (its sign-in page sends the
# trader back to the program's link), and a system browser for the isolated
# home that follows that page and opens the link it is sent to.
peers=$here/../account/connect/peers
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$home/peer.key" \
  -out "$home/peer.pem" -days 1 -subj /CN=zz-journey -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 \
  || fail "no certificate for the cTrader peers"

/usr/bin/python3 "$peers/ctrader_peer.py" --cert "$home/peer.pem" --key "$home/peer.key" >"$home/ctrader.txt" 2>&1 &
peer_pids="$peer_pids $!"
# The token exchange, then the account list, as the account service answers them.
cat >"$home/answers.json" <<'JSON'
[[200, "{\"accessToken\":\"journey-access\",\"tokenType\":\"bearer\",\"expiresIn\":2628000,\"refreshToken\":\"journey-refresh\",\"errorCode\":null,\"description\":null}", false],
 [200, "{\"data\":[{\"accountId\":42,\"accountNumber\":3000042,\"live\":false,\"brokerName\":\"demo\",\"brokerTitle\":\"Demo Broker\",\"depositCurrency\":\"EUR\",\"traderAccountType\":\"HEDGED\",\"deleted\":false,\"accountStatus\":\"ACTIVE\"}]}", false]]
JSON
/usr/bin/python3 "$peers/ctrader_account_peer.py" "$home/peer.pem" "$home/peer.key" "$home/answers.json" >"$home/accounts.txt" 2>&1 &
peer_pids="$peer_pids $!"
wait_for '"port"' "$home/ctrader.txt" 10 || fail "the cTrader peer did not start"
wait_for '"port"' "$home/accounts.txt" 10 || fail "the account service did not start"
port_of() { /usr/bin/python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$1"; }
api_port=$(port_of "$home/ctrader.txt")
account_port=$(port_of "$home/accounts.txt")

# The isolated home's web browser.
mkdir -p "$XDG_DATA_HOME/applications"
cat >"$XDG_DATA_HOME/applications/journey-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Journey browser
Exec=/usr/bin/python3 $here/journey_browser.py %u
MimeType=x-scheme-handler/https;
DESKTOP
printf '[Default Applications]\nx-scheme-handler/https=journey-browser.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

export ZZ_CTRADER_DEMO_HOST=127.0.0.1 ZZ_CTRADER_PORT=$api_port ZZ_CTRADER_EXTRA_CA_FILE=$home/peer.pem \
  ZZ_CTRADER_OAUTH_BASE=https://127.0.0.1:$account_port ZZ_CTRADER_ACCOUNT_BASE=https://127.0.0.1:$account_port \
  ZZ_CTRADER_AUTHORIZE_URL=https://127.0.0.1:$account_port/auth \
  ZZ_CTRADER_CLIENT_ID=journey-client ZZ_CTRADER_CLIENT_SECRET=journey-secret \
  ZZ_CTRADER_PEER_LOG=$home/ctrader.txt ZZ_CTRADER_ACCOUNT_LOG=$home/accounts.txt ZZ_BROWSER_LOG=$home/browser.txt \
  ZZ_JOURNEY_CA=$home/peer.pem
export ZZ_CTRADER_PING_PERIOD_MS=1000
