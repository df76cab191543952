#!/usr/bin/env bash
# The page channel's test under a private X server and D-Bus session.
set -uo pipefail
. "$(dirname "$0")/../support/xvfb.sh"
zz_in_xvfb "$0" "$@"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
"$@"
