/*
 * Runs an nginx child process for a test and reads back what it served. start() picks ports,
 * launch() writes the configuration and spawns nginx, and waitUntilAnswering() polls until the
 * server replies or has exited. The three share pid_, port_, tlsPort_ and error_; pid_ above zero
 * means there is a child to signal and reap. requests() depends on the log_format line in
 * launch(), because it picks fields out of the access log by position.
 */
#include "NginxServer.h"

#include "LoopbackProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


namespace ovratest {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kPortAttempts = 8;

// One HTTP/1.0 request to the readiness location; true on its 204.
bool answers(int port)
{
    // SOCK_CLOEXEC keeps this descriptor out of processes spawned later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // One second at most for recv(), so a server that accepts but stays silent cannot hold up the
    // polling loop for long.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char req[] = "GET /__ovratest_ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // sizeof req - 1 leaves the terminating NUL off the wire. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test binary.
        if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
            char buf[64] = {};
            const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            // nginx puts HTTP/1.1 in its status line even for a 1.0 request. The prefix is 12
            // characters long, so a shorter or failed read (n of 0 or -1) counts as no answer.
            ok = n > 12 && std::strncmp(buf, "HTTP/1.1 204", 12) == 0;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer() { stop(); }

QString NginxServer::binary()
{
    return serverProgram("OVRA_NGINX", QStringLiteral("/usr/sbin/nginx"), QStringLiteral("nginx"));
}

QString NginxServer::url(const QString& path) const
{
    // The path goes in last: a "%20" inside it would otherwise be taken for a placeholder by the
    // next arg().
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

QString NginxServer::httpsUrl(const QString& path) const
{
    // tlsPort_ is chosen along with port_ even without a certificate, so a URL comes out here
    // whether or not anything listens on it.
    return QStringLiteral("https://127.0.0.1:%1%2").arg(tlsPort_).arg(path);
}

bool NginxServer::start(const Options& options)
{
    stop();
    error_.clear();
    if (!readyToStart(tmp_.isValid(), binary(), QStringLiteral("nginx"), QStringLiteral("nginx-light"), &error_))
        return false;
    // stop() leaves port_ alone, so URLs handed out before a restart stay good. Only a port chosen
    // in this call may be swapped for another.
    const bool fixedPort = port_ != 0; // a restart keeps its port
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (!fixedPort) {
            port_ = freeLoopbackPort();
            tlsPort_ = freeLoopbackPort();
        }
        if (port_ == 0) {
            error_ = QStringLiteral("no free loopback port");
            return false;
        }
        if (!launch(options))
            return false;
        bool portTaken = false;
        if (waitUntilAnswering(&portTaken))
            return true;
        // Only a port clash is worth another round; a bad configuration would fail the same way
        // again. error_ keeps the message of the last attempt.
        if (!portTaken || fixedPort)
            return false;
    }
    return false;
}

bool NginxServer::launch(const Options& options)
{
    const QString d = tmp_.path();
    for (const char* sub : {"tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"})
        QDir().mkpath(d + '/' + QLatin1String(sub));
    // waitUntilAnswering() searches this log for a port clash, so a line left by an earlier
    // attempt would make a different failure look like one. access.log is not removed, and
    // requests() therefore also returns what was logged before a restart.
    QFile::remove(d + "/error.log");
    QString conf;
    QTextStream s(&conf);
    if (options.workerProcesses <= 0) {
        s << "master_process off;\n";
    } else {
        s << "worker_processes " << options.workerProcesses << ";\n";
        // Workers of a root master would drop to "nobody", which cannot read
        // the tests' private (0700) folders.
        if (::geteuid() == 0)
            s << "user root;\n";
    }
    // requests() splits the log_format fields at the tabs: method is 0, status 2, bytes 4, $msec
    // 6, user agent 8. Add new fields at the end, or change the indexes there too. nginx escapes
    // control characters in values, so a tab in a header cannot shift the fields.
    s << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format ovratest '$request_method\\t$request_uri\\t$status\\t$http_range\\t$body_bytes_sent\\t$http_if_none_match\\t$msec\\t$http_authorization\\t$http_user_agent';\n"
      << "  access_log " << d << "/access.log ovratest;\n"
      << "  client_body_temp_path " << d << "/tmp/body;\n"
      << "  proxy_temp_path " << d << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp/scgi;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << ";\n";
    if (!options.tlsCertificate.isEmpty()) {
        // A second listen in the same server block, so https serves the same root and locations as
        // http.
        s << "    listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
          << "    ssl_certificate \"" << options.tlsCertificate << "\";\n"
          << "    ssl_certificate_key \"" << options.tlsKey << "\";\n";
    }
    // access_log off keeps the probes of answers() out of requests(). The "=" makes this an exact
    // match, which wins over prefix locations from extraLocations.
    s
      << "    server_name localhost;\n"
      << "    root \"" << options.root << "\";\n"
      << "    location = /__ovratest_ready { access_log off; return 204; }\n"
      << options.extraLocations << "\n"
      << "  }\n"
      << "}\n";
    s.flush();
    const QString confPath = d + "/nginx.conf";
    {
        // The inner scope closes the file, and so flushes it, before nginx is started to read it.
        QFile f(confPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(conf.toLocal8Bit()) < 0) {
            error_ = QStringLiteral("cannot write %1").arg(confPath);
            return false;
        }
    }

    // "daemon off;" keeps nginx in the foreground; as a daemon it would fork, and the pid returned
    // here would be that of a parent already gone. -e sends errors from before the configuration
    // is read to the same error.log.
    const pid_t pid = spawnProcess(binary(), {QStringLiteral("-p"), d + '/', QStringLiteral("-c"), confPath, QStringLiteral("-e"),
                                              d + "/error.log", QStringLiteral("-g"), QStringLiteral("daemon off;")},
                                   d + "/stderr.log", &error_);
    if (pid < 0)
        return false;
    pid_ = pid;
    return true;
}

bool NginxServer::waitUntilAnswering(bool* portTaken)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kStartTimeoutMs) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid() has already reaped the child, so the pid must be forgotten: the system may
            // give it to another process.
            pid_ = -1;
            const QString log = readText(tmp_.path() + "/error.log") + readText(tmp_.path() + "/stderr.log");
            *portTaken = log.contains(QLatin1String("Address already in use"));
            error_ = QStringLiteral("nginx exited at start: %1").arg(log.trimmed());
            return false;
        }
        // A 204 alone does not tell which process sent it, so the port is also checked against our
        // own pid.
        if (answers(port_) && listensOn(pid_, port_))
            return true;
        pause10ms();
    }
    error_ = QStringLiteral("nginx did not answer within %1 ms").arg(kStartTimeoutMs);
    // *portTaken stays false on a timeout, so start() gives up instead of trying another port.
    kill();
    return false;
}

void NginxServer::reap(int timeoutMs)
{
    reapProcess(pid_, timeoutMs);
    pid_ = -1;
}

void NginxServer::kill()
{
    // Besides skipping a stopped server, this keeps -1 away from ::kill(), where it would mean
    // every process the user may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    reap(5000);
}

void NginxServer::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    reap(5000);
}

QVector<NginxServer::LoggedRequest> NginxServer::requests() const
{
    // nginx logs a request after its last byte went out, so a client can be
    // done before the line is written. One round trip first: the single
    // nginx process answers it only after finishing (and logging) whatever
    // it sent before.
    if (pid_ > 0)
        answers(port_);
    QVector<LoggedRequest> out;
    const QString log = readText(tmp_.path() + "/access.log");
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('\t');
        // The first six fields are required, the later ones optional; a line with fewer is passed
        // over.
        if (f.size() < 6)
            continue;
        LoggedRequest r;
        r.method = f[0];
        r.uri = f[1];
        r.status = f[2].toInt();
        // nginx logs "-" for a header that was not sent.
        r.range = f[3] == QLatin1String("-") ? QString() : f[3];
        r.bytesSent = f[4].toLongLong();
        r.ifNoneMatch = f[5] == QLatin1String("-") ? QString() : f[5];
        // $msec is in seconds with three decimals: "1700000000.123" becomes 1700000000123.
        // Rounding matters, as the product may fall just below the whole number.
        if (f.size() > 6)
            r.atMs = qRound64(f[6].toDouble() * 1000.0);
        if (f.size() > 8) {
            r.authorization = f[7] == QLatin1String("-") ? QString() : f[7];
            r.userAgent = f[8] == QLatin1String("-") ? QString() : f[8];
        }
        out.append(r);
    }
    return out;
}

} // namespace ovratest
