/*
 * Asks the system afresh on each call and keeps no state between calls.
 */
#include "Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool Terminal::stderrTakesCursorMoves()
{
    if (::isatty(STDERR_FILENO) != 1)
        return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

int Terminal::stderrColumns()
{
    winsize size{};
    // Widths under 20 count as unknown: 0 or 19 gives 80, 20 gives 20.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return 80;
}

bool Terminal::stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
