// What the tests' real servers (nginx, tinyproxy) share: a free port on
// 127.0.0.1, starting the server process with its output in a file, and
// stopping it by its pid only. Thread contract: one thread per process.
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace ovratest {

// A port on 127.0.0.1 that was free a moment ago; 0 when none.
int freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port now.
bool acceptsConnections(int port);
// Whether process `pid` itself holds the socket listening on 127.0.0.1:port:
// a server that lost its port to another test's server sees that one answer.
bool listensOn(pid_t pid, int port);
// Starts `program` with `arguments`, standard input from /dev/null and
// standard output and error appended to `outputFile`; -1 with `error`.
// Started from the main thread, it gets SIGTERM when the test program dies.
pid_t spawnProcess(const QString& program, const QStringList& arguments, const QString& outputFile, QString* error);
// Reaps `pid` within `timeoutMs`, else kills it (SIGKILL) and reaps it.
void reapProcess(pid_t pid, int timeoutMs);
void pause10ms();
// The server program: $envVariable when set, else `usualPath` when it is
// executable, else `name` on PATH; "" when none is found.
QString serverProgram(const char* envVariable, const QString& usualPath, const QString& name);
// Whether a server can be started at all: its scratch folder was made and
// its program found; false with the reason (naming the Debian package).
bool readyToStart(bool haveScratch, const QString& program, const QString& name, const QString& debianPackage,
                  QString* error);
// A server's log or output file as text; "" when it cannot be read.
QString readText(const QString& path);

} // namespace ovratest
