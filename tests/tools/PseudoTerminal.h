// A pseudo-terminal for tests of what the tool draws on a terminal: the
// child writes to the slave side (by its name), the test reads the master.
// Thread contract: the test's thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace tooltest {

class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool isOpen() const { return master_ >= 0; }
    QString slaveName() const { return slaveName_; }
    // Everything written so far, without waiting.
    QByteArray readAvailable();

private:
    int master_ = -1;
    int slave_ = -1; // kept open so that reads never see the slave hang up
    QString slaveName_;
};

} // namespace tooltest
