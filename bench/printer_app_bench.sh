#!/usr/bin/env bash
# Times sorvane-printer-app next to LPrint (Debian's lprint, another PAPPL printer
# application for ZPL printers), both printing to one sorvane-virtual-printer at 203 dpi:
#   pdf-1, pdf-50  bench/make_labels.py's 1-page and 50-page PDFs of distinct 4x6 labels, each
#                  sent with `lp` to a private cupsd's driverless queue (lpadmin -m everywhere)
#                  on the application. CUPS passes the PDF to ours; LPrint takes no PDF, so
#                  CUPS sends it what a driverless queue makes for it (PWG raster).
#   png-1          a 4x6 label picture (the first PDF page at 203 dpi, made with pdftoppm) sent
#                  straight to each application with ipptool, which both take.
# For each: the time per job, from submitting until the application has sent its last byte
# and closed its connection to the printer (median of RUNS), and the bytes it sent per label.
# The bytes are counted by a relay between the applications and the virtual printer, which
# also passes the printers' status answers back. Ours is also checked: every label drawn by
# the virtual printer at 812x1218 dots; LPrint's labels are stored graphics (~DG, ^XG), which
# the virtual printer does not draw, so for it only the bytes and the time count.
#
# usage: bench/printer_app_bench.sh [BUILD_DIR]     (default: build-bench under the repository)
#   RUNS=5   timed runs of each job (median reported)
# Runs as root (the private cupsd's filters run as lp and need its folder under /tmp). Needs
# what scripts/install-deps.sh --test installs: lprint, cups, cups-filters, cups-ipp-utils,
# poppler-utils and python3. Every server it starts listens on 127.0.0.1 only and is stopped
# by its PID; nothing is left behind.
set -euo pipefail
export LC_ALL=C  # "." in $EPOCHREALTIME and in awk's numbers

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build-bench}
runs=${RUNS:-5}

die() { echo "printer_app_bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root: the private cupsd's filters run as lp"
for tool in lprint /usr/sbin/cupsd /usr/sbin/lpadmin lp ipptool pdftoppm python3; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh --test)"
done

# Under /tmp itself: cupsd's helpers, running as lp, must reach its spool through every folder.
tmp=$(mktemp -d /tmp/sorvane-papp-bench-XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# --- the build --------------------------------------------------------------------------
# A build folder that exists keeps its own configuration; a new one is Release.
if ! { if [ ! -f "$build_dir/CMakeCache.txt" ]; then
           cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release; fi &&
       cmake --build "$build_dir" -j2 --target sorvane-printer-app sorvane-virtual-printer; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    die "the build in $build_dir failed"
fi
app=$build_dir/printer-app/sorvane-printer-app
vprinter=$build_dir/vprinter/sorvane-virtual-printer
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt")

# --- the documents ------------------------------------------------------------------------
python3 "$repo/bench/make_labels.py" 1 "$tmp/labels_1.pdf"
python3 "$repo/bench/make_labels.py" 50 "$tmp/labels_50.pdf"
pdftoppm -png -r 203 -scale-to-x 812 -scale-to-y 1218 -singlefile "$tmp/labels_1.pdf" "$tmp/label"

# Waits up to 30 seconds for FILE to have a line matching PATTERN.
wait_for_line() {
    local i
    for ((i = 0; i < 300; i++)); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    die "no \"$2\" in $1: $(tail -n 5 "$1" 2>/dev/null)"
}

# A port nothing listens on now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- the virtual printer and the relay in front of it --------------------------------------
# At the lowest priority: drawing a label as a PNG is the printer's work, which a real printer
# does on its own processor, and here it would take the applications' CPU. Ours is drawn and
# LPrint's is not, so at equal priority it would weigh on ours alone.
nice -n 19 "$vprinter" --listen 127.0.0.1:0 --out "$tmp/labels" >"$tmp/vprinter.out" 2>&1 &
pids+=($!)
wait_for_line "$tmp/vprinter.out" '^Listening on '
printer_port=$(sed -n 's/^Listening on 127.0.0.1://p' "$tmp/vprinter.out")

# One line per connection once it closes: when it opened, when its last byte to the printer
# came, the bytes sent to the printer, and whether they held a label (^XA). The applications
# also ask for the printer's state on connections of their own; those hold no label. An
# application may keep its connection open for a while after the job, so the job ends at its
# last byte, not at the close.
cat >"$tmp/relay.py" <<'EOF'
import queue, socket, sys, threading, time
upstream = ("127.0.0.1", int(sys.argv[1]))
log = open(sys.argv[2], "a", buffering=1)
lock = threading.Lock()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
print(f"Listening on 127.0.0.1:{server.getsockname()[1]}", flush=True)

def answers(printer, client):
    try:
        while data := printer.recv(65536):
            client.sendall(data)
    except OSError:
        pass

def forward(printer, chunks):
    try:
        while (data := chunks.get()) is not None:
            printer.sendall(data)
        printer.shutdown(socket.SHUT_WR)
    except OSError:
        pass

def serve(client):
    opened = time.time()
    printer = socket.create_connection(upstream)
    # What the application sends is taken at once and queued for the printer: how fast the
    # virtual printer draws (ours it draws, LPrint's it does not) must not hold either back.
    chunks = queue.SimpleQueue()
    writer = threading.Thread(target=forward, args=(printer, chunks))
    writer.start()
    threading.Thread(target=answers, args=(printer, client), daemon=True).start()
    sent, label, last = 0, False, opened
    try:
        while data := client.recv(65536):
            sent += len(data)
            label = label or b"^XA" in data
            last = time.time()
            chunks.put(data)
    except OSError:
        pass
    chunks.put(None)
    with lock:
        log.write(f"{opened:.6f} {last:.6f} {sent} {int(label)}\n")
    writer.join(120)
    client.close()
    printer.close()

while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
python3 "$tmp/relay.py" "$printer_port" "$tmp/relay.log" >"$tmp/relay.out" 2>&1 &
pids+=($!)
wait_for_line "$tmp/relay.out" '^Listening on '
device=socket://127.0.0.1:$(sed -n 's/^Listening on 127.0.0.1://p' "$tmp/relay.out")

# --- the two applications, each with a private home, state and spool -------------------
ours_port=$(free_port)
mkdir -p "$tmp/ours"
HOME=$tmp/ours SNAP_COMMON=$tmp/ours "$app" server -o server-port="$ours_port" \
    -o state="$tmp/ours/app.state" -o spool-directory="$tmp/ours/spool" -o log-level=info \
    >"$tmp/ours.out" 2>&1 &
pids+=($!)
wait_for_line "$tmp/ours.out" 'Starting system'
HOME=$tmp/ours "$app" add -u "ipp://127.0.0.1:$ours_port/ipp/system" -d zebra -m sorvane_203dpi -v "$device" \
    >/dev/null

lprint_port=$(free_port)
mkdir -p "$tmp/lprint"
HOME=$tmp/lprint SNAP_COMMON=$tmp/lprint lprint server -o server-port="$lprint_port" \
    -o spool-directory="$tmp/lprint/spool" -o log-file="$tmp/lprint.log" -o log-level=info \
    >"$tmp/lprint.out" 2>&1 &
pids+=($!)
wait_for_line "$tmp/lprint.log" 'Starting system'
HOME=$tmp/lprint SNAP_COMMON=$tmp/lprint lprint add -u "ipp://127.0.0.1:$lprint_port/ipp/system" -d zebra \
    -m zpl_4inch-203dpi-dt -v "$device" >/dev/null
lprint_version=$(dpkg-query -W -f='${Version}' lprint 2>/dev/null || echo unknown)

# --- a private cupsd with a driverless queue on each --------------------------------------
mkdir -p "$tmp/cups/spool/tmp" "$tmp/cups/cache" "$tmp/cups/state" "$tmp/cups/log" "$tmp/cups/ppd"
c=$tmp/cups
cat >"$c/cups-files.conf" <<EOF
ServerRoot $c
RequestRoot $c/spool
CacheDir $c/cache
StateDir $c/state
TempDir $c/spool/tmp
ErrorLog $c/log/error_log
AccessLog $c/log/access_log
PageLog $c/log/page_log
Printcap $c/printcap
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
SystemGroup root
CreateSelfSignedCerts no
EOF
cat >"$c/cupsd.conf" <<EOF
LogLevel warn
Listen $c/cups.sock
ServerName localhost
Browsing No
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
EOF
/usr/sbin/cupsd -f -c "$c/cupsd.conf" -s "$c/cups-files.conf" >"$c/log/cupsd.out" 2>&1 &
pids+=($!)
export CUPS_SERVER=$c/cups.sock
for ((i = 0; i < 300; i++)); do lpstat -r >/dev/null 2>&1 && break; sleep 0.1; done
lpstat -r >/dev/null 2>&1 || die "the private cupsd did not answer"
/usr/sbin/lpadmin -p Ours -E -v "ipp://127.0.0.1:$ours_port/ipp/print/zebra" -m everywhere
/usr/sbin/lpadmin -p LPrint -E -v "ipp://127.0.0.1:$lprint_port/ipp/print/zebra" -m everywhere

# --- one job ---------------------------------------------------------------------------
# Runs "$@" (which submits a job), then waits until a connection opened since, that carried
# labels, has closed; prints "SECONDS BYTES" for the job: from submitting to its last byte.
timed_job() {
    local start lines i
    start=$EPOCHREALTIME
    "$@" >/dev/null
    for ((i = 0; i < 2400; i++)); do
        lines=$(awk -v s="$start" '$1 >= s && $4 == 1' "$tmp/relay.log" 2>/dev/null)
        [ -n "$lines" ] && break
        sleep 0.05
    done
    [ -n "$lines" ] || die "no labels reached the printer for: $*"
    awk -v s="$start" '{ if ($2 > e) e = $2; b += $3 } END { printf "%.3f %d\n", e - s, b }' <<<"$lines"
    # Let CUPS finish its side before the next job starts: its backend stays until it has
    # seen the job complete, and a queue takes its next job only then.
    for ((i = 0; i < 1200; i++)); do
        [ -z "$(lpstat -o 2>/dev/null)" ] && ! lpstat -p 2>/dev/null | grep -q 'now printing' && break
        sleep 0.05
    done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Labels the virtual printer drew at 4x6 since line FROM of its output; errors it reported.
drawn_since() { tail -n +"$(($1 + 1))" "$tmp/vprinter.out" | grep -c ' 812x1218 dots ' || true; }
errors_since() { tail -n +"$(($1 + 1))" "$tmp/vprinter.out" | grep -c '^ERROR' || true; }

cat >"$tmp/print.test" <<'EOF'
{
  NAME "Print $filename"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR mimeMediaType document-format $format
  GROUP job-attributes-tag
  ATTR keyword media $media
  FILE $filename
  STATUS successful-ok
}
EOF

results=()
# measure NAME APP LABELS COMMAND...: RUNS timed jobs; one result line.
measure() {
    local name=$1 who=$2 labels=$3
    shift 3
    local from times=() bytes=0 r t b
    from=$(wc -l <"$tmp/vprinter.out")
    for ((r = 0; r < runs; r++)); do
        # All of timed_job's output, so that its wait for CUPS is over before the next job.
        read -r t b <<<"$(timed_job "$@")"
        times+=("$t")
        bytes=$b
    done
    # The virtual printer draws behind the relay's queue: wait for ours to be drawn.
    local drawn errors check i
    for ((i = 0; i < 1200; i++)); do
        [ "$who" = ours ] || break
        [ "$(drawn_since "$from")" -ge $((labels * runs)) ] && break
        sleep 0.1
    done
    drawn=$(drawn_since "$from")
    errors=$(errors_since "$from")
    if [ "$who" = ours ]; then
        if [ "$drawn" -eq $((labels * runs)) ] && [ "$errors" -eq 0 ]; then check="all $drawn drawn 4x6"
        else check="WRONG: $drawn of $((labels * runs)) drawn 4x6, $errors errors"; fi
    else
        check="not drawn (stored graphics)"
    fi
    local per_job
    per_job=$(printf '%s\n' "${times[@]}" | median)
    results+=("$(printf '%-7s %-8s %10.3f %12d  %s' "$name" "$who" "$per_job" $((bytes / labels)) "$check")")
}

ours_uri=ipp://127.0.0.1:$ours_port/ipp/print/zebra
lprint_uri=ipp://127.0.0.1:$lprint_port/ipp/print/zebra
# A warm-up job each, so that neither pays for loading its libraries and fonts in the figures.
timed_job lp -d Ours -o media=oe_4x6-label_4x6in "$tmp/labels_1.pdf" >/dev/null
timed_job lp -d LPrint -o media=na_index-4x6_4x6in "$tmp/labels_1.pdf" >/dev/null

measure pdf-1 ours 1 lp -d Ours -o media=oe_4x6-label_4x6in "$tmp/labels_1.pdf"
measure pdf-1 lprint 1 lp -d LPrint -o media=na_index-4x6_4x6in "$tmp/labels_1.pdf"
measure pdf-50 ours 50 lp -d Ours -o media=oe_4x6-label_4x6in "$tmp/labels_50.pdf"
measure pdf-50 lprint 50 lp -d LPrint -o media=na_index-4x6_4x6in "$tmp/labels_50.pdf"
measure png-1 ours 1 ipptool -f "$tmp/label.png" -d format=image/png -d media=oe_4x6-label_4x6in \
    "$ours_uri" "$tmp/print.test"
measure png-1 lprint 1 ipptool -f "$tmp/label.png" -d format=image/png -d media=na_index-4x6_4x6in \
    "$lprint_uri" "$tmp/print.test"

echo "sorvane-printer-app ($build_type build) and LPrint $lprint_version, 203 dpi, 4x6 labels; median of $runs jobs"
printf '%-7s %-8s %10s %12s  %s\n' job app "s per job" "bytes/label" "labels"
printf '%s\n' "${results[@]}"
