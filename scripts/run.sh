#!/usr/bin/env bash
# Builds sorvane-filter and converts a label to ZPL the way CUPS would run it.
#   bash scripts/run.sh [label.pdf] [job options]     (default: the bundled 4x6 sample)
# The ZPL goes to out/<name>.zpl; send it to a printer with: lp -d QUEUE -o raw out/<name>.zpl
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target sorvane-filter

input=${1:-tests/data/label_4x6.pdf}
options=${2:-}
mkdir -p out
output="out/$(basename "${input%.*}").zpl"
build/filter/sorvane-filter 1 "${USER:-user}" "$(basename "$input")" 1 "$options" "$input" >"$output"
printf 'Wrote %s: %s label document(s), %s bytes.\n' "$output" "$(grep -c '^\^XZ$' "$output")" "$(wc -c <"$output")"
