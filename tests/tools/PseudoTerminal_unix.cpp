/*
 * Opens a 100 by 30 pseudo-terminal whose slave a child can open by name, and drains its output
 * from the non-blocking master until the object closes both ends.
 */
#include "PseudoTerminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tooltest {

PseudoTerminal::PseudoTerminal()
{
    char name[256] = {};
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (::openpty(&master_, &slave_, name, nullptr, &size) != 0) {
        // Keeps isOpen() false and leaves the destructor nothing to close.
        master_ = slave_ = -1;
        return;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slaveName_ = QString::fromLocal8Bit(name);
}

PseudoTerminal::~PseudoTerminal()
{
    if (slave_ >= 0)
        ::close(slave_);
    if (master_ >= 0)
        ::close(master_);
}

QByteArray PseudoTerminal::readAvailable()
{
    QByteArray out;
    char buffer[4096];
    for (;;) {
        // With nothing waiting, the non-blocking read returns -1 and ends the loop instead of
        // hanging the test.
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<int>(n));
    }
    return out;
}

} // namespace tooltest
