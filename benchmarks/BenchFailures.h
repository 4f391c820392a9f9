// Failures found after a benchmark's timed loop (a wrong answer, a reference
// or loader left behind): recorded here and labelled on the benchmark, and
// the run ends with a failing exit status. Used in place of SkipWithError
// there, which, when only some repetitions fail, makes this Google Benchmark
// version crash while it computes the aggregates.
//
// Thread contract: any thread.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

class BenchFailures {
public:
    static void fail(benchmark::State& state, const std::string& benchmark, const std::string& what);
    // "benchmark: what", in the order they happened.
    static std::vector<std::string> all();
};
