#!/usr/bin/env bash
# Builds the programs and runs the main one.
#   bash scripts/run.sh                          opens the desktop window (sorvane-desk)
#   bash scripts/run.sh label.pdf [job options]  converts a label with sorvane-filter, as CUPS would
# Without a graphical display (no DISPLAY or WAYLAND_DISPLAY) the window cannot open: the script
# says so and converts the bundled 4x6 sample label instead.
# The ZPL goes to out/<name>.zpl; send it to a printer with: lp -d QUEUE -o raw out/<name>.zpl
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ $# -eq 0 ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    cmake --build build --target sorvane-desk sorvane-filter
    # The driver card installs this build's filter; an installed program finds its own.
    SORVANE_FILTER_PATH="$PWD/build/filter/sorvane-filter" exec build/desktop/sorvane-desk
  fi
  echo "No graphical display (DISPLAY and WAYLAND_DISPLAY are unset): the desktop window needs a desktop session." >&2
  echo "Converting the bundled sample label with sorvane-filter instead." >&2
fi

cmake --build build --target sorvane-filter
input=${1:-tests/data/label_4x6.pdf}
options=${2:-}
mkdir -p out
output="out/$(basename "${input%.*}").zpl"
build/filter/sorvane-filter 1 "${USER:-user}" "$(basename "$input")" 1 "$options" "$input" >"$output"
printf 'Wrote %s: %s label document(s), %s bytes.\n' "$output" "$(grep -c '^\^XZ$' "$output")" "$(wc -c <"$output")"
