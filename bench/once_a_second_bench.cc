// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// What corvane does on its one-second path, or once a preference change comes in: the CPU time
// of the VM process tree (one /proc walk) and a re-read of the init data. Run by hand:
//   cmake --build build --target once_a_second_bench && build/bench/once_a_second_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/app_init_data.h"
#include "support/proc.h"

namespace {

void BM_ProcessTreeCpuTime(benchmark::State& state) {
    int self = static_cast<int>(getpid());
    for (auto _ : state)  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
        benchmark::DoNotOptimize(process_tree_cpu_time(self));
}
BENCHMARK(BM_ProcessTreeCpuTime);

void BM_ParseInitData(benchmark::State& state) {
    const char* path = CORVANE_SOURCE_DIR "/fuzz/corpus/init_data/full.xml";
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
        FILE* f = fopen(path, "r");
        if (f == nullptr) {
            state.SkipWithError("no sample init data");
            return;
        }
        APP_INIT_DATA aid;
        benchmark::DoNotOptimize(parse_init_data_file(f, aid));
        fclose(f);
    }
}
BENCHMARK(BM_ParseInitData);

}  // namespace

BENCHMARK_MAIN();
