#!/usr/bin/env bash
# The Debian package end to end, as root: makes it with cpack in a build folder, checks its
# contents and lintian's verdict, installs it with apt-get, prints a PDF through the installed
# filter and PPD to the installed virtual printer, and removes and purges it again, checking
# that nothing of it stays. scripts/test.sh runs it after the tests of its normal build.
#   bash scripts/package-test.sh [BUILD_DIR]     (default: build)
#
# It changes the real system: the package is installed system-wide, and removed again at the
# end whatever happens (a trap). Files of ours already in the driver's system folders (from
# `cmake --install` or the window's driver installer) are set aside first and put back after.
# The print goes through a private cupsd on a local socket (the system's cupsd is never
# touched) whose ServerBin and DataDir are the system's, so CUPS runs the installed filter from
# /usr/lib/cups/filter and finds the installed PPD under /usr/share/ppd.
# The printer application runs as its service does, as its own user (through systemd where
# systemd runs, otherwise started here the way the unit says), and a label goes through it too.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath "${1:-build}")

fail() {
  echo "package test: FAIL: $*" >&2
  exit 1
}
say() { echo "package test: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  # As the end-to-end tests: in CI a missing precondition is a failure, not a skip.
  if [ -n "${CI:-}" ] && [ "${CI}" != 0 ]; then fail "needs root (it installs the package)"; fi
  say "skipped: needs root (it installs the package)"
  exit 0
fi
if dpkg-query -W -f='${Status}' sorvane 2>/dev/null | grep -q 'installed'; then
  fail "a sorvane package is installed on this machine; this test installs and removes its own: remove that one first"
fi

# The driver's tests of every checkout on this machine take turns at the system driver's files
# through a lock on /tmp itself (tests/support/sorvane_test/driver_files_guard.hpp): so does
# this script, for its whole run.
exec {driver_lock}</tmp
flock -w 1800 "$driver_lock" || fail "the system driver's files stayed locked for 30 minutes"

work=$(mktemp -d /tmp/sorvane-package-XXXXXX)
chmod 0755 "$work"
cupsd_pid=""
printer_pid=""
app_pid=""
app_runtime=""
installed=0
unit=/usr/lib/systemd/system/sorvane-printer-app.service
systemd_runs=0
[ "$(ps -p 1 -o comm=)" = systemd ] && systemd_runs=1
# Our files that were in the system folders before the test, kept aside here.
aside="$work/aside"
mkdir -p "$aside"
kept_paths=(/usr/lib/cups/filter/sorvane-filter /usr/share/ppd/sorvane)

finish() {
  local status=$?
  set +e
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; fi
  if [ -n "$app_runtime" ]; then rm -rf "$app_runtime"; fi
  if [ -n "$printer_pid" ]; then kill "$printer_pid" 2>/dev/null; wait "$printer_pid" 2>/dev/null; fi
  if [ -n "$cupsd_pid" ]; then kill "$cupsd_pid" 2>/dev/null; wait "$cupsd_pid" 2>/dev/null; fi
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq sorvane >/dev/null 2>&1
  fi
  for path in "${kept_paths[@]}"; do
    if [ -e "$aside$path" ]; then
      rm -rf "$path"
      mkdir -p "$(dirname "$path")"
      mv "$aside$path" "$path"
    fi
  done
  if [ $status -ne 0 ] && [ -s "$work/app.log" ]; then
    echo "--- the printer application's log (last 30 lines):" >&2
    tail -n 30 "$work/app.log" >&2
  fi
  if [ $status -ne 0 ] && [ -f "$work/cups/log/error_log" ]; then
    echo "--- the private cupsd's error log (last 60 lines):" >&2
    tail -n 60 "$work/cups/log/error_log" >&2
  fi
  rm -rf "$work"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

for path in "${kept_paths[@]}"; do
  if [ -e "$path" ]; then
    mkdir -p "$aside$(dirname "$path")"
    mv "$path" "$aside$path"
  fi
done

# --- The package.
say "building the package in $build"
rm -f "$build"/sorvane_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$build"/sorvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one sorvane_*.deb in $build, found: ${debs[*]}"
deb=${debs[0]}
say "made $(basename "$deb")"

# Its files: every one we ship, and nothing from the build or the tests.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed -e 's|^\./|/|' -e 's|/$||' | sort >"$work/contents"
expected=(
  /usr/bin/sorvane-desk
  /usr/bin/sorvane-virtual-printer
  /usr/bin/sorvane-printer-app
  /usr/lib/systemd/system/sorvane-printer-app.service
  /usr/lib/tmpfiles.d/sorvane-printer-app.conf
  /usr/lib/cups/filter/sorvane-filter
  /usr/share/ppd/sorvane/Sorvane_TQ418.ppd
  /usr/share/applications/sorvane.desktop
  /usr/share/icons/hicolor/scalable/apps/sorvane.svg
  /usr/share/metainfo/com.sorvane.zebra.metainfo.xml
  /usr/share/man/man1/sorvane-desk.1.gz
  /usr/share/man/man1/sorvane-filter.1.gz
  /usr/share/man/man1/sorvane-printer-app.1.gz
  /usr/share/man/man1/sorvane-virtual-printer.1.gz
  /usr/share/doc/sorvane/copyright
  /usr/share/doc/sorvane/changelog.Debian.gz
)
for file in "${expected[@]}"; do
  grep -qxF "$file" "$work/contents" || fail "$file is missing from the package; it has:
$(cat "$work/contents")"
done
# The window's module and worker sit in the library folder the program looks in.
for name in sorvane-desk-window.so sorvane-desk-worker; do
  grep -qE "^/usr/lib/([^/]+/)?sorvane/$name\$" "$work/contents" || fail "$name is missing from the package"
done
if grep -E 'test|probe|dispatch|bench|/usr/include|\.a$|LICENSE' "$work/contents"; then
  fail "the package carries files it should not (above)"
fi
dpkg-deb -f "$deb" Package | grep -qx sorvane || fail "the package is not named sorvane"
dpkg-deb -f "$deb" Depends | grep -q 'libpoppler' || fail "dpkg-shlibdeps gave no library dependencies: $(dpkg-deb -f "$deb" Depends)"

# Debian's hardening on every program and library of ours: relocations resolved at start and
# then read-only, position-independent, stack canaries, and fortified libc calls.
dpkg-deb -x "$deb" "$work/unpacked"
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  name=${file#"$work/unpacked"}
  readelf -h "$file" | grep -q 'Type:[[:space:]]*DYN' || fail "$name is not position-independent"
  readelf -lW "$file" | grep -q 'GNU_RELRO' || fail "$name has no read-only relocations (GNU_RELRO)"
  readelf -dW "$file" | grep -qE '\(BIND_NOW\)|\(FLAGS(_1)?\).*\bNOW\b' || fail "$name does not bind at start (-z now)"
  readelf --dyn-syms -W "$file" >"$work/symbols"
  grep -qw '__stack_chk_fail' "$work/symbols" || fail "$name has no stack protector"
  grep -qE ' __[a-z_]+_chk(@|$)' "$work/symbols" || fail "$name calls no fortified libc function"
done < <(find "$work/unpacked/usr" -type f -perm -u+x -print0; find "$work/unpacked/usr" -type f -name '*.so' -print0)

# lintian: no error. Its warnings are listed for the reader.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log"; then fail "lintian found errors (above)"; fi

# --- Installed.
# A file of the package already there (a `cmake --install --prefix /usr`) would be taken over by
# it and then removed with it.
for file in "${expected[@]}"; do
  [ ! -e "$file" ] || fail "$file exists before the package is installed: remove it first"
done
say "installing"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
installed=1
dpkg -L sorvane | sort >"$work/owned"

filter=/usr/lib/cups/filter/sorvane-filter
[ "$("$filter" --version)" = "sorvane-filter $(dpkg-query -W -f='${Version}' sorvane | sed 's/-[^-]*$//')" ] ||
  fail "sorvane-filter --version says '$("$filter" --version)'"
sorvane-desk --version >/dev/null || fail "sorvane-desk --version failed"
sorvane-virtual-printer --version >/dev/null || fail "sorvane-virtual-printer --version failed"
man -w sorvane-filter >/dev/null 2>&1 || [ ! -x /usr/bin/man ] || fail "man does not find sorvane-filter(1)"
desktop-file-validate /usr/share/applications/sorvane.desktop || fail "the installed desktop entry is not valid"
appstreamcli validate --no-net /usr/share/metainfo/com.sorvane.zebra.metainfo.xml >/dev/null ||
  fail "the installed metainfo is not valid"

# A private cupsd on a local socket, with the system's ServerBin and DataDir (see above).
cups="$work/cups"
mkdir -p "$cups"/{spool/tmp,cache,state,log,ppd}
cat >"$cups/cups-files.conf" <<EOF
ServerRoot $cups
RequestRoot $cups/spool
CacheDir $cups/cache
StateDir $cups/state
TempDir $cups/spool/tmp
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
Printcap $cups/printcap
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
SystemGroup root
CreateSelfSignedCerts no
EOF
cat >"$cups/cupsd.conf" <<EOF
LogLevel debug
MaxLogSize 0
Listen $cups/cups.sock
ServerName localhost
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
EOF
/usr/sbin/cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" >"$cups/log/cupsd.out" 2>&1 &
cupsd_pid=$!
export CUPS_SERVER="$cups/cups.sock"
wait_for() { # SECONDS COMMAND...: polls the command until it succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
lpstat_running() { lpstat -r | grep -q 'is running'; }
wait_for 30 lpstat_running || fail "the private cupsd did not start: $(cat "$cups/log/cupsd.out")"

# The installed PPD is offered to printer dialogs.
lpinfo -m >"$work/models" 2>&1 || fail "lpinfo -m failed: $(cat "$work/models")"
model=$(awk '/[Ss]orvane/ && /Sorvane_TQ418\.ppd/ {print $1; exit}' "$work/models")
[ -n "$model" ] || fail "lpinfo -m lists no Sorvane driver:
$(cat "$work/models")"
say "lpinfo -m: $(grep -F "$model" "$work/models")"

# The installed virtual printer on a free port of 127.0.0.1, and a queue for it on that driver.
labels="$work/labels"
sorvane-virtual-printer --listen 127.0.0.1:0 --out "$labels" >"$work/printer.out" 2>"$work/printer.err" &
printer_pid=$!
listening() { grep -q '^Listening on 127\.0\.0\.1:[0-9]' "$work/printer.out"; }
wait_for 30 listening || fail "the virtual printer did not start: $(cat "$work/printer.err")"
address=$(sed -n 's/^Listening on //p' "$work/printer.out" | head -n 1)
lpadmin -p Sorvane_Package_Test -E -v "socket://$address" -m "$model" || fail "lpadmin -m $model failed"

say "printing tests/data/label_4x6.pdf to socket://$address"
lp -d Sorvane_Package_Test "$source_dir/tests/data/label_4x6.pdf" >/dev/null || fail "lp failed"
# The printer's line for a label comes once its file is written.
label_arrived() { grep -q 'label-001\.png' "$work/printer.out"; }
wait_for 120 label_arrived || fail "no label arrived at the virtual printer; it said:
$(cat "$work/printer.out" "$work/printer.err")"
compgen -G "$labels/job-*-label-001.png" >/dev/null || fail "the label's PNG is not in $labels"
grep -q 'label-001.png 812x1218 dots 4.00x6.00 in' "$work/printer.out" ||
  fail "the label is not a 4x6 label at 203 dpi: $(cat "$work/printer.out")"
[ ! -s "$work/printer.err" ] || fail "the virtual printer reported errors: $(cat "$work/printer.err")"
say "a label arrived: $(grep 'label-001.png' "$work/printer.out")"

kill "$cupsd_pid"
wait "$cupsd_pid" 2>/dev/null || true
cupsd_pid=""
unset CUPS_SERVER

# --- The printer application as its service runs it.
service_user=$(sed -n 's/^User=//p' "$unit")
[ -n "$service_user" ] && [ "$service_user" != root ] || fail "the unit runs the server as '${service_user:-root}'"
getent passwd "$service_user" >/dev/null || fail "the package made no user $service_user"
id -nG "$service_user" | grep -qw lp || fail "$service_user is not in group lp: $(id -nG "$service_user")"
state_dir=/var/lib/sorvane-printer-app
spool_dir=/var/spool/sorvane-printer-app
for dir in "$state_dir" "$spool_dir"; do
  [ "$(stat -c '%U %a' "$dir")" = "$service_user 700" ] || fail "$dir is $(stat -c '%U %a' "$dir")"
done
if [ "$systemd_runs" = 1 ]; then
  # The package started it.
  wait_for 30 systemctl is-active --quiet sorvane-printer-app || fail "the service is not running: $(systemctl status sorvane-printer-app)"
  app_pid_of() { systemctl show -p MainPID --value sorvane-printer-app; }
else
  # No systemd: what the unit asks of it, done here. Its runtime folder, a umask, its user with
  # its groups and a clean environment, and a /tmp of its own.
  umask_value=$(sed -n 's/^UMask=//p' "$unit")
  runtime=$(sed -n 's/^RuntimeDirectory=//p' "$unit")
  runtime_mode=$(sed -n 's/^RuntimeDirectoryMode=//p' "$unit")
  read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  [ -n "$umask_value" ] && [ -n "$runtime" ] && [ ${#exec_start[@]} -gt 1 ] || fail "the unit lacks UMask, RuntimeDirectory or ExecStart"
  app_runtime=/run/$runtime
  install -d -o "$service_user" -g "$service_user" -m "${runtime_mode:-0755}" "$app_runtime"
  install -d -o "$service_user" -g "$service_user" -m 0700 "$work/app-tmp"
  say "starting ${exec_start[*]} as $service_user"
  (cd / && umask "$umask_value" && exec setpriv --reuid="$service_user" --regid="$service_user" --init-groups --reset-env -- \
    env TMPDIR="$work/app-tmp" "${exec_start[@]}") >"$work/app.log" 2>&1 &
  app_pid=$!
  app_pid_of() { echo "$app_pid"; }
fi
# The sub-commands reach it where they look for root's server, through the link.
socket_there() { [ -S /run/sorvane-printer-app.sock ]; }
wait_for 30 socket_there || fail "no server socket behind /run/sorvane-printer-app.sock: $(ls -l /run/sorvane-printer-app* 2>&1)"
sorvane-printer-app status >"$work/status.out" 2>&1 || fail "root does not reach the server: $(cat "$work/status.out")"
[ "$(ps -o user= -p "$(app_pid_of)")" = "$service_user" ] || fail "the server runs as $(ps -o user= -p "$(app_pid_of)")"
sorvane-printer-app add -d Package_Test -m sorvane_203dpi -v "socket://$address" || fail "root could not add a printer"
# Any local user prints through it. status first: where it finds no server it says so, where
# submit would start a private server of that user's own.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- "$@"; }
as_nobody sorvane-printer-app status >"$work/status.out" 2>&1 || fail "nobody does not reach the server: $(cat "$work/status.out")"
install -m 0644 "$source_dir/tests/data/label_4x6.pdf" "$work/label_4x6.pdf"
as_nobody sorvane-printer-app submit -d Package_Test "$work/label_4x6.pdf" >/dev/null || fail "nobody could not print"
service_label_arrived() { [ "$(grep -c 'label-001\.png 812x1218 dots 4.00x6.00 in' "$work/printer.out")" -ge 2 ]; }
wait_for 60 service_label_arrived || fail "no label from the printer application arrived; the printer said:
$(cat "$work/printer.out" "$work/printer.err")"
say "a label arrived through the service: $(grep 'label-001.png' "$work/printer.out" | tail -n 1)"
state_file=$state_dir/sorvane-printer-app.state
state_saved() { grep -q Package_Test "$state_file"; }
wait_for 30 state_saved || fail "the printer was not saved in $state_file"
# Everything it made is its own and private.
stray=$(find "$state_dir" "$spool_dir" \( ! -user "$service_user" -o -type d ! -perm 0700 -o -type f ! -perm 0600 \) \
  -printf '%u %m %p\n')
[ -z "$stray" ] || fail "not private to $service_user (owner, mode, path):
$stray"
[ "$(stat -c '%U %a' "$state_file")" = "$service_user 600" ] || fail "$state_file is $(stat -c '%U %a' "$state_file")"

if [ "$systemd_runs" = 1 ]; then
  systemctl stop sorvane-printer-app
else
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  rm -rf "$app_runtime"
  app_runtime=""
fi
kill "$printer_pid"
wait "$printer_pid" 2>/dev/null || true
printer_pid=""

# --- Removed, then purged: nothing of ours stays (folders the system had anyway do).
say "removing"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq sorvane >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq sorvane >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=0
left=()
while IFS= read -r path; do
  [ -e "$path" ] || continue
  # A folder the package shares with the system (/usr/bin, /usr/share/man/man1) is not ours.
  if [ -d "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  if [ -d "$path" ] && [ -n "$(ls -A "$path")" ]; then continue; fi
  left+=("$path")
done <"$work/owned"
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
for file in "${expected[@]}"; do [ ! -e "$file" ] || fail "$file is still there"; done
[ ! -e /usr/share/ppd/sorvane ] || fail "/usr/share/ppd/sorvane is still there"
# The service's folders, its socket's link and its enablement go with the purge; its user stays.
for path in "$state_dir" "$spool_dir" /run/sorvane-printer-app.sock \
  /etc/systemd/system/multi-user.target.wants/sorvane-printer-app.service /etc/systemd/system/sorvane-printer-app.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is still there after purge"
done
say "PASS"
