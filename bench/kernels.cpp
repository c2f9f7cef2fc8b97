#include <benchmark/benchmark.h>
#include "quiltra.cpp"
BENCHMARK_MAIN();
