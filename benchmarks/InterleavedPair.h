// Times two workloads, ours and the limit it is compared with, in
// alternating blocks within one benchmark run, so that whatever the machine
// does meanwhile falls on both. The order within a round flips every round.
//
// report() publishes the benchmark's counters: ours_ns and limit_ns (mean
// time of one operation) and ratio (ours / limit). A workload that returns
// false fails the benchmark: a figure from a wrong answer is no figure.
// Thread contract: one thread (the benchmark's).
#pragma once

#include "BenchFailures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

class InterleavedPair {
public:
    // Runs `ours()` and `limit()` `ops` times each; each returns true when
    // it got the right answer.
    template <class Ours, class Limit>
    void round(int64_t ops, Ours&& ours, Limit&& limit)
    {
        if (oursFirst_) {
            block(ops, ours, oursNs_, oursOps_);
            block(ops, limit, limitNs_, limitOps_);
        } else {
            block(ops, limit, limitNs_, limitOps_);
            block(ops, ours, oursNs_, oursOps_);
        }
        oursFirst_ = !oursFirst_;
    }

    bool failed() const { return failed_; }
    double oursNsPerOp() const { return oursOps_ ? oursNs_ / double(oursOps_) : 0.0; }
    double limitNsPerOp() const { return limitOps_ ? limitNs_ / double(limitOps_) : 0.0; }

    // Sets the counters, and marks the benchmark failed when a workload gave
    // a wrong answer. `itemsPerOp`: the figures are per item when one
    // operation handles several.
    void report(benchmark::State& state, const std::string& benchmark, int itemsPerOp = 1) const
    {
        if (failed_)
            BenchFailures::fail(state, benchmark, "wrong answer");
        state.counters["ours_ns"] = oursNsPerOp() / itemsPerOp;
        state.counters["limit_ns"] = limitNsPerOp() / itemsPerOp;
        state.counters["ratio"] = limitNsPerOp() > 0 ? oursNsPerOp() / limitNsPerOp() : 0.0;
    }

private:
    template <class Work>
    void block(int64_t ops, Work& work, double& totalNs, int64_t& totalOps)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < ops; ++i) {
            if (!work())
                failed_ = true;
        }
        const auto end = std::chrono::steady_clock::now();
        totalNs += std::chrono::duration<double, std::nano>(end - start).count();
        totalOps += ops;
    }

    double oursNs_ = 0;
    double limitNs_ = 0;
    int64_t oursOps_ = 0;
    int64_t limitOps_ = 0;
    bool oursFirst_ = true;
    bool failed_ = false;
};
