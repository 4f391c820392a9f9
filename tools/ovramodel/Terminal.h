// Facts about the streams the tool writes to: whether standard output is a
// terminal (progress bars) or a file or pipe (plain lines), and how wide the
// terminal is. Thread contract: any thread.
#pragma once

class Terminal {
public:
    [[nodiscard]] static bool stdoutIsTerminal();
    // Columns of the terminal on standard output; 80 when unknown.
    [[nodiscard]] static int stdoutColumns();
};
