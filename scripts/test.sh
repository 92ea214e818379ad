#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what it needs, then builds
# and runs the tests four ways: a normal build, an ASan+UBSan build, the
# Apache module under ThreadSanitizer, and the fuzz targets (clang,
# libFuzzer, ASan) for a bounded time each; last, the Debian packages,
# built, installed, run and purged.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

echo "== normal build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest -j"$jobs" --output-on-failure)

echo "== ASan + UBSan build"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSIL_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j"$jobs" --output-on-failure)

echo "== ThreadSanitizer: the module in Apache's threads, under runner kills, checks, management and restarts"
TARGETS="mod_tessil_ap24 mod_tessil tessil-httpd srun-demo" \
  scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIL_TSAN=ON
(cd build-tsan && ctest -j3 --output-on-failure \
  -R "e2e_test_(shared_health|checks|manage|drain|concurrency|faults|forwarding|read_timeout|outages)_apache2")

echo "== fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSIL_FUZZ=ON -DFUZZ_SECONDS="$fuzz_seconds"
(cd build-fuzz && ctest -j"$jobs" --output-on-failure)

echo "== benchmark smoke run (proves bench/run works; the figures mean nothing here)"
bench/run --smoke
bench/run --smoke --backend tomcat --no-micro
bench/run --smoke --websocket --no-micro

echo "== the Debian packages, installed on this machine and purged again (root only)"
TESSIL_BUILD="$PWD/build" TESSIL_SOURCE="$PWD" python3 -m unittest -v tests/package/test_install.py
