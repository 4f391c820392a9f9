#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in Release (build-bench),
# runs the suite OVRA_BENCH_RUNS times (5 unless more are asked for), each
# run followed by the memory probes at 1,000, 10,000 and 100,000 resources,
# and writes docs/benchmarks.md: each of our figures beside the limit it is
# compared with, measured in the same run, as the median over the runs with
# its spread. The profile notes (benchmarks/ProfileNotes.md) are appended.
# About 15 minutes, and the 8 GB rows need about 30 GB free in the
# temporary folder. Benchmarks are not tests: nothing here fails on a slow
# figure, only on a wrong answer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

runs=${OVRA_BENCH_RUNS:-5}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || (( runs < 5 )); then
  echo "bench: OVRA_BENCH_RUNS must be a number of at least 5" >&2
  exit 2
fi
build=build-bench
results="$build/bench-results"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target ovra_bench ovra_bench_memory ovra_bench_report
rm -rf "$results"
mkdir -p "$results"

suite=()
memory=()
for run in $(seq 1 "$runs"); do
  echo "bench: run $run of $runs: the suite (JSON into $results/suite-$run.json)" >&2
  "$build/bin/ovra_bench" --benchmark_format=json >"$results/suite-$run.json"
  suite+=("$results/suite-$run.json")
  for resources in 1000 10000 100000; do
    echo "bench: run $run of $runs: memory of a $resources-resource catalogue" >&2
    # A probe that fails leaves its row out; the report says so.
    if "$build/bin/ovra_bench_memory" "$resources" "$results/memory-$resources-$run.json" >/dev/null; then
      memory+=("$results/memory-$resources-$run.json")
    fi
  done
done
"$build/bin/ovra_bench_report" docs/benchmarks.md benchmarks/ProfileNotes.md "${suite[@]}" -- "${memory[@]}"
echo "bench: wrote docs/benchmarks.md" >&2
