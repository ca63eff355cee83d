#!/usr/bin/env bash
# Runs every unit and end-to-end test in the release build and the sanitizer
# build. End-to-end tests need root (they build a private namespace box).
set -euo pipefail
release=$1 asan=$2
jobs=$(nproc)
status=0
for dir in "$release" "$asan"; do
  echo "== tests in $dir"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900; then
    status=1
  fi
done
exit $status
