#!/usr/bin/env bash
# pack-assets on a folder of many files: it finds a table where every path has
# its own slot in bounded time, and writes each path once.
# Run as: pack_assets_test.sh <pack-assets binary>
set -euo pipefail
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/in/assets/icons"
echo '<!DOCTYPE html>' >"$dir/in/index.html"
for i in $(seq 1 150); do echo "export const v$i = $i;" >"$dir/in/assets/lang$i-0000abcd.js"; done
for i in $(seq 1 9); do printf 'img%d' "$i" >"$dir/in/assets/icons/v$i.png"; done
timeout 60 "$bin" "$dir/in" "$dir/out.cpp" || { echo "FAIL: pack-assets did not finish"; exit 1; }
grep -q 'kTable{[0-9]*ULL, kSlots, [0-9]*, 160}' "$dir/out.cpp" || { echo "FAIL: table line"; grep kTable "$dir/out.cpp"; exit 1; }
[ "$(grep -c '"/assets/lang[0-9]*-0000abcd.js"' "$dir/out.cpp")" -eq 150 ] || { echo "FAIL: paths"; exit 1; }
echo "packed 160 paths"
