#!/usr/bin/env bash
# Runs every benchmark binary of the build.
set -euo pipefail
build_dir="$1"
shopt -s nullglob
for b in "$build_dir"/bench/*/bench_* "$build_dir"/bench/bench_*; do
  [[ -x "$b" && ! -d "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b"
done
