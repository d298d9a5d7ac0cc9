#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything, and runs every test:
# once in a normal build, once more under AddressSanitizer and UndefinedBehaviorSanitizer.
#   bash scripts/test.sh [CTEST_ARGS...]   e.g. -L e2e, -LE 'e2e|fuzz', -R Filter
# Arguments go to both ctest runs unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test

# The browser tests' locked playwright-core (no browser download: they drive Debian's Chromium).
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

jobs=$(nproc)
# End-to-end tests that need root (a private cupsd) fail instead of skipping.
export CI=${CI:-1}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DSORVANE_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" "$@")
# The Debian package of that build, installed, used and removed again (root only). Only in a
# whole run: a run that picks tests with ctest arguments picks no package test.
if (($# == 0)); then
  bash scripts/package-test.sh build
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON -DSORVANE_WERROR=ON
cmake --build build-asan -j "$jobs"
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/../scripts/ubsan.supp" \
    LSAN_OPTIONS="suppressions=$PWD/../scripts/lsan.supp:print_suppressions=0" \
    ctest --output-on-failure -j "$jobs" "$@")
