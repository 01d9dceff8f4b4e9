#!/usr/bin/env bash
# A long run of the end-to-end torture test (test/e2e/test_torture.py): random plain and
# TLS traffic, every answer checked in order, against a Release brolix. Builds brolix and
# the echo servlet in build-soak (or the build directory given by SOAK_BUILD_DIR), then
# runs the test; the seed it prints replays the same client choices.
#
#   bench/soak.sh                        10 minutes, a random seed
#   bench/soak.sh -s 3600 --seed 42      an hour, seed 42
#   SOAK_BUILD_DIR=build-test bench/soak.sh -s 120   an existing (e.g. sanitizer) build
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${SOAK_BUILD_DIR:-$top/build-soak}
seconds=600
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -s|--seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ -z "${SOAK_BUILD_DIR:-}" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target brolix brolixadmin servlet_echo
# As ctest runs it: from the test build directory, which holds servlets/e2e/echo.clazz
cd "$build/test"
exec env BROLIX_TEST_SERVLETS="$build/test/servlets/v1" \
  python3 "$top/test/e2e/test_torture.py" --bin "$build" --seconds "$seconds" ${args[@]+"${args[@]}"}
