#!/usr/bin/env bash
# Sets everything up and runs every test: dependencies, a GCC build with AddressSanitizer
# and UndefinedBehaviorSanitizer, the tree built again with Clang (scripts/clang.sh, no
# tests run), then ctest; then the threaded tests under ThreadSanitizer. A compiler
# warning fails either build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBROLIX_SANITIZE=ON \
    -DBROLIX_WERROR=ON >/dev/null
cmake --build build-test
scripts/clang.sh
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
scripts/tsan.sh
