#!/usr/bin/env bash
# Builds the fuzz targets with Clang and libFuzzer (in build-fuzz/) and runs each for a
# given time, starting from its seed corpus in fuzz/corpus/<target>:
#
#   fuzz/run.sh [seconds per target] [target...]      (default: 60 s, every target)
#
# New inputs go to build-fuzz/corpus/<target>; a crash is saved as
# build-fuzz/artifacts/<target>-crash-... and stops that target's run. Copy an input
# worth keeping into fuzz/corpus/<target>/: ctest replays every file there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(request chunked multipart cookie url xml hdf template date base64)
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBROLIX_FUZZ=ON -DBROLIX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t: ${seconds}s"
  if ! "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" 2>"build-fuzz/$t.log"; then
    echo "!! $t found a fault: see build-fuzz/$t.log and build-fuzz/artifacts/"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/$t.log" || true
done
exit $status
