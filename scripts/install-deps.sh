#!/usr/bin/env bash
# The one list of system packages (Debian 12). Idempotent: installs only what is missing.
#   bash scripts/install-deps.sh          what building and running the programs need
#   bash scripts/install-deps.sh --test   that, and what the tests and benchmarks need too
set -euo pipefail

packages=(
  # build (scdoc makes the manual pages)
  build-essential cmake ninja-build pkg-config scdoc
  # libraries (libpoppler-private-dev: Poppler's renderer itself, kept across pages)
  libpoppler-private-dev libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev zlib1g-dev
  nlohmann-json3-dev libicu-dev
  # the printer application's IPP server (PAPPL 1.3)
  libpappl-dev
  # the desktop window: GTK 3 and WebKitGTK 4.1 (brings glib-compile-resources)
  libwebkit2gtk-4.1-dev
  # the CUPS tools the browser host runs (lpstat, lp)
  cups-client
  # the administrator prompt through which a user who is not root installs the system driver
  pkexec
)
test_packages=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  poppler-utils zxing-cpp-tools zbar-tools python3
  # ipptool, through which the printer application's tests speak IPP to it; ss, which
  # shows where it listens
  cups-ipp-utils iproute2
  # the spooler the end-to-end tests run, the CUPS route the benchmark compares with, and
  # the converters (texttopdf, gstopdf) that bring text and PostScript jobs to the driver's queue
  cups cups-filters
  # ppdc, which builds CUPS' sample ZPL driver for the driver benchmark to compare with
  cups-ppdc
  # LPrint, the printer application the printer application's benchmark compares with
  lprint
  # the real browser the native-messaging and page tests drive (node brings npm), and a
  # Chinese font so the page's Chinese texts render in its screenshots
  chromium nodejs fonts-wqy-microhei
  # the desktop window's test: a private X server, window control, window properties, screenshots
  xvfb xdotool x11-utils imagemagick
  # the Debian package's test: cpack's dpkg-shlibdeps, lintian, and the checks of the desktop
  # entry and the AppStream metainfo
  dpkg-dev file lintian desktop-file-utils appstream
)

case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
