// The repository client on networks as users have them: a private
// repository behind a bearer token (nginx answering 401 without it), an
// HTTP proxy (a real tinyproxy that must see the requests, with and without
// credentials), proxy settings from the environment (asked of the proxy
// factory, without traffic: loopback never goes through a proxy from the
// environment), and TLS with a private CA (nginx on a certificate of a CA
// the test makes with openssl: refused without caBundle, accepted with it).
#include "RepoTestKit.h"

#include "NginxServer.h"
#include "TinyproxyServer.h"

#include "repository/transport/ProxyChoice.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RequestDecoration.h"
#include "repository/transport/SecretFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace repotest;
using ovrarepo::ProxyChoice;
using ovratest::NginxServer;
using ovratest::TinyproxyServer;

namespace {

const char* kToken = "tok-7f3a9c21-private";

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        www_ = tmp_.path() + "/www";
        root_ = tmp_.path() + "/plugins";
        v1_ = {{"model.bin", randomBytes(100000)}, {"conf/run.json", "{}"}};
        writeTree(content_ + "/pkg", v1_);
        publish(content_, www_ + "/repo", key_);
    }
    void serve(NginxServer& server, const QString& extraLocations = QString(), const QString& cert = QString(),
               const QString& certKey = QString())
    {
        NginxServer::Options o;
        o.root = www_;
        o.extraLocations = extraLocations;
        o.tlsCertificate = cert;
        o.tlsKey = certKey;
        ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();
    }
    QString secretFile(const char* name, const QByteArray& text, mode_t mode = 0600)
    {
        const QString path = tmp_.path() + "/" + name;
        writeTree(tmp_.path(), {{name, text}});
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }
    // Installed with the first version, or failed with `failure` in its reason.
    void expectOutcome(const FetchOutcome& out, const char* failure)
    {
        if (failure == nullptr) {
            EXPECT_TRUE(out.ok) << out.error.toStdString();
            EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
        } else {
            EXPECT_FALSE(out.ok);
            EXPECT_TRUE(out.error.contains(failure)) << out.error.toStdString();
        }
    }

    FetchOutcome fetchWith(const ovrarepo::RepositorySettings& s)
    {
        QDir(root_).removeRecursively();
        ovrarepo::RepositoryPackageSource source(root_, s);
        return fetchAndWait(source, "pkg");
    }

    QTemporaryDir tmp_;
    Key key_;
    QString content_, www_, root_;
    Tree v1_;
};

const QString kPrivate = QStringLiteral("location /repo/ { if ($http_authorization != \"Bearer %1\") { return 401; } }").arg(kToken);

TEST_F(NetworkTest, APrivateRepositoryGetsItsTokenAndNoOtherHostEverDoes)
{
    // `other` stands for another host: it wants the token too, and must
    // never get it.
    NginxServer other;
    serve(other, kPrivate);
    NginxServer repo;
    serve(repo, kPrivate + QStringLiteral("\nlocation /elsewhere/ { rewrite ^/elsewhere/(.*)$ http://127.0.0.1:%1/repo/$1 redirect; }"
                                          "\nlocation /moved/ { rewrite ^/moved/(.*)$ /repo/$1 redirect; }")
                         .arg(other.port()));
    const QString token = secretFile("token", QByteArray(kToken) + "\n");

    struct Row {
        const char* what;
        QString path;
        QString tokenFile;
        const char* failure; // null: installs
    };
    const Row rows[] = {
        {"no token", "/repo/", QString(), "HTTP 401"},
        {"the token", "/repo/", token, nullptr},
        {"a redirect on the same host keeps it", "/moved/", token, nullptr},
        {"a redirect to another port drops it", "/elsewhere/", token, "HTTP 401"},
        {"a token file others may read", "/repo/", secretFile("shared-token", kToken, 0640), "readable by nobody else"},
        {"an empty token file", "/repo/", secretFile("empty-token", "\n"), "is empty"},
        {"a token of two lines", "/repo/", secretFile("two-lines", QByteArray(kToken) + "\nmore"), "more than one line"},
        {"no such token file", "/repo/", tmp_.path() + "/none", "Cannot read the token file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ovrarepo::RepositorySettings s = settingsFor(QUrl(repo.url(row.path)), key_);
        s.tokenFile = row.tokenFile;
        const FetchOutcome out = fetchWith(s);
        expectOutcome(out, row.failure);
        EXPECT_FALSE(out.error.contains(kToken)) << out.error.toStdString();
    }
    bool sawToken = false;
    for (const NginxServer::LoggedRequest& r : repo.requests()) {
        SCOPED_TRACE(r.uri.toStdString());
        sawToken = sawToken || r.authorization == QStringLiteral("Bearer ") + kToken;
        EXPECT_TRUE(r.userAgent.startsWith(QStringLiteral("ovra-repository/"))) << r.userAgent.toStdString();
    }
    EXPECT_TRUE(sawToken);
    const QVector<NginxServer::LoggedRequest> elsewhere = other.requests();
    ASSERT_FALSE(elsewhere.isEmpty()); // the redirect was followed
    for (const NginxServer::LoggedRequest& r : elsewhere)
        EXPECT_TRUE(r.authorization.isEmpty()) << r.uri.toStdString();
}

TEST_F(NetworkTest, TheProxySettingSendsEveryRequestThroughTheProxy)
{
    NginxServer server;
    serve(server);
    TinyproxyServer open;
    ASSERT_TRUE(open.start()) << open.errorString().toStdString();
    TinyproxyServer guarded;
    ASSERT_TRUE(guarded.start({"alice", "pr0xy-pass"})) << guarded.errorString().toStdString();
    const QString index = QStringLiteral("GET %1 HTTP/1.1").arg(server.url("/repo/index.json"));

    struct Row {
        const char* what;
        TinyproxyServer* proxy; // null: proxy=none
        QString credentials;
        bool installs;
    };
    const Row rows[] = {
        {"open proxy", &open, QString(), true},
        {"proxy wanting credentials, given", &guarded, secretFile("proxy-ok", "alice:pr0xy-pass"), true},
        {"proxy wanting credentials, wrong", &guarded, secretFile("proxy-bad", "alice:guess"), false},
        {"none", nullptr, QString(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int openBefore = open.requests().size(), guardedBefore = guarded.requests().size();
        ovrarepo::RepositorySettings s = settingsFor(QUrl(server.url("/repo/")), key_);
        s.proxyMode = row.proxy ? ProxyChoice::Mode::Explicit : ProxyChoice::Mode::None;
        s.proxyUrl = row.proxy ? QUrl(row.proxy->url()) : QUrl();
        s.proxyCredentialsFile = row.credentials;
        const FetchOutcome out = fetchWith(s);
        EXPECT_EQ(out.ok, row.installs) << out.error.toStdString();
        EXPECT_FALSE(out.error.contains("pr0xy-pass")) << out.error.toStdString();
        if (row.proxy == nullptr) {
            EXPECT_EQ(open.requests().size(), openBefore);
            EXPECT_EQ(guarded.requests().size(), guardedBefore);
            continue;
        }
        const QStringList seen = row.proxy->requests().mid(row.proxy == &open ? openBefore : guardedBefore);
        EXPECT_TRUE(seen.contains(index)) << seen.join('\n').toStdString();
        if (row.installs) {
            EXPECT_TRUE(seen.filter("/repo/pkg-").size() >= 1) << seen.join('\n').toStdString();
            EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
        }
    }
}

TEST(ProxyFromEnvironment, FollowsProxyVariablesAndNoProxyForHostsElsewhere)
{
    struct Row {
        const char* what;
        QStringList environment;
        const char* url;
        const char* proxy; // "host:port", or "" for direct
    };
    const Row rows[] = {
        {"http_proxy for http", {"http_proxy=http://proxy.corp:3128"}, "http://models.example.org/r/", "proxy.corp:3128"},
        {"no scheme in the variable", {"http_proxy=proxy.corp:8080"}, "http://models.example.org/r/", "proxy.corp:8080"},
        {"http_proxy is not for https", {"http_proxy=http://proxy.corp:3128"}, "https://models.example.org/r/", ""},
        {"HTTPS_PROXY in upper case", {"HTTPS_PROXY=http://secure.corp:3129"}, "https://models.example.org/r/", "secure.corp:3129"},
        {"lower case first", {"https_proxy=http://lower:1", "HTTPS_PROXY=http://upper:2"}, "https://models.example.org/r/", "lower:1"},
        {"no_proxy names the host", {"http_proxy=http://p:1", "no_proxy=models.example.org"}, "http://models.example.org/", ""},
        {"no_proxy names the domain", {"http_proxy=http://p:1", "no_proxy=other.net, example.org"}, "http://models.example.org/", ""},
        {"no_proxy with a leading dot", {"http_proxy=http://p:1", "NO_PROXY=.example.org"}, "http://models.example.org/", ""},
        {"no_proxy with *.", {"http_proxy=http://p:1", "no_proxy=*.example.org"}, "http://models.example.org/", ""},
        {"no_proxy is not a suffix match of names", {"http_proxy=http://p:1", "no_proxy=example.org"}, "http://badexample.org/", "p:1"},
        {"no_proxy with the wrong port", {"http_proxy=http://p:1", "no_proxy=example.org:8080"}, "http://models.example.org/", "p:1"},
        {"no_proxy with the port", {"http_proxy=http://p:1", "no_proxy=example.org:8080"}, "http://models.example.org:8080/", ""},
        {"no_proxy for everything", {"https_proxy=http://p:1", "no_proxy=*"}, "https://models.example.org/", ""},
        {"no_proxy with an address", {"http_proxy=http://p:1", "no_proxy=10.1.2.3"}, "http://10.1.2.3/r/", ""},
        {"loopback is always direct", {"http_proxy=http://p:1"}, "http://127.0.0.1:8080/r/", ""},
        {"localhost is always direct", {"http_proxy=http://p:1"}, "http://localhost/r/", ""},
        {"nothing set", {}, "http://models.example.org/", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QProcessEnvironment env;
        for (const QString& kv : row.environment)
            env.insert(kv.section('=', 0, 0), kv.section('=', 1));
        const ProxyChoice choice(ProxyChoice::Mode::Environment, QUrl(), QString(), QString(), env);
        const QNetworkProxy p = choice.proxyFor(QUrl(row.url));
        const QString got = p.type() == QNetworkProxy::NoProxy ? QString() : QStringLiteral("%1:%2").arg(p.hostName()).arg(p.port());
        EXPECT_EQ(got.toStdString(), row.proxy);
    }
    // Credentials in the variable are the proxy's.
    QProcessEnvironment env;
    env.insert("http_proxy", "http://bob:s%40cret@proxy.corp:3128");
    const QNetworkProxy p = ProxyChoice(ProxyChoice::Mode::Environment, QUrl(), {}, {}, env).proxyFor(QUrl("http://a.example/"));
    EXPECT_EQ(p.user(), "bob");
    EXPECT_EQ(p.password(), "s@cret");
    // The setting overrides the environment, loopback too.
    EXPECT_EQ(ProxyChoice(ProxyChoice::Mode::None, QUrl(), {}, {}, env).proxyFor(QUrl("http://a.example/")).type(), QNetworkProxy::NoProxy);
    const QNetworkProxy explicitProxy =
        ProxyChoice(ProxyChoice::Mode::Explicit, QUrl("http://gate:9000"), {}, {}, env).proxyFor(QUrl("http://127.0.0.1/"));
    EXPECT_EQ(explicitProxy.hostName(), "gate");
    EXPECT_EQ(explicitProxy.port(), 9000);
}

TEST(ProxySetting, IsNoneAUrlOrEmptyAndNeverHoldsCredentials)
{
    const struct {
        const char* text;
        bool ok;
        ProxyChoice::Mode mode;
    } rows[] = {
        {"", true, ProxyChoice::Mode::Environment},
        {"none", true, ProxyChoice::Mode::None},
        {" NONE ", true, ProxyChoice::Mode::None},
        {"http://proxy.corp:3128", true, ProxyChoice::Mode::Explicit},
        {"socks5://127.0.0.1:1080", true, ProxyChoice::Mode::Explicit},
        {"http://user:pass@proxy.corp:3128", false, {}},
        {"ftp://proxy.corp", false, {}},
        {"proxy.corp:3128", false, {}},
        {"http://proxy.corp:3128/some/path", false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ProxyChoice::Mode mode = ProxyChoice::Mode::Environment;
        QUrl url;
        QString why;
        EXPECT_EQ(ProxyChoice::parseSetting(row.text, &mode, &url, &why), row.ok) << why.toStdString();
        if (row.ok)
            EXPECT_EQ(mode, row.mode);
        else
            EXPECT_FALSE(why.contains("pass")) << why.toStdString();
    }
}

// A CA and a certificate for 127.0.0.1 signed by it, made with openssl.
struct TestCa {
    QString caPem, certPem, keyPem;
    QString error;
};

TestCa makeCa(const QString& dir)
{
    TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", {}};
    writeTree(dir, {{"ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"}});
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/ca.key", "-out", ca.caPem,
         "-days", "2", "-subj", "/CN=ovra test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca.keyPem, "-out", dir + "/server.csr",
         "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir + "/server.csr", "-CA", ca.caPem, "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", ca.certPem,
         "-days", "2", "-extfile", dir + "/ext.cnf"},
    };
    for (const QStringList& args : steps) {
        QProcess p;
        p.start("openssl", args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ca.error = "openssl " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError());
            return ca;
        }
    }
    return ca;
}

TEST_F(NetworkTest, APrivateCaIsRefusedWithoutTheBundleAndTrustedWithIt)
{
    const TestCa ca = makeCa(tmp_.path());
    ASSERT_TRUE(ca.error.isEmpty()) << ca.error.toStdString();
    NginxServer server;
    serve(server, QString(), ca.certPem, ca.keyPem);
    writeTree(tmp_.path(), {{"not-a-bundle.pem", "just text\n"}});

    struct Row {
        const char* what;
        QString caBundle;
        const char* failure; // null: installs
    };
    const Row rows[] = {
        {"system trust store only", QString(), "certificate of 127.0.0.1 was refused"},
        {"with the CA bundle", ca.caPem, nullptr},
        {"a bundle without certificates", tmp_.path() + "/not-a-bundle.pem", "holds no PEM certificate"},
        {"a missing bundle", tmp_.path() + "/none.pem", "Cannot read the CA bundle"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ovrarepo::RepositorySettings s = settingsFor(QUrl(server.httpsUrl("/repo/")), key_);
        s.caBundle = row.caBundle;
        const FetchOutcome out = fetchWith(s);
        expectOutcome(out, row.failure);
    }
}

} // namespace
