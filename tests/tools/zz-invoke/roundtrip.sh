#!/usr/bin/env bash
# zz-invoke prints "ok <json>" for a command's reply.
set -euo pipefail
bin=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
enc=$("$bin" encrypt_data '{"value":"hello wörld"}')
[[ $enc == ok\ \"* ]] || { echo "encrypt: $enc"; exit 1; }
cipher=${enc#ok }
dec=$("$bin" decrypt_data "{\"encrypted\":$cipher}")
[[ $dec == 'ok "hello wörld"' ]] || { echo "decrypt: $dec"; exit 1; }
sizes=$("$bin" get_panel_sizes '{}')
[[ $sizes == 'ok [200.0,300.0,150.0]' ]] || { echo "panel sizes: $sizes"; exit 1; }
out=$("$bin" no_such_command '{}' || true)
[[ $out == 'error "Command no_such_command not found"' ]] || { echo "unknown: $out"; exit 1; }
echo "zz-invoke round trip passed"
