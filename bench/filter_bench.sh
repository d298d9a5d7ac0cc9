#!/usr/bin/env bash
# Times the whole sorvane-filter program on 4x6 shipping labels at 203 dpi: a 1-page and a
# 50-page job of distinct labels (bench/make_labels.py: every page its own addresses, text,
# barcode and boxes, as a real batch), next to two yardsticks:
#   floor  pdftoppm -gray -scale-to-x 812 -scale-to-y 1218, writing PGM files: Poppler
#          rasterising the same pages and nothing else. The filter renders with the same
#          Poppler, so what it takes beyond this is our own work.
#   CUPS   cups-filters' pdftoraster into CUPS' rastertolabel with the Zebra ZPL PPD: what a
#          queue on the stock "Zebra ZPL Label Printer" driver runs for the same job.
# Also the filter's peak memory (max RSS) and the Z64 payload it sends per page, and, for 1,
# 50 and 500 pages, the time to the first byte of ZPL on standard output (the printer starts
# on the first label then) with the filter's peak memory, next to the CUPS route's first byte.
# Last, the same 50 labels each on a US-letter page (turned in its top half, as carriers hand
# them out) through the filter with svFit=contain and with svFit=actual: time per page, peak
# memory and the pixels each renders per page (actual renders the whole page at 203 dpi).
#
# usage: bench/filter_bench.sh [BUILD_DIR]     (default: build-bench under the repository)
#   RUNS=10       timed runs of each 1-page command (median reported)
#   LONG_RUNS=5   timed runs of each 50-page command
#   FIRST_RUNS=5  runs of each first-byte measurement (500 pages take a while)
# Needs what scripts/install-deps.sh --test installs (python3 writes the labels and reads the
# first byte). hyperfine and /usr/bin/time (Debian packages "hyperfine" and "time") are used
# when present and are not required.
set -euo pipefail
export LC_ALL=C  # "." in $EPOCHREALTIME and in awk's numbers

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo/build-bench}
runs=${RUNS:-10}
long_runs=${LONG_RUNS:-5}
first_runs=${FIRST_RUNS:-5}
pages=50
huge_pages=500

die() { echo "filter_bench: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- (a) build ------------------------------------------------------------------------------
# Quiet unless it fails; then the build's own messages say why.
if ! { cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build_dir" --target sorvane-filter; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    die "the Release build in $build_dir failed"
fi
filter=$build_dir/filter/sorvane-filter
[ -x "$filter" ] || die "no $filter after the build"

# --- (b) the documents, the PPD and the CUPS programs -------------------------------------
# Distinct labels, as real batches are: fifty copies of one page would let caches of the
# renderer (glyphs, images) flatter every page after the first.
one_page=$tmp/labels_1.pdf
long_job=$tmp/labels_$pages.pdf
huge_job=$tmp/labels_$huge_pages.pdf
letter_job=$tmp/letter_$pages.pdf
python3 "$repo/bench/make_labels.py" 1 "$one_page"
python3 "$repo/bench/make_labels.py" --letter "$pages" "$letter_job"
python3 "$repo/bench/make_labels.py" "$pages" "$long_job"
python3 "$repo/bench/make_labels.py" "$huge_pages" "$huge_job"

# CUPS ships its sample drivers as source (cups-common); ppdc (cups-ppdc) compiles them.
mkdir "$tmp/ppd"
ppdc -d "$tmp/ppd" /usr/share/cups/drv/sample.drv 2>/dev/null
ppd=$(grep -l '^\*ModelName: "Zebra ZPL Label Printer"' "$tmp"/ppd/*.ppd | head -n 1)
[ -n "$ppd" ] || die "ppdc made no Zebra ZPL PPD"
# The PPD names its media by size in points; take the name of the 4x6 one (288 x 432 pt)
# rather than trusting a guess.
media=$(sed -n 's/^\*PaperDimension \([^/:]*\).*: *"288 432"$/\1/p' "$ppd" | head -n 1)
[ -n "$media" ] || die "the Zebra PPD has no 4x6 inch media"
grep -q '^\*Resolution 203dpi/' "$ppd" || die "the Zebra PPD has no 203dpi resolution"

serverbin=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
pdftoraster=$serverbin/filter/pdftoraster
rastertolabel=$serverbin/filter/rastertolabel
[ -x "$pdftoraster" ] || die "no $pdftoraster (package cups-filters-core-drivers)"
[ -x "$rastertolabel" ] || die "no $rastertolabel (package cups)"
mkdir "$tmp/floor"

# Commands as strings, their output not yet redirected: hyperfine takes them so, and the
# fallback loop evals them, which forks only the programs themselves. CUPS filters chatter
# progress on stderr; dropped.
filter_cmd() { printf '%q 1 u t 1 "" %q' "$filter" "$1"; }
floor_cmd() { printf 'pdftoppm -gray -scale-to-x 812 -scale-to-y 1218 %q %q' "$1" "$tmp/floor/page"; }
cups_cmd() {
    printf 'PPD=%q %q 1 u t 1 %q %q 2>/dev/null | PPD=%q %q 1 u t 1 %q 2>/dev/null' \
        "$ppd" "$pdftoraster" "PageSize=$media Resolution=203dpi" "$1" \
        "$ppd" "$rastertolabel" "PageSize=$media Resolution=203dpi"
}

# --- check that every route does the whole job before timing it -----------------------------
count() { grep -o -- "$1" "$2" | wc -l; }  # occurrences, not lines
check_routes() {  # $1 = document, $2 = its pages
    local doc=$1 n=$2 out=$tmp/check.zpl
    eval "$(filter_cmd "$doc") > $(printf %q "$out")"
    if ! { [ "$(count '^\^XA$' "$out")" = "$n" ] && [ "$(count '^\^XZ$' "$out")" = "$n" ] &&
           [ "$(count '\^GFA,' "$out")" = "$n" ]; }; then
        die "sorvane-filter did not print $n labels for $doc"
    fi
    cp "$out" "$tmp/filter_$n.zpl"

    rm -f "$tmp"/floor/*
    eval "$(floor_cmd "$doc") > /dev/null"
    local pgm=("$tmp"/floor/*)
    [ "${#pgm[@]}" = "$n" ] || die "pdftoppm did not write $n pages"
    [ "$(head -c 20 "${pgm[0]}" | sed -n 2p)" = "812 1218" ] || die "pdftoppm pages are not 812 x 1218"

    eval "$(cups_cmd "$doc") > $(printf %q "$out")"
    # rastertolabel stores each page as a graphic (~DG, 102 bytes x 1218 rows = 812 dots
    # padded to bytes), prints it in one ^XA..^XZ and deletes it in another.
    if ! { [ "$(count '~DGR:CUPS.GRF,124236,102,' "$out")" = "$n" ] &&
           [ "$(count '\^XGR:CUPS.GRF' "$out")" = "$n" ] &&
           [ "$(count '\^XA' "$out")" = "$((2 * n))" ] && [ "$(count '\^XZ' "$out")" = "$((2 * n))" ]; }; then
        die "pdftoraster | rastertolabel did not print $n 4x6 labels at 203 dpi for $doc"
    fi
    cp "$out" "$tmp/cups_$n.zpl"
}
check_routes "$one_page" 1
check_routes "$long_job" "$pages"

# --- (c) timing ------------------------------------------------------------------------------
routes=(filter floor cups)
declare -A ms peak

median() {  # of the numbers on stdin, one a line
    sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# time_routes KEY DOCUMENT RUNS: sets ms[route,KEY] to each route's median wall time in ms.
if command -v hyperfine >/dev/null; then
    timer="hyperfine, median of"
    time_routes() {
        local route name
        for route in "${routes[@]}"; do
            name=${route}_$1
            # Its advice (e.g. on a slow first run) goes to a file: the table is the report.
            hyperfine --shell bash --style none --warmup 1 --runs "$3" --command-name "$name" \
                --export-csv "$tmp/$name.csv" "$("${route}_cmd" "$2") > /dev/null" >/dev/null 2>"$tmp/$name.log" ||
                { cat "$tmp/$name.log" >&2; die "hyperfine failed on $route"; }
            # Columns: command,mean,stddev,median,user,system,min,max (seconds).
            ms[$route,$1]=$(awk -F, 'NR == 2 { printf "%.1f", $4 * 1000 }' "$tmp/$name.csv")
        done
    }
else
    # Bash's own microsecond clock: /usr/bin/time -f %e rounds to 10 ms, as much as a whole
    # 1-page job takes. The routes take turns, run by run, so a machine that slows down
    # half-way through slows all three alike and the ratios hold.
    timer="loop, routes in turn, median of"
    time_routes() {
        local route i t0 t1
        local -A cmd
        for route in "${routes[@]}"; do
            cmd[$route]="$("${route}_cmd" "$2") > /dev/null"
            eval "${cmd[$route]}"  # warm-up: page cache, dynamic loader
        done
        for ((i = 0; i < $3; i++)); do
            for route in "${routes[@]}"; do
                t0=$EPOCHREALTIME
                eval "${cmd[$route]}"
                t1=$EPOCHREALTIME
                echo "$route $t0 $t1"
            done
        done >"$tmp/times_$1"
        for route in "${routes[@]}"; do
            ms[$route,$1]=$(awk -v r="$route" '$1 == r { print ($3 - $2) * 1000 }' "$tmp/times_$1" | median)
        done
    }
fi

# peak_kib COMMAND: the largest resident set of any one process of the command, in KiB.
if [ -x /usr/bin/time ]; then
    peak_kib() {
        /usr/bin/time -v -o "$tmp/rusage" bash -c "$1 > /dev/null"
        sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$tmp/rusage"
    }
else
    # Linux keeps the same figure for reaped children; python3 reads it.
    peak_kib() {
        python3 -c 'import resource, subprocess, sys
subprocess.run(["bash", "-c", sys.argv[1] + " > /dev/null"], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$1"
    }
fi

echo "timing the 1-page job ..." >&2
time_routes 1 "$one_page" "$runs"
echo "timing the $pages-page job ..." >&2
time_routes "$pages" "$long_job" "$long_runs"
for route in "${routes[@]}"; do
    peak[$route,1]=$(peak_kib "$("${route}_cmd" "$one_page")")
    peak[$route,$pages]=$(peak_kib "$("${route}_cmd" "$long_job")")
done

# --- (d), (e) report -------------------------------------------------------------------------
# Bytes of the ^GFA data fields (":Z64:<base64>:<crc>") per label in the filter's output.
z64_per_page() {
    awk '/\^GFA,/ { sub(/^.*\^GFA,[0-9]+,[0-9]+,[0-9]+,/, ""); bytes += length($0); n++ }
         END { printf "%.0f", n ? bytes / n : 0 }' "$1"
}
bytes_per_page() { echo $(($(wc -c <"$1") / $2)); }
calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }

echo
echo "4x6 label at 203 dpi (812 x 1218 dots); $timer $runs (1 page) / $long_runs ($pages pages) runs"
printf '%-34s %10s %12s %10s %18s %12s\n' "route" "1-page job" "$pages-page job" "per page" \
    "peak RSS 1p / ${pages}p" "ZPL B/page"
row() {  # route, its name, its output bytes per page
    local rss
    rss="$(calc "${peak[$1,1]} / 1024" 0) / $(calc "${peak[$1,$pages]} / 1024" 0) MiB"
    printf '%-34s %7s ms %9s ms %7s ms %18s %12s\n' "$2" "${ms[$1,1]}" "${ms[$1,$pages]}" \
        "$(calc "${ms[$1,$pages]} / $pages")" "$rss" "$3"
}
row filter "sorvane-filter" "$(bytes_per_page "$tmp/filter_$pages.zpl" "$pages")"
row floor "pdftoppm -gray (floor)" "-"
row cups "pdftoraster | rastertolabel (CUPS)" "$(bytes_per_page "$tmp/cups_$pages.zpl" "$pages")"
echo
printf 'filter / floor:  %s x per 1-page job, %s x per page of the %s-page job\n' \
    "$(calc "${ms[filter,1]} / ${ms[floor,1]}" 2)" "$(calc "${ms[filter,$pages]} / ${ms[floor,$pages]}" 2)" "$pages"
printf 'filter / CUPS:   %s x per 1-page job, %s x per page of the %s-page job\n' \
    "$(calc "${ms[filter,1]} / ${ms[cups,1]}" 2)" "$(calc "${ms[filter,$pages]} / ${ms[cups,$pages]}" 2)" "$pages"
printf 'Z64 payload:     %s bytes per page (1-page job), %s bytes per page (%s-page job)\n' \
    "$(z64_per_page "$tmp/filter_1.zpl")" "$(z64_per_page "$tmp/filter_$pages.zpl")" "$pages"

# --- (f) first byte and memory against page count ---------------------------------------------
# Seconds count from the start of the program to the first byte on its standard output; the
# goal is that this stays within 1.2 x the whole 1-page job, whatever the page count, and
# that peak memory stays flat (copies 1: only the copies after the first need the payload).
echo >&2
echo "timing the first byte for 1, $pages and $huge_pages pages ..." >&2
declare -A first whole rss cups_first
# The three lengths take turns run by run, so a slow spell of the machine hits them alike.
{
    read -r first[1] whole[1] rss[1]
    read -r first[$pages] whole[$pages] rss[$pages]
    read -r first[$huge_pages] whole[$huge_pages] rss[$huge_pages]
} < <(python3 "$repo/bench/first_byte.py" "$first_runs" "$filter" 1 u t 1 "" "$one_page" \
          --- "$filter" 1 u t 1 "" "$long_job" --- "$filter" 1 u t 1 "" "$huge_job")
# The CUPS route streams page by page too; its first byte does not depend on the length,
# and its 500-page job alone would take minutes.
cups_first[$huge_pages]=-
{
    read -r cups_first[1] _ _
    read -r cups_first[$pages] _ _
} < <(python3 "$repo/bench/first_byte.py" "$first_runs" bash -c "$(cups_cmd "$one_page")" \
          --- bash -c "$(cups_cmd "$long_job")")
echo
echo "first byte of ZPL on standard output, median of $first_runs runs (copies 1)"
printf '%-8s %16s %14s %22s %14s %20s\n' "pages" "filter 1st byte" "filter job" "1st byte / 1-page job" "filter peak" "CUPS route 1st byte"
for n in 1 "$pages" "$huge_pages"; do
    printf '%-8s %13s ms %11s ms %22s %10s MiB %17s ms\n' "$n" "${first[$n]}" "${whole[$n]}" \
        "$(calc "${first[$n]} / ${whole[1]}" 2)" "$(calc "${rss[$n]} / 1024" 1)" "${cups_first[$n]}"
done


# --- (g) letter pages: contain against actual ------------------------------------------------
# Both from this run, on the same 50 letter pages. contain renders each page within the label
# (812 x 1051 dots for letter); actual renders it at its size at 203 dpi (1726 x 2233) and
# prints the label at 4 x 6 inches instead of shrunk to about 47 %.
contain_cmd() { printf '%q 1 u t 1 svFit=contain %q' "$filter" "$1"; }
actual_cmd() { printf '%q 1 u t 1 svFit=actual %q' "$filter" "$1"; }
for route in contain actual; do
    eval "$("${route}_cmd" "$letter_job") > $(printf %q "$tmp/$route.zpl")"
    [ "$(count '\^GFA,' "$tmp/$route.zpl")" = "$pages" ] || die "svFit=$route did not print $pages labels"
done
routes=(contain actual)
echo >&2
echo "timing the $pages letter pages, contain and actual ..." >&2
time_routes letter "$letter_job" "$long_runs"
for route in "${routes[@]}"; do peak[$route,letter]=$(peak_kib "$("${route}_cmd" "$letter_job")"); done
echo
echo "$pages labels on letter pages at 203 dpi; $timer $long_runs runs"
printf '%-22s %12s %10s %14s %22s\n' "svFit" "$pages-page job" "per page" "peak RSS" "rendered px per page"
printf '%-22s %9s ms %7s ms %10s MiB %22s\n' "contain" "${ms[contain,letter]}" \
    "$(calc "${ms[contain,letter]} / $pages")" "$(calc "${peak[contain,letter]} / 1024" 0)" "812 x 1051 = 853412"
printf '%-22s %9s ms %7s ms %10s MiB %22s\n' "actual" "${ms[actual,letter]}" \
    "$(calc "${ms[actual,letter]} / $pages")" "$(calc "${peak[actual,letter]} / 1024" 0)" "1726 x 2233 = 3854158"
printf 'actual / contain: %s x the time per page for %s x the pixels\n' \
    "$(calc "${ms[actual,letter]} / ${ms[contain,letter]}" 2)" "$(calc "3854158 / 853412" 2)"
