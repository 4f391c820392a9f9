// Records the debug lines of one logging category while it lives: switches
// the category's debug level on, and hands every message on to the handler
// that was installed before (the suite's QtMessageGuard).
// Thread contract: one at a time; messages may arrive from any thread.
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

namespace ovratest {

class LogCapture {
public:
    explicit LogCapture(const char* category);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    // Whether some line recorded so far contains `text`.
    bool contains(const QString& text) const;
    void clear();

private:
    QString category_;
    mutable std::mutex mutex_;
    QStringList lines_;
};

} // namespace ovratest
