#!/usr/bin/env bash
# Sets everything up and runs every test: dependencies, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then ctest; then the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBROLIX_SANITIZE=ON >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
scripts/tsan.sh
