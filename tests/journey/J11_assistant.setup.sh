# Sourced by run.sh for J11_assistant: the loopback chat-completion service
# over HTTPS and the settings that give the assistant a key and point it there.
/usr/bin/python3 -u "$here/../account/connect/peers/model_peer.py" "$home" >"$home/model.txt" 2>&1 &
peer_pids="$peer_pids $!"
wait_for '"port"' "$home/model.txt" 15 || fail "the model service did not start"
model_port=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$home/model.txt")
export MISTRAL_API_KEY=j11-journey-key ZUZORIR_MISTRAL_BASE_URL=https://127.0.0.1:$model_port \
  ZUZORIR_MISTRAL_CA_FILE=$home/model.crt ZZ_J11_MODEL_LOG=$home/model.txt
