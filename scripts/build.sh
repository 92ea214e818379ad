#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds into DIR (only the
# targets named in $TARGETS when it is set).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" "$@" >/dev/null
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
