#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test; checks the
# installed tree, the example host built against it and the .deb; builds the
# libraries under clang's thread-safety analysis; then the whole suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer (with leak checking), the
# concurrency tests under ThreadSanitizer, and every fuzz target on its
# committed inputs and for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
started=$SECONDS

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_WERROR="$werror" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900
# The stress test's duration and call counts (ctest keeps passing output in its log).
stress_figures() { grep -h '^stress:' "$1/Testing/Temporary/LastTest.log" || true; }
stress_figures build
echo "test.sh: plain build and tests done after $((SECONDS - started)) s"

# The threads of one fetch (chunk writers, unpacker, hasher, entry writer,
# manifest digest) pinned to one core and to two, repeated: orderings that
# many idle cores hide, such as a writer making room before the feeder has
# seen "full", happen there.
allowed=()
IFS=, read -ra spans <<< "$(taskset -pc $$ | sed 's/.*: //')"
for span in "${spans[@]}"; do
  for ((cpu = ${span%-*}; cpu <= ${span#*-}; cpu++)); do allowed+=("$cpu"); done
done
pinned_filter='StreamingExtractorTest.*:BlockLendingTest.*:ManifestRecorderTest.*:ArchiveSafetyTest.*'
for cpus in "${allowed[0]}" "${allowed[0]},${allowed[1]:-${allowed[0]}}"; do
  log=build/pinned-$cpus.log
  if ! timeout 900 taskset -c "$cpus" build/bin/repository_local --gtest_filter="$pinned_filter" --gtest_repeat=6 \
    --gtest_brief=1 >"$log" 2>&1; then
    echo "test.sh: the fetch threads failed pinned to CPUs $cpus:" >&2
    grep -v -e '^\[==========\]' -e '^\[  PASSED  \]' "$log" | tail -n 60 >&2
    exit 1
  fi
done
echo "test.sh: fetch threads pinned to one and two cores done after $((SECONDS - started)) s"

# What a user installs: the tree, the example host against it, the .deb.
scripts/install-check.sh build
echo "test.sh: install check done after $((SECONDS - started)) s"

# The thread rules the compiler checks (sync/OvraThreadAnnotations.h): the
# libraries once with clang, -Wthread-safety and the lock order (-beta), every
# finding an error. A debug build, so the thread checks are the real ones.
# Nothing runs from it.
CC=clang CXX=clang++ cmake -S . -B build-thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRA_WERROR=ON \
  -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta" >/dev/null
cmake --build build-thread-safety -j "$jobs" --target addons/ovradeploy/all
echo "test.sh: thread-safety analysis done after $((SECONDS - started)) s"

# The sanitizer builds check warnings in the build above only: GCC's
# instrumentation makes -Wmaybe-uninitialized report paths that cannot happen.
sanitized=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_WERROR=OFF -DOVRA_BUILD_BENCHMARKS=OFF)

# AddressSanitizer + UndefinedBehaviorSanitizer, every test.
cmake -S . -B build-asan "${sanitized[@]}" -DOVRA_SANITIZE="address;undefined" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
stress_figures build-asan
echo "test.sh: AddressSanitizer run done after $((SECONDS - started)) s"

# ThreadSanitizer, the concurrency tests: loads end to end, the download
# object, the stress test, the plug-in loader, and the repository client beside
# Qt Network's own transfer thread and its own workers (on file://, against nginx
# with and without TLS, through a proxy, under a rate cap, across mirrors, with
# staged releases, and asking a private system bus through Qt's D-Bus thread
# whether to download), and its delivery over slow and faulty links (faults
# ridden out inside one fetch; its waits are bounds, not sleeps, wide enough
# for the sanitizer's slowdown). The repository's
# fault-injection test checks answers to server failures rather than threads;
# it runs in the two builds above. Without address-space
# randomisation when possible: ThreadSanitizer's fixed memory layout collides
# with some kernels' wider randomisation.
tsan_tests=(delivery_test delivery_no_application_test stress_test hostservices_loader repository_local repository_http repository_network repository_polite repository_mirrors repository_rollout repository_conditions repository_delivery)
cmake -S . -B build-tsan "${sanitized[@]}" -DOVRA_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
tsan_filter="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
  "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -R "$tsan_filter"
stress_figures build-tsan
echo "test.sh: ThreadSanitizer run done after $((SECONDS - started)) s"

# The fuzz targets: committed seeds and regressions, then 20 s each.
scripts/fuzz.sh 20
echo "test.sh: all done after $((SECONDS - started)) s"
