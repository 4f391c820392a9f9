#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in Release (build-bench),
# runs them, and writes docs/benchmarks.md: each of our figures beside the
# limit it is compared with, measured in the same run. About 5 minutes on 2
# cores. Benchmarks are not tests: nothing here fails on a slow figure, only
# on a wrong answer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build-bench
results="$build/bench-results"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target ovra_bench ovra_bench_memory ovra_bench_report
mkdir -p "$results"

echo "bench: running the benchmark suite (JSON into $results/benchmarks.json)" >&2
"$build/bin/ovra_bench" --benchmark_format=json >"$results/benchmarks.json"
echo "bench: measuring the memory of a 10,000-resource catalogue" >&2
"$build/bin/ovra_bench_memory" "$results/memory.json" >/dev/null
"$build/bin/ovra_bench_report" "$results/benchmarks.json" "$results/memory.json" docs/benchmarks.md
echo "bench: wrote docs/benchmarks.md" >&2
