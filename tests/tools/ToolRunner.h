// Runs the built ovramodel executable as a subprocess, with bounded waits,
// in an environment of its own: no OVRA_* variable from the test's process
// leaks in, and HOME, the XDG folders and TMPDIR point into a folder of the
// test, so that nothing of the machine (a key in ~/.config, a plug-in root
// in ~/.local/share) answers in place of the test's fixtures. Qt messages
// the tool prints are tagged, and any of them fails the running test.
//
// Thread contract: the test's thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tooltest {

struct ToolResult {
    bool finished = false; // exited (not crashed, not timed out)
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
    // Standard output as one JSON object; an empty object (and a test
    // failure) when it is not one.
    QJsonObject json() const;
    // For failure messages.
    std::string describe() const;
};

class ToolRunner {
public:
    // `home`: the folder the child's HOME, XDG_* and TMPDIR live in.
    explicit ToolRunner(const QString& home);

    void setEnv(const QString& name, const QString& value) { env_.insert(name, value); }
    void unsetEnv(const QString& name) { env_.remove(name); }
    // Standard error of later runs goes to this file (a terminal, say)
    // instead of being collected; empty: collected again.
    void setStderrFile(const QString& path) { stderrFile_ = path; }
    // The same for standard output.
    void setStdoutFile(const QString& path) { stdoutFile_ = path; }

    ToolResult run(const QStringList& arguments, const QByteArray& input = QByteArray(), int timeoutMs = 60000) const;

    static QString executable();
    static QString library();
    QString tempDir() const { return home_ + QStringLiteral("/tmp"); }

private:
    QString home_;
    QProcessEnvironment env_;
    QString stderrFile_;
    QString stdoutFile_;
};

} // namespace tooltest
