# Sourced by run.sh before the driver starts: local Binance, Bybit, Vizovud
# and FXCM venues (the FXCM one the stock Socket.IO server), the settings that
# point the program at the first two, and the watch lists the trader keeps
# for the last two. MetaTrader 5's expert advisor is played by the demo broker,
# which speaks the advisor's side of the broker protocol.
venues=$(mktemp -d)
py=/usr/bin/python3
peers=$here/../account/providers
$py "$peers/binance/peers/crypto_oracle.py" keys >"$venues/keys.json"
pub=$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["pub_hex"])' "$venues/keys.json")
$py -c 'import json,sys; print(json.load(open(sys.argv[1]))["pem_v1"], end="")' "$venues/keys.json" >"$venues/key.pem"
$py -u "$peers/binance/peers/binance_venue.py" --api-key j10-binance-key --pub-hex "$pub" >"$venues/binance.txt" 2>&1 &
binance_pid=$!
$py -u "$peers/bybit/peers/bybit_venue.py" --api-key j10-bybit-key --api-secret j10-bybit-secret >"$venues/bybit.txt" 2>&1 &
bybit_pid=$!
$py -u "$peers/vizovud/peers/vizovud_venue.py" --account 70012 --password j10-vizovud-pw >"$venues/vizovud.txt" 2>&1 &
vizovud_pid=$!
node "$here/../support/socketio/sio_server.mjs" --token j10-fxcm-token --admit-ms 20 >"$venues/fxcm.txt" 2>&1 &
fxcm_pid=$!
zz_journey_cleanup() { kill $binance_pid $bybit_pid $vizovud_pid $fxcm_pid 2>/dev/null; rm -rf "$venues"; }
for _ in $(seq 1 100); do
  [ -s "$venues/binance.txt" ] && [ -s "$venues/bybit.txt" ] && [ -s "$venues/vizovud.txt" ] && [ -s "$venues/fxcm.txt" ] && break
  sleep 0.1
done
port_of() { $py -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$1" "${2:-port}"; }
rest_port=$(port_of "$venues/binance.txt") ws_port=$(port_of "$venues/binance.txt" ws_port)
export ZZ_BINANCE_STREAM_URL=ws://127.0.0.1:$ws_port/ws ZZ_BINANCE_WS_API_URL=ws://127.0.0.1:$ws_port/ws-api/v3 \
  ZZ_BINANCE_API_BASE=http://127.0.0.1:$rest_port/ok \
  ZZ_BINANCE_FUTURES_STREAM_URL=ws://127.0.0.1:$ws_port/ws ZZ_BINANCE_FUTURES_WS_API_URL=ws://127.0.0.1:$ws_port/ws-fapi/v1 \
  ZZ_BINANCE_FUTURES_API_BASE=http://127.0.0.1:$rest_port/ok \
  ZZ_BYBIT_PUBLIC_URL=ws://127.0.0.1:$(port_of "$venues/bybit.txt")/v5/public
export ZZ_J10_PEM=$venues/key.pem ZZ_J10_VIZOVUD=ws://127.0.0.1:$(port_of "$venues/vizovud.txt")/ \
  ZZ_J10_FXCM=ws://127.0.0.1:$(port_of "$venues/fxcm.txt")/socket.io/ ZZ_J10_FXCM_LOG=$venues/fxcm.txt \
  ZZ_J10_VIZOVUD_LOG=$venues/vizovud.txt
# The trader's documents folder holds the watch lists (Vizovud's under "zuzorir").
mkdir -p "$XDG_CONFIG_HOME" "$HOME/Documents"
echo 'XDG_DOCUMENTS_DIR="$HOME/Documents"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
for venue in fxcm zuzorir; do
  mkdir -p "$HOME/Documents/Zuzorir/cache/$venue/config"
  echo '{"watchlist":["EURUSD"],"maxHistory":100,"lastPrices":{},"lastUpdated":0}' \
    >"$HOME/Documents/Zuzorir/cache/$venue/config/marketwatch.json"
done
