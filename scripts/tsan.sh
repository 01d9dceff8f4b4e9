#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in build-tsan and runs the threaded ones (by
# default the thread, dispatcher, file cache, database pool thread, realm, session, shared
# session, loader,
# connection set, worker pool, connector and template cache tests; TSAN_TESTS takes another gtest filter). Any race or
# lock-order report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBROLIX_TSAN=ON \
    -DBROLIX_SANITIZE=OFF >/dev/null
cmake --build build-tsan --target xelt_tests
# ThreadSanitizer needs a fixed address-space layout on kernels with wide mmap randomisation
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    "${run[@]}" build-tsan/test/xelt_tests \
    --gtest_filter="${TSAN_TESTS:-Thread*:Dispatcher*:FileCacheTest*:*ConnectionPoolThreads*:*RealmTest.Concurrent*:SessionTest.Concurrent*:*SharedSessionTest.Concurrent*:*SharedSessionTest.Expired*:LoaderThreads*:ConnectionSetTest*:WorkerPoolTest*:ConnectorTest*:TemplateCache.Concurrent*}"
