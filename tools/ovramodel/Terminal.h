// Facts about the streams the tool writes to: whether the one progress is
// drawn on (standard error) is a terminal that takes cursor movements
// (progress bars) or not (plain lines: a file, a pipe, or a terminal that
// declares itself dumb), and how wide it is; whether standard output is a
// terminal (tables for people) or not (stable lines for scripts).
// Thread contract: any thread.
#pragma once

class Terminal {
public:
    // Standard error is a terminal, and $TERM names one that moves the cursor
    // (set, and not "dumb").
    [[nodiscard]] static bool stderrTakesCursorMoves();
    // Columns of the terminal on standard error; 80 when unknown.
    [[nodiscard]] static int stderrColumns();
    // Standard output is a terminal.
    [[nodiscard]] static bool stdoutIsTerminal();
};
