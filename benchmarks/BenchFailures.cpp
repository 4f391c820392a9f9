/*
 * Marks a failed benchmark in its own output and gathers the failures of the whole run in one list
 * under a mutex.
 */
#include "BenchFailures.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<std::string>& failures()
{
    static std::vector<std::string> list;
    return list;
}

} // namespace

void BenchFailures::fail(benchmark::State& state, const std::string& benchmark, const std::string& what)
{
    state.SetLabel("FAILED: " + what);
    state.counters["failed"] = 1;
    std::lock_guard<std::mutex> lock(g_mutex);
    failures().push_back(benchmark + ": " + what);
}

std::vector<std::string> BenchFailures::all()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is made before the lock is released.
    return failures();
}
