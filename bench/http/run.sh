#!/usr/bin/env bash
# The HTTP benchmark: Brolix side by side with nginx (and Tomcat 10 and Kore when
# installed) under wrk on loopback. Builds a Release brolix and the benchmark's servlet
# modules in build-bench-http, then runs bench.py; every option is passed on to it
# (bench/http/run.sh --help lists them).
#
#   bench/http/run.sh                               every case, 3 rounds of 10 s
#   bench/http/run.sh --cases hello,static1k -d 5   some cases, shorter runs
#   BENCH_SKIP_DEPS=1 bench/http/run.sh ...          do not call install-deps.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench-http}

for a in "$@"; do
  if [ "$a" = "-h" ] || [ "$a" = "--help" ]; then
    exec python3 "$here/bench.py" --bin "$build" --servlets "$build/bench/http/servlets" --help
  fi
done

if [ -z "${BENCH_SKIP_DEPS:-}" ]; then
  "$top/scripts/install-deps.sh" bench
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBROLIX_BENCH=ON \
  -DBROLIX_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_http
exec python3 "$here/bench.py" --bin "$build" --servlets "$build/bench/http/servlets" "$@"
