// A scripted HTTP/1.1 server on 127.0.0.1 inside the test process, for the
// answers a well-behaved server will not give: a body that goes on past its
// size, a connection dropped mid-body, a trickle, a 416 or a wrong range,
// an error that goes away on the next attempt.
//
// Each request gets the handler's Reply; every answer closes its connection
// (Connection: close), so requests are never pipelined. Bodies are written
// as the client reads them (at most a few hundred KiB wait in the socket),
// so what was sent shows how far the client read. Thread contract: create,
// use and delete on one thread whose event loop runs while the client works
// (ovratest::waitUntil does); the client may be on any thread.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QTcpServer;

namespace repotest {

class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;  // as sent, e.g. "/repo/index.json"
        QByteArray range; // the Range header, empty when none
        qint64 atMs = 0;  // when it arrived, ms since listen()
    };
    struct Reply {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers; // sent besides the framing headers
        QByteArray body;
        // Content-Length sent: -2 for body.size(), -1 for none (the body ends
        // with the connection); ignored when chunked.
        qint64 contentLength = -2;
        bool chunked = false;
        qint64 dropAfter = -1;    // >= 0: close the connection after this many body bytes
        qint64 trickleAfter = -1; // >= 0: after this many body bytes, one byte per trickleIntervalMs
        int trickleIntervalMs = 1000;
        int trickleBytes = 1;     // bytes per trickle interval: a slow link rather than a drip
        bool endless = false;     // after the body, filler until the client goes away
        bool silent = false;      // nothing at all, not even the headers: a server that does not answer
    };
    using Handler = std::function<Reply(const Request&)>;

    // The most an endless body sends before the server gives up on it; a
    // client that reads that far has failed to stop.
    static constexpr qint64 kEndlessLimit = qint64(256) << 20;

    explicit ScriptedHttpServer(QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    [[nodiscard]] bool listen(Handler handler);
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    // http://127.0.0.1:PORT followed by `path`.
    QString url(const QString& path) const;

    QVector<Request> requests() const { return requests_; }
    QVector<Request> requestsFor(const QByteArray& path) const;
    // Body bytes handed to the socket for the request at `index` (an upper
    // bound of what the client read), and whether the client closed first.
    qint64 bodyBytesSent(int index) const;
    bool clientLeftEarly(int index) const;

    // `path` below `root` as a static server would serve it: 200, 206 for
    // "bytes=N-", 416 when N is not below the size, 404 when missing.
    static Reply fileReply(const QString& root, const Request& request);
    static Reply statusReply(int status, const QList<QPair<QByteArray, QByteArray>>& headers = {});

private:
    class Connection;
    void onNewConnection();

    QTcpServer* server_ = nullptr;
    Handler handler_;
    QElapsedTimer clock_;
    QVector<Request> requests_;
    struct Outcome {
        qint64 bodyBytes = 0;
        bool clientLeft = false;
    };
    std::shared_ptr<QVector<Outcome>> outcomes_;
};

} // namespace repotest
