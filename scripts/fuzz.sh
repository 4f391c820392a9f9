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
# Targets run side by side, one per core (OVRA_FUZZ_JOBS=N to choose). The
# unpacking targets write to a tmpfs where there is one (/dev/shm, or one
# mounted in a mount namespace of their own), twice as fast as a disk. Each
# run's executions per target are printed and added to
# build-fuzz/executions.tsv (date, target, seconds, executions, per second).
# Exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
all_targets=(catalog_json_fuzzer catalog_cipher_fuzzer package_path_fuzzer repository_index_fuzzer
  repository_index_parse_fuzzer archive_extract_fuzzer streaming_extract_fuzzer)
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all_targets[@]}"); fi

declare -A dictionary=(
  [catalog_json_fuzzer]=fuzz/dict/catalog.dict
  [catalog_cipher_fuzzer]=fuzz/dict/catalog.dict
  [repository_index_fuzzer]=fuzz/dict/index.dict
  [repository_index_parse_fuzzer]=fuzz/dict/index.dict
  [archive_extract_fuzzer]=fuzz/dict/archive.dict
  [streaming_extract_fuzzer]=fuzz/dict/archive.dict
)
# Inputs longer than the largest seed: archives of several chunks that fill
# the unpacker's queue (the harness's chunks are 4 to 32 KiB, its queue 64 KiB).
declare -A max_len=(
  [streaming_extract_fuzzer]=262144
  [archive_extract_fuzzer]=262144
)
# Targets that unpack into a temporary folder.
declare -A unpacks=([archive_extract_fuzzer]=1 [streaming_extract_fuzzer]=1)

# A tmpfs for the unpacking targets: /dev/shm when it is one this user may
# write; else none here (each such target then tries a private mount
# namespace of its own, below).
tmpfs_dir=
if [[ -d /dev/shm && -w /dev/shm && $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  tmpfs_dir=$(mktemp -d /dev/shm/ovra-fuzz.XXXXXX)
  trap 'rm -rf "$tmpfs_dir"' EXIT
fi

# Runs "$@" with TMPDIR on a tmpfs when the target unpacks: the one above,
# or one mounted in a user and mount namespace of its own where the kernel
# allows it; on the disk otherwise.
on_tmpfs() {
  local t=$1
  shift
  if [[ -z "${unpacks[$t]:-}" ]]; then
    "$@"
  elif [[ -n "$tmpfs_dir" ]]; then
    mkdir -p "$tmpfs_dir/$t"
    TMPDIR="$tmpfs_dir/$t" "$@"
  elif unshare --user --map-root-user --mount true 2>/dev/null; then
    unshare --user --map-root-user --mount bash -c \
      'mkdir -p "$0" && mount -t tmpfs -o size=2g tmpfs "$0" && TMPDIR="$0" exec "$@"' \
      "$PWD/$build/tmpfs-$t" "$@"
  else
    "$@"
  fi
}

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
  local options=()
  if [[ -n "${dictionary[$t]:-}" ]]; then options=(-dict="${dictionary[$t]}"); fi
  if [[ -n "${max_len[$t]:-}" ]]; then options+=(-max_len="${max_len[$t]}"); fi
  local work=$build/corpus/$t
  local artifacts=$build/artifacts/$t/
  mkdir -p "$work" "$artifacts"
  local log=$build/fuzz-$t.log

  # Every committed input once, then fuzzing from them and from what earlier
  # runs found.
  if ! on_tmpfs "$t" "$bin" "${common[@]}" "${options[@]}" -runs=0 -artifact_prefix="$artifacts" "${seeds[@]}" >"$log" 2>&1 ||
     ! on_tmpfs "$t" "$bin" "${common[@]}" "${options[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts" \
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
  local rate=$((${runs:-0} / (seconds > 0 ? seconds : 1)))
  echo "$t: $runs executions in ${seconds} s ($rate/s), $corpus inputs in the working corpus" >"$results/$t.passed"
  printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$seconds" "${runs:-0}" "$rate" >"$results/$t.tsv"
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

# Reported in the targets' order, whichever ended first; the executions are
# kept from run to run.
for t in "${targets[@]}"; do
  if [[ -f $results/$t.tsv ]]; then cat "$results/$t.tsv" >>"$build/executions.tsv"; fi
done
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
