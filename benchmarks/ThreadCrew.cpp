/*
 * Workers sleep until run() raises the generation number, do their share outside the lock, then
 * count themselves out under it; the last one wakes run(). The round's fields are shared by all
 * threads and change only under the mutex.
 */
#include "ThreadCrew.h"

#include <chrono>

ThreadCrew::ThreadCrew(int threads, std::function<bool(int64_t ops)> work)
    : work_(std::move(work))
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { loop(i); });
}

ThreadCrew::~ThreadCrew()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

ThreadCrew::Result ThreadCrew::run(int threads, int64_t opsPerThread)
{
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = threads < int(threads_.size()) ? threads : int(threads_.size());
    ops_ = opsPerThread;
    remaining_ = active_;
    allOk_ = true;
    ++generation_;
    const auto start = std::chrono::steady_clock::now();
    wake_.notify_all();
    // The wait releases the mutex held since the round was set up, so no worker can begin before
    // the clock starts.
    done_.wait(lock, [this] { return remaining_ == 0; });
    const auto end = std::chrono::steady_clock::now();
    return Result{std::chrono::duration<double>(end - start).count(), allOk_};
}

void ThreadCrew::loop(int index)
{
    uint64_t seen = 0;
    for (;;) {
        int64_t ops = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            // Noted even by workers sitting this round out, or their wait would return at once and
            // spin. With 8 threads and run(2, n), indexes 2 to 7 go back to sleep.
            seen = generation_;
            if (index >= active_)
                continue;
            ops = ops_;
        }
        const bool ok = work_(ops);
        std::lock_guard<std::mutex> lock(mutex_);
        allOk_ = allOk_ && ok;
        if (--remaining_ == 0)
            done_.notify_one();
    }
}
