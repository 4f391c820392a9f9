#include "Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool Terminal::stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int Terminal::stdoutColumns()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return 80;
}
