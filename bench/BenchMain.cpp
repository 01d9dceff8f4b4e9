/*
 * Calls Build_init, then runs the registered benchmarks; unrecognized arguments exit with status
 * 1.
 */
#include <benchmark/benchmark.h>

#include "kernel/Build.h"

int main(int argc, char **argv) {
    Build_init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
