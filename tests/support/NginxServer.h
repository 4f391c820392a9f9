// A real nginx serving a folder on 127.0.0.1, for end-to-end tests and
// benchmarks of clients of static HTTP repositories.
//
// start() writes a configuration into a private temporary folder, starts
// `nginx -p DIR -c CONF -g 'daemon off;'` on a free loopback port (another
// port when the chosen one is taken), and waits, bounded, until it answers.
// By default nginx runs as one process, so that its pid is all there is to
// stop; kill() drops every connection at once, for tests of interrupted
// transfers. The access log records method, URI, status, Range, bytes,
// the time of each answer, and its Authorization and User-Agent headers.
// The destructor stops the server by its pid (only it). Thread contract: one
// thread; the server itself is a separate process.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <sys/types.h>

namespace ovratest {

class NginxServer {
public:
    struct Options {
        QString root;           // the folder served at "/"
        QString extraLocations; // nginx `location` blocks for the server block
        int workerProcesses = 0; // 0: a single process (master_process off)
        // PEM files: when set, https is served too, on tlsPort().
        QString tlsCertificate;
        QString tlsKey;
    };
    struct LoggedRequest {
        QString method;
        QString uri;
        int status = 0;
        QString range;       // the Range header, "" when none
        qint64 bytesSent = 0;
        QString ifNoneMatch; // the If-None-Match header, "" when none
        qint64 atMs = 0;     // when nginx logged it (the answer's end), ms since the epoch
        QString authorization; // the Authorization header, "" when none
        QString userAgent;
    };

    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts (or starts again, on the same port, with new options). False
    // with errorString() when nginx is missing or did not come up in time.
    [[nodiscard]] bool start(const Options& options);
    // SIGKILL and reap: connections drop mid-transfer.
    void kill();
    // SIGTERM, bounded wait, then SIGKILL.
    void stop();
    bool isRunning() const { return pid_ > 0; }

    int port() const { return port_; }
    // http://127.0.0.1:PORT followed by `path` (which starts with '/').
    QString url(const QString& path = QString()) const;
    // https://127.0.0.1:TLSPORT followed by `path`, with the TLS options.
    QString httpsUrl(const QString& path = QString()) const;
    int tlsPort() const { return tlsPort_; }
    QString errorString() const { return error_; }
    QString dir() const { return tmp_.path(); }

    // The access log so far, oldest first. With the default single process
    // it holds every request answered before the call.
    QVector<LoggedRequest> requests() const;

    // The nginx executable: $OVRA_NGINX, /usr/sbin/nginx, or nginx on PATH;
    // empty when there is none.
    static QString binary();

private:
    bool launch(const Options& options);
    bool waitUntilAnswering(bool* portTaken);
    void reap(int timeoutMs);

    QTemporaryDir tmp_;
    pid_t pid_ = -1;
    int port_ = 0;
    int tlsPort_ = 0;
    QString error_;
};

} // namespace ovratest
