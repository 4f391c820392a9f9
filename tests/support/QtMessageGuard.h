// Fails the running test on any Qt warning, critical or fatal message, from
// whichever thread prints it. Messages below warning level pass through.
#pragma once

namespace ovratest {

class QtMessageGuard {
public:
    static void install();
    // Warnings seen while no test was running.
    static int warningsOutsideTests();
};

} // namespace ovratest
