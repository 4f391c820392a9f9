// Fails the running test on any Qt warning, critical or fatal message, from
// whichever thread prints it. Messages below warning level pass through.
// A test that provokes a warning on purpose declares it with an Expected
// object: matching messages are counted instead of failing the test.
#pragma once

#include <QString>

#include <atomic>

namespace ovratest {

class QtMessageGuard {
public:
    static void install();
    // Warnings seen while no test was running.
    static int warningsOutsideTests();

    // While it lives, warnings of logging category `category` whose text
    // contains `fragment` are expected: counted, not failures.
    class Expected {
    public:
        Expected(const char* category, const QString& fragment);
        ~Expected();
        Expected(const Expected&) = delete;
        Expected& operator=(const Expected&) = delete;

        int seen() const { return seen_.load(); }

    private:
        friend class QtMessageGuard;
        const char* category_;
        QString fragment_;
        std::atomic<int> seen_{0};
    };

private:
    friend struct MessageHandler;
    static bool matchExpected(const char* category, const QString& text);
};

} // namespace ovratest
