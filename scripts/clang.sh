#!/usr/bin/env bash
# Builds the whole tree with Clang 14 in build-clang (the framework, the programs, the
# example servlets, the tests, the benchmarks and the fuzz targets' replay runner), any
# warning an error. It runs nothing: the GCC build of scripts/test.sh runs the tests, and
# this build keeps the tree clean on the project's second compiler. Compiles go through
# ccache like every build's.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBROLIX_BENCH=ON -DBROLIX_WERROR=ON >/dev/null
cmake --build build-clang
