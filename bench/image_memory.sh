#!/usr/bin/env bash
# Peak memory of the browser host previewing and printing 100-megapixel pictures (goal: under
# 400 MiB each), with the time each took.
#   bash bench/image_memory.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
desk=$build/desktop/sorvane-desk
[ -x "$desk" ] || { echo "build $desk first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_big_images.py "$work/images"
mkdir -p "$work/home" "$work/tmp"

printf '%-12s %-16s %12s %10s  %s\n' picture request "peak MiB" seconds answer
for picture in grey.png rgb.png rgba.png screen.gif strip.png; do
  for request in previewLabel previewLabelData; do
    python3 - "$work/images/$picture" "$request" > "$work/request" <<'PY'
import base64, json, struct, sys
path, command = sys.argv[1], sys.argv[2]
if command == "previewLabel":
    body = {"command": command, "path": path}
else:
    body = {"command": command, "filename": path.rsplit("/", 1)[1],
            "dataBase64": base64.b64encode(open(path, "rb").read()).decode()}
text = json.dumps(body).encode()
sys.stdout.buffer.write(struct.pack("<I", len(text)) + text)
PY
    HOME=$work/home TMPDIR=$work/tmp /usr/bin/time -f '%M %e' -o "$work/time" \
      "$desk" --native-host < "$work/request" > "$work/reply" 2>/dev/null || true
    read -r kib seconds < "$work/time"
    answer=$(tail -c +5 "$work/reply" | python3 -c 'import json,sys; r=json.load(sys.stdin); print("ok" if r.get("ok") else r.get("error"))')
    printf '%-12s %-16s %12s %10s  %s\n' "$picture" "$request" "$((kib / 1024))" "$seconds" "$answer"
  done
done
