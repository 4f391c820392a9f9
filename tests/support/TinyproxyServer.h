// A real tinyproxy on 127.0.0.1, for tests of clients that must reach a
// repository through an HTTP proxy.
//
// start() writes a configuration into a private temporary folder and starts
// `tinyproxy -d -c CONF` on a free loopback port, accepting clients from
// 127.0.0.1 only, optionally with Basic credentials, and waits, bounded,
// until it accepts connections. requests() reads its log: the request line
// of every request it was asked to forward (CONNECT for https). The
// destructor stops it by its pid (only it). Thread contract: one thread;
// the proxy itself is a separate process.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

namespace ovratest {

class TinyproxyServer {
public:
    struct Options {
        QString user; // both set: clients must give these credentials
        QString password;
    };

    TinyproxyServer();
    ~TinyproxyServer();
    TinyproxyServer(const TinyproxyServer&) = delete;
    TinyproxyServer& operator=(const TinyproxyServer&) = delete;

    [[nodiscard]] bool start(const Options& options = Options());
    void stop();

    int port() const { return port_; }
    // http://127.0.0.1:PORT, the proxy URL.
    QString url() const;
    QString errorString() const { return error_; }
    // "GET http://127.0.0.1:8080/repo/index.json HTTP/1.1", "CONNECT
    // 127.0.0.1:8443 HTTP/1.1", ... oldest first.
    QStringList requests() const;

    // The tinyproxy executable: $OVRA_TINYPROXY, /usr/bin/tinyproxy, or
    // tinyproxy on PATH; empty when there is none.
    static QString binary();

private:
    QTemporaryDir tmp_;
    pid_t pid_ = -1;
    int port_ = 0;
    QString error_;
};

} // namespace ovratest
