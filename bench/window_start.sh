#!/usr/bin/env bash
# Window start time: from launching sorvane-desk to its page's "bootstrap_state" answered, on a
# private X server (Xvfb). The answer's last step registers the browser host, so the moment its
# manifest appears under HOME stands for "answered". Goal: under 1 s.
#   bash bench/window_start.sh [build dir] [runs]      (default: build, 10)
# Prints each run in milliseconds, for a first start (fresh HOME) and a later start (the same
# HOME again, the web view's storage already there), then the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
desk=$(realpath "$build/desktop/sorvane-desk")
[ -x "$desk" ] || { echo "no $desk: build it first (cmake --build $build --target sorvane-desk)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>"$work/xvfb.log" &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=:$(head -1 "$work/display")

# The printing system as a machine without queues shows it.
mkdir -p "$work/bin"
for tool in lpstat lp; do printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"; chmod +x "$work/bin/$tool"; done

now_ns() { date +%s%N; }
one_start() {  # $1 = HOME; prints milliseconds
  local home=$1 manifest=$1/.config/google-chrome/NativeMessagingHosts/com.tq418.bridge.json
  rm -f "$manifest"
  local start end pid
  start=$(now_ns)
  env -i HOME="$home" PATH="$work/bin" DISPLAY="$display" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS=disabled: "$desk" >/dev/null 2>&1 &
  pid=$!
  until [ -e "$manifest" ]; do sleep 0.005; done
  end=$(now_ns)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

mkdir -p "$work/run"; chmod 700 "$work/run"
first=() later=()
for i in $(seq "$runs"); do
  mkdir -p "$work/home$i"
  first+=("$(one_start "$work/home$i")")
  later+=("$(one_start "$work/home$i")")
done
echo "first start (ms): ${first[*]}"
echo "later start (ms): ${later[*]}"
echo "median first start: $(printf '%s\n' "${first[@]}" | median) ms; median later start: $(printf '%s\n' "${later[@]}" | median) ms (goal: under 1000 ms)"
