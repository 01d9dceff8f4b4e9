#!/usr/bin/env bash
# Sets everything up and runs the product: dependencies, a release build, then the
# administration command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
build/brolixadmin -v
build/brolixadmin -h
