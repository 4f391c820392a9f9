// A one-folder file system mounted on an empty folder, whose attribute
// queries (stat of the folder) can be held, as a hung network mount holds
// them. Mounting needs FUSE; where it is missing or not allowed, mounted()
// is false and says why. Thread contract: hold/release/waitForHeldQuery from
// any one thread; the file system answers on a thread of its own.
#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct fuse;

namespace ovratest {

class HeldMount {
public:
    explicit HeldMount(const QString& folder);
    ~HeldMount();
    HeldMount(const HeldMount&) = delete;
    HeldMount& operator=(const HeldMount&) = delete;

    bool mounted() const { return fuse_ != nullptr; }
    QString whyNot() const { return whyNot_; }

    // From now on, attribute queries wait until release().
    void hold();
    void release();
    // Waits, at most `timeoutMs`, until a query is waiting in hold().
    bool waitForHeldQuery(int timeoutMs);

    // Called by the file system's thread.
    void enterQuery();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int waiting_ = 0;
    QByteArray where_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
    QString whyNot_;
};

} // namespace ovratest
