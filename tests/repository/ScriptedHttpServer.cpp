/*
 * Plays back scripted HTTP answers over a loopback socket and records how each one ended.
 * onNewConnection() wraps an accepted socket in a Connection, which collects bytes up to the blank
 * line, logs the Request, asks the handler for a Reply and sends the head. From there pump()
 * drives the body: it fills the socket's buffer, and bytesWritten calls it again once some has
 * drained, unless the trickle timer has taken over. Requests and outcomes are appended together,
 * so one index serves both lists. listen() has to come before url(), which needs the port.
 */
#include "ScriptedHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace repotest {
namespace {

// pump() adds a chunk while less than kMaxPending waits, so one pass can leave just under 256 + 64
// = 320 KiB of body queued, framing aside.
constexpr qint64 kChunk = 64 << 10;
constexpr qint64 kMaxPending = 256 << 10; // written but not yet taken by the kernel

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// One accepted connection: reads one request, writes the scripted answer as
// the client takes it, then closes.
class ScriptedHttpServer::Connection : public QObject {
public:
    Connection(QTcpSocket* socket, ScriptedHttpServer* server) : QObject(server), socket_(socket), server_(server)
    {
        // The socket arrives as a child of the QTcpServer; taking it over ties its lifetime to
        // this connection, so deleteLater() in onGone() frees both.
        socket_->setParent(this);
        trickle_ = new QTimer(this);
        connect(trickle_, &QTimer::timeout, this, [this] { trickleOne(); });
        connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { onGone(); });
        // An error may be reported before the socket reaches UnconnectedState, with disconnected
        // following later, so onGone() has to bear being called twice for one connection.
        connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { onGone(); });
    }

private:
    void onReadyRead()
    {
        if (answering_) {
            socket_->readAll(); // nothing more is expected from the client
            return;
        }
        // A request may arrive in pieces, so the bytes gather in in_ until the blank line that
        // ends the headers is there.
        in_ += socket_->readAll();
        const int end = in_.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Splitting at '\n' leaves a '\r' on the lines, which the trimmed() calls below remove.
        const QList<QByteArray> lines = in_.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        Request req;
        req.method = first.value(0);
        req.path = first.value(1);
        req.atMs = server_->clock_.elapsed();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "range")
                req.range = lines[i].mid(colon + 1).trimmed();
        }
        answering_ = true;
        // Taken before the append, so the first request gets index 0. The request is logged before
        // the handler runs, so a handler that counts requests() already sees the current one.
        index_ = server_->requests_.size();
        server_->requests_.append(req);
        // The connection takes its own share because it is a child of the server, and children are
        // deleted only after the server's own members are gone.
        outcomes_ = server_->outcomes_;
        outcomes_->append(Outcome());
        reply_ = server_->handler_ ? server_->handler_(req) : statusReply(500);
        if (reply_.silent)
            return; // held open until the client gives up
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply_.status) + ' ' + reasonFor(reply_.status) + "\r\n";
        head += "Connection: close\r\n";
        if (reply_.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (reply_.contentLength == -2)
            head += "Content-Length: " + QByteArray::number(reply_.body.size()) + "\r\n";
        else if (reply_.contentLength >= 0)
            head += "Content-Length: " + QByteArray::number(reply_.contentLength) + "\r\n";
        // Scripted headers follow the framing ones and are not checked against them, so a script
        // that names Content-Length here sends it as well.
        for (const auto& h : reply_.headers)
            head += h.first + ": " + h.second + "\r\n";
        head += "\r\n";
        write(head);
        pump();
    }

    bool connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

    void write(const QByteArray& bytes)
    {
        if (connected())
            socket_->write(bytes);
    }

    void writeBody(const QByteArray& bytes)
    {
        // An empty piece must not go out when chunked, since a chunk of size 0 ends the body. The
        // size is written in hex: 65536 bytes become "10000".
        if (!connected() || bytes.isEmpty())
            return;
        if (reply_.chunked)
            write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        else
            write(bytes);
        // Counts body bytes only, without chunk sizes and line ends, and is published at once so
        // that a test can read it while the answer is still running.
        sent_ += bytes.size();
        (*outcomes_)[index_].bodyBytes = sent_;
    }

    // How many body bytes may go now: up to the drop or trickle point, or
    // the end of the body.
    qint64 limit() const
    {
        // With a body of 1000 bytes, dropAfter 600 and trickleAfter 200 the result is 200; the
        // trickle then carries the body on towards the drop point.
        qint64 l = reply_.body.size();
        if (reply_.dropAfter >= 0)
            l = qMin(l, reply_.dropAfter);
        if (reply_.trickleAfter >= 0)
            l = qMin(l, reply_.trickleAfter);
        return l;
    }

    void pump()
    {
        // bytesWritten also fires for the head and for what is flushed after close(), so a call
        // may come when there is nothing left to do.
        if (!answering_ || closing_ || reply_.silent || !connected())
            return;
        while (connected() && socket_->bytesToWrite() < kMaxPending) {
            if (sent_ < limit()) {
                writeBody(reply_.body.mid(static_cast<int>(sent_), static_cast<int>(qMin(kChunk, limit() - sent_))));
                continue;
            }
            // Tested before the trickle and the normal end, so a dropped chunked body goes without
            // its final chunk. With dropAfter 0 the client gets the headers alone.
            if (reply_.dropAfter >= 0 && sent_ >= reply_.dropAfter) {
                close();
                return;
            }
            if (reply_.trickleAfter >= 0 && sent_ < reply_.body.size()) {
                // Each trickled write leads back here through bytesWritten; starting the timer
                // again would push the next tick back.
                if (!trickle_->isActive())
                    trickle_->start(reply_.trickleIntervalMs);
                return;
            }
            if (reply_.endless && sent_ < kEndlessLimit) {
                writeBody(QByteArray(static_cast<int>(kChunk), 'z'));
                continue;
            }
            if (reply_.chunked)
                write("0\r\n\r\n");
            close();
            return;
        }
    }

    void trickleOne()
    {
        // Once the body is through, pump() decides what follows: filler for an endless reply, or
        // the final chunk and the close.
        if (!connected() || sent_ >= reply_.body.size()) {
            trickle_->stop();
            pump();
            return;
        }
        // At least one byte per tick, because a length of 0 would never get on and a negative one
        // would take the whole rest. mid() cuts the last piece at the end of the body.
        writeBody(reply_.body.mid(static_cast<int>(sent_), qMax(1, reply_.trickleBytes)));
    }

    void close()
    {
        // Set before disconnecting, so that the disconnected signal this causes is not counted by
        // onGone() as the client leaving early.
        closing_ = true;
        trickle_->stop();
        if (socket_->state() != QAbstractSocket::UnconnectedState)
            socket_->disconnectFromHost(); // after what is still buffered
    }

    void onGone()
    {
        trickle_->stop();
        if (answering_ && !closing_ && outcomes_)
            (*outcomes_)[index_].clientLeft = true;
        closing_ = true;
        if (socket_->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

    QTcpSocket* socket_;
    ScriptedHttpServer* server_;
    QTimer* trickle_ = nullptr;
    QByteArray in_;
    bool answering_ = false;
    bool closing_ = false;
    int index_ = -1;
    Reply reply_;
    qint64 sent_ = 0;
    std::shared_ptr<QVector<Outcome>> outcomes_;
};

ScriptedHttpServer::ScriptedHttpServer(QObject* parent)
    : QObject(parent), outcomes_(std::make_shared<QVector<Outcome>>())
{
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

bool ScriptedHttpServer::listen(Handler handler)
{
    handler_ = std::move(handler);
    server_ = new QTcpServer(this);
    connect(server_, &QTcpServer::newConnection, this, &ScriptedHttpServer::onNewConnection);
    // Started here so that Request::atMs counts from listen(). Port 0 below lets the system choose
    // a free port, which url() then reports.
    clock_.start();
    return server_->listen(QHostAddress::LocalHost, 0);
}

QString ScriptedHttpServer::url(const QString& path) const
{
    // The path is put in last, so a percent escape in it, such as %20, is not taken for a place
    // marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_ != nullptr ? server_->serverPort() : 0).arg(path);
}

void ScriptedHttpServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* socket = server_->nextPendingConnection())
        new Connection(socket, this);
}

QVector<ScriptedHttpServer::Request> ScriptedHttpServer::requestsFor(const QByteArray& path) const
{
    QVector<Request> out;
    for (const Request& r : requests_) {
        // The comparison is exact, so a query string counts as part of the path.
        if (r.path == path)
            out.append(r);
    }
    return out;
}

// `index` is the position in requests(), not in the result of requestsFor(). An index out of range
// gives 0 here and false in clientLeftEarly(), because value() falls back to a default Outcome.
qint64 ScriptedHttpServer::bodyBytesSent(int index) const { return outcomes_->value(index).bodyBytes; }

bool ScriptedHttpServer::clientLeftEarly(int index) const { return outcomes_->value(index).clientLeft; }

ScriptedHttpServer::Reply ScriptedHttpServer::statusReply(int status, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    Reply r;
    r.status = status;
    r.headers = headers;
    r.body = reasonFor(status) + '\n';
    return r;
}

ScriptedHttpServer::Reply ScriptedHttpServer::fileReply(const QString& root, const Request& request)
{
    const QString rel = QString::fromUtf8(request.path);
    // The path is used as sent, with no percent decoding. Two dots anywhere give a 404, even
    // inside a file name.
    if (!rel.startsWith('/') || rel.contains(QLatin1String("..")))
        return statusReply(404);
    QFile f(root + rel);
    if (!QFileInfo(f.fileName()).isFile() || !f.open(QIODevice::ReadOnly))
        return statusReply(404);
    const QByteArray bytes = f.readAll();
    Reply r;
    r.headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
    // "bytes=FROM-" and "bytes=FROM-TO", as a client of ours asks.
    const int dash = request.range.indexOf('-');
    // A dash past position 6 means there is something between "bytes=" and the dash. A suffix
    // range such as "bytes=-500" has its dash at 6 and gets the whole file with a 200.
    if (request.range.startsWith("bytes=") && dash > 6) {
        const qint64 from = request.range.mid(6, dash - 6).toLongLong();
        const QByteArray toText = request.range.mid(dash + 1);
        // For a file of 100 bytes "bytes=10-999" ends at 99, and "bytes=100-" has from 100 and to
        // 99, which gives the 416 below.
        const qint64 to = toText.isEmpty() ? bytes.size() - 1 : qMin<qint64>(toText.toLongLong(), bytes.size() - 1);
        if (from >= bytes.size() || to < from) {
            r = statusReply(416, {{"Content-Range", "bytes */" + QByteArray::number(bytes.size())}});
            return r;
        }
        r.status = 206;
        r.headers.append(qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(from) + '-' + QByteArray::number(to) + '/'
                                                                    + QByteArray::number(bytes.size())));
        // Both ends are inclusive: 10 to 19 is 10 bytes. contentLength stays at -2, so the length
        // sent is that of the part, not of the file.
        r.body = bytes.mid(static_cast<int>(from), static_cast<int>(to - from + 1));
        return r;
    }
    r.body = bytes;
    return r;
}

} // namespace repotest
