#!/usr/bin/env bash
# Runs every benchmark against the release build given as $1.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
for bench in "$here"/*.sh; do
  [ "$(basename "$bench")" = run.sh ] && continue
  echo "== $(basename "$bench" .sh)"
  "$bench" "$build"
done
