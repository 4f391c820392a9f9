#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz and runs them: first every seed (fuzz/corpus/) and
# every input that once failed (fuzz/regressions/), then each target for a
# bounded time.
#
#   scripts/fuzz.sh                 # 600 s per target
#   scripts/fuzz.sh 20              # 20 s per target (what scripts/test.sh runs)
#   scripts/fuzz.sh 3600 catalog_json_fuzzer ...   # chosen targets only
#
# New inputs go to build-fuzz/corpus/<target>/ (kept between runs, never into
# the repository); a failing input is left in build-fuzz/artifacts/<target>/.
# Targets run side by side, one per core (OVRA_FUZZ_JOBS=N to choose).
# Exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
all_targets=(catalog_json_fuzzer catalog_cipher_fuzzer package_path_fuzzer repository_index_fuzzer archive_extract_fuzzer streaming_extract_fuzzer)
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all_targets[@]}"); fi

declare -A dictionary=(
  [catalog_json_fuzzer]=fuzz/dict/catalog.dict
  [catalog_cipher_fuzzer]=fuzz/dict/catalog.dict
  [repository_index_fuzzer]=fuzz/dict/index.dict
)

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVRA_BUILD_FUZZERS=ON -DOVRA_SANITIZE="address;undefined" -DOVRA_WERROR="${OVRA_WERROR:-OFF}" \
  -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j "$(nproc)" --target ovra_fuzzers

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
common=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=1)

# Each fuzzer is one process on one thread: as many run at once as there are
# cores, so each still has a core of its own for its whole time.
jobs=${OVRA_FUZZ_JOBS:-$(nproc)}
results=$build/results
rm -rf "$results"
mkdir -p "$results"

fuzz_one() {
  local t=$1
  local bin=$build/fuzz/$t
  local seeds=(fuzz/corpus/$t)
  if [[ -d fuzz/regressions/$t ]]; then seeds+=(fuzz/regressions/$t); fi
  local dict=()
  if [[ -n "${dictionary[$t]:-}" ]]; then dict=(-dict="${dictionary[$t]}"); fi
  local work=$build/corpus/$t
  local artifacts=$build/artifacts/$t/
  mkdir -p "$work" "$artifacts"
  local log=$build/fuzz-$t.log

  # Every committed input once, then fuzzing from them and from what earlier
  # runs found.
  if ! "$bin" "${common[@]}" "${dict[@]}" -runs=0 -artifact_prefix="$artifacts" "${seeds[@]}" >"$log" 2>&1 ||
     ! "$bin" "${common[@]}" "${dict[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts" \
         "$work" "${seeds[@]}" >>"$log" 2>&1; then
    {
      echo "fuzz: $t FAILED; see $log and $artifacts"
      grep -E 'ERROR|violated|SUMMARY|Test unit written' "$log" | head -20 || true
    } >"$results/$t.failed"
    return
  fi
  local runs corpus
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$')
  corpus=$(find "$work" -type f | wc -l)
  echo "$t: $runs executions in ${seconds} s, $corpus inputs in the working corpus" >"$results/$t.passed"
}

running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

# Reported in the targets' order, whichever ended first.
failed=()
summary=()
for t in "${targets[@]}"; do
  if [[ -f $results/$t.passed ]]; then
    summary+=("$(cat "$results/$t.passed")")
  else
    if [[ -f $results/$t.failed ]]; then cat "$results/$t.failed" >&2; else echo "fuzz: $t ended without a result" >&2; fi
    failed+=("$t")
  fi
done

printf 'fuzz: %s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]} (copy each failing input into fuzz/regressions/<target>/ once fixed)" >&2
  exit 1
fi
