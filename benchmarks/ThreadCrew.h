// A fixed set of worker threads that run a piece of work together on
// request: run(k, ops) starts the first k of them at once, each doing
// `ops` operations, and returns the wall time from the start until the last
// one is done. The threads wait between rounds, so no round pays for thread
// start-up.
//
// Thread contract: construct, run() and destroy on one thread; the work
// function is called on the crew's threads, concurrently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadCrew {
public:
    // `work(ops)` does `ops` operations and returns whether all were right.
    ThreadCrew(int threads, std::function<bool(int64_t ops)> work);
    ~ThreadCrew();
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    struct Result {
        double seconds = 0;
        bool ok = true;
    };
    Result run(int threads, int64_t opsPerThread);

private:
    void loop(int index);

    std::function<bool(int64_t)> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    uint64_t generation_ = 0; // guarded by mutex_, as are the fields below
    int active_ = 0;
    int64_t ops_ = 0;
    int remaining_ = 0;
    bool allOk_ = true;
    bool stop_ = false;
};
