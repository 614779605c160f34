#!/usr/bin/env bash
# A tree first configured with the tests and then without them must build an executable that
# reads no test-only environment variable: the seams' define is gone from every compile line and
# the cached choice reads OFF. Usage: test_seams_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake_exe=$1
source_dir=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

configure() { "$cmake_exe" -S "$source_dir" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREVANE_BENCH=OFF "$@" >/dev/null; }

configure -DOSTREVANE_TESTS=ON
if ! grep -q -- '-DOSTREVANE_TEST_SEAMS' "$tree/build.ninja"; then
  echo "FAIL: a tree configured with the tests compiles no file with the test seams" >&2
  exit 1
fi
configure -DOSTREVANE_TESTS=OFF
if grep -q -- '-DOSTREVANE_TEST_SEAMS' "$tree/build.ninja"; then
  echo "FAIL: after the tests were turned off, files are still compiled with the test seams:" >&2
  grep -- '-DOSTREVANE_TEST_SEAMS' "$tree/build.ninja" | head -3 >&2
  exit 1
fi
if ! grep -qx 'OSTREVANE_TEST_SEAMS:BOOL=OFF' "$tree/CMakeCache.txt"; then
  echo "FAIL: the cached OSTREVANE_TEST_SEAMS is not OFF: $(grep OSTREVANE_TEST_SEAMS "$tree/CMakeCache.txt")" >&2
  exit 1
fi
echo "the test seams are off once the tests are"
