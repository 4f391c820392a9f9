// A sandbox for the unpacking fuzzers: a folder holding the archive, a
// staging folder and an untouched sentinel beside it, and the checks that
// nothing was written outside the staging folder and that nothing inside it
// is, or leads through a symlink to, a place outside. Thread contract: the
// fuzzer's thread.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace ovrafuzz {

struct Sandbox {
    QTemporaryDir dir;
    QString archive;
    QString staging;
    QString outside;
};

// The process's sandbox, made on first use.
Sandbox& sandbox();
// Removes `path`, giving back permissions the archive took away first.
void removeAll(const QString& path);
// Fails the input (require) when the sandbox shows an escape.
void checkSandbox(const Sandbox& box);

} // namespace ovrafuzz
