// Which indexes a client trusts: expiry times, several public keys and
// several signature lines (moving a repository to a new key), the key list
// setting, and what a caller is told when the installed copy is served
// because the repository was refused.
#include "RepoTestKit.h"

#include "TestDeployment.h"

#include "HostRepositorySource.h"
#include "host/zpluginconfig.h"
#include "publisher/RepositoryPublisher.h"
#include "repository/trust/Ed25519.h"
#include "repository/trust/IndexSignature.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RepositorySettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace repotest;
using ovrarepo::IndexSignature;
using ovrarepo::RepositoryIndex;
using ovrarepo::RepositoryPackageSource;
using ovrarepo::RepositoryPublisher;
using ovrarepo::RepositorySettings;

namespace {

QByteArray indexWithExpires(const QByteArray& expiresMember)
{
    return R"({"format":1,"serial":3,)" + expiresMember + R"("packages":{}})";
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(IndexExpiry, ReadsRfc3339TimesAsUtcAndRefusesEverythingElse)
{
    const struct {
        const char* member;
        const char* utc; // expected, ISO form; null: refused
    } rows[] = {
        {R"("expires":"2027-01-31T12:00:00Z",)", "2027-01-31T12:00:00Z"},
        {R"("expires":"2027-01-31t12:00:00z",)", "2027-01-31T12:00:00Z"},
        {R"("expires":"2027-01-31T12:00:00.250Z",)", "2027-01-31T12:00:00Z"},
        {R"("expires":"2027-01-31T14:30:00+02:30",)", "2027-01-31T12:00:00Z"},
        {R"("expires":"2027-01-31T06:00:00-06:00",)", "2027-01-31T12:00:00Z"},
        {R"("expires":"2026-12-31T23:59:60Z",)", "2026-12-31T23:59:59Z"},
        {R"("expires":"9999-12-31T23:59:59Z",)", "9999-12-31T23:59:59Z"},
        {"", ""}, // no expiry: a repository from an older publisher
        {R"("expires":"2027-01-31",)", nullptr},
        {R"("expires":"2027-01-31T12:00Z",)", nullptr},
        {R"("expires":"2027-01-31T12:00:00",)", nullptr},
        {R"("expires":"2027-02-30T12:00:00Z",)", nullptr},
        {R"("expires":"2027-01-31T24:00:00Z",)", nullptr},
        {R"("expires":"2027-01-31T12:00:00+24:00",)", nullptr},
        {R"("expires":"31 Jan 2027",)", nullptr},
        // Past what UTC writes with four year digits once the offset is taken.
        {R"("expires":"9999-12-31T23:59:59-00:01",)", nullptr},
        {R"("expires":"0001-01-01T00:00:00+00:01",)", nullptr},
        {R"("expires":1801396800,)", nullptr},
        {R"("expires":null,)", nullptr},
        {R"("expires":"",)", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        RepositoryIndex index;
        const ovrarepo::RepositoryResult r = RepositoryIndex::parse(indexWithExpires(row.member), &zpluginconfig::isValidPackageName, &index);
        if (row.utc == nullptr) {
            EXPECT_EQ(r.error, ovrarepo::RepositoryError::MalformedIndex);
            EXPECT_TRUE(r.message.contains("expires")) << r.message.toStdString();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.message.toStdString();
        if (*row.utc == '\0') {
            EXPECT_FALSE(index.expires().isValid());
            EXPECT_FALSE(index.isExpiredAt(QDateTime::currentDateTimeUtc().addYears(100)));
            continue;
        }
        EXPECT_EQ(index.expires().toString(Qt::ISODate).toStdString(), row.utc);
        EXPECT_EQ(index.expires().timeSpec(), Qt::UTC);
        EXPECT_FALSE(index.isExpiredAt(index.expires()));
        EXPECT_TRUE(index.isExpiredAt(index.expires().addSecs(1)));
    }
}

TEST(IndexExpiry, WritesTheExpiryItReadsBackAsTheSameTime)
{
    RepositoryIndex index;
    index.setSerial(4);
    index.setExpires(QDateTime(QDate(2027, 3, 1), QTime(8, 9, 10), Qt::OffsetFromUTC, 3600));
    const QByteArray json = index.toJson();
    EXPECT_TRUE(json.contains(R"("expires" : "2027-03-01T07:09:10Z")")) << json.constData();
    RepositoryIndex back;
    ASSERT_TRUE(RepositoryIndex::parse(json, &zpluginconfig::isValidPackageName, &back).ok());
    EXPECT_EQ(back.expires(), index.expires());
    EXPECT_EQ(back.toJson(), json);
}

TEST(PublicKeyList, ParsesOneOrMoreKeysSeparatedByCommasOrSpacesAndRefusesAnyBadOne)
{
    const QByteArray a(32, 'a'), b(32, 'b');
    const QString a64 = QString::fromLatin1(a.toBase64()), b64 = QString::fromLatin1(b.toBase64());
    const struct {
        QString text;
        QVector<QByteArray> keys; // empty: refused
    } rows[] = {
        {a64, {a}},
        {"  " + a64 + "\n", {a}},
        {a64 + "," + b64, {a, b}},
        {a64 + " ,\t" + b64 + " ", {a, b}},
        {b64 + " " + a64 + " " + b64, {b, a}},
        {"", {}},
        {" , ", {}},
        {a64 + ",not-a-key", {}},
        {a64 + "," + QString::fromLatin1(QByteArray(31, 'c').toBase64()), {}},
        {a64 + ";" + b64, {}},
        {(a64 + " ").repeated(RepositorySettings::kMaxPublicKeys + 1), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        QVector<QByteArray> keys{QByteArray("untouched")};
        const bool ok = RepositorySettings::parsePublicKeys(row.text, &keys);
        EXPECT_EQ(ok, !row.keys.isEmpty());
        EXPECT_EQ(keys, ok ? row.keys : QVector<QByteArray>{QByteArray("untouched")});
    }
}

TEST(PublicKeyList, TheHostSettingTakesSeveralKeysWithOrWithoutQuotes)
{
    QTemporaryDir tmp;
    const Key one = makeKey(tmp.path(), "one"), two = makeKey(tmp.path(), "two");
    ovratest::TestDeployment deployment;
    deployment.setSetting("repository/url", "file:///srv/repo");
    deployment.setSetting("repository/publicKey", one.publicBase64 + ", " + two.publicBase64);
    RepositorySettings s = ovrarepo::hostRepositorySettings();
    EXPECT_TRUE(s.isUsable());
    EXPECT_EQ(s.publicKeys, (QVector<QByteArray>{one.publicRaw, two.publicRaw}));
    // Unquoted in the file, QSettings reads a comma-separated value as a list.
    deployment.setSetting("repository/publicKey", QStringList{one.publicBase64, two.publicBase64});
    s = ovrarepo::hostRepositorySettings();
    EXPECT_EQ(s.publicKeys, (QVector<QByteArray>{one.publicRaw, two.publicRaw}));
    deployment.setSetting("repository/publicKey", one.publicBase64 + " typo");
    s = ovrarepo::hostRepositorySettings();
    EXPECT_FALSE(s.isUsable());
}

TEST(IndexSignatureLines, OneLineOfOneConfiguredKeyIsEnough)
{
    QTemporaryDir tmp;
    const Key a = makeKey(tmp.path(), "a"), b = makeKey(tmp.path(), "b"), c = makeKey(tmp.path(), "c");
    const QByteArray index = "{\"format\":2}";
    const auto sign = [&](const Key& k) {
        QByteArray sig;
        EXPECT_TRUE(ovrarepo::Ed25519::sign(readAll(k.privateKeyPath), index, &sig).ok());
        return sig;
    };
    const QByteArray sa = sign(a), sb = sign(b);
    const QByteArray garbage = "%%% not a signature\n";
    const struct {
        const char* what;
        QByteArray text;
        QVector<int> signers; // of keys {a, b, c}
    } rows[] = {
        {"one line of a", IndexSignature::toText({sa}), {0}},
        {"a then b", IndexSignature::toText({sa, sb}), {0, 1}},
        {"b then a, CRLF and blank lines", sb.toBase64() + "\r\n\r\n" + sa.toBase64() + "\r\n", {0, 1}},
        {"garbage before b", garbage + IndexSignature::toText({sb}), {1}},
        {"b's signature of other bytes", [&] {
             QByteArray other;
             EXPECT_TRUE(ovrarepo::Ed25519::sign(readAll(b.privateKeyPath), index + " ", &other).ok());
             return IndexSignature::toText({other});
         }(), {}},
        {"empty file", QByteArray(), {}},
        {"a's line beyond the line limit",
         QByteArray("x\n").repeated(IndexSignature::kMaxLines) + IndexSignature::toText({sa}), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(IndexSignature::signers(index, row.text, {a.publicRaw, b.publicRaw, c.publicRaw}), row.signers);
    }
}

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        oldKey_ = makeKey(tmp_.path(), "old");
        newKey_ = makeKey(tmp_.path(), "new");
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        root_ = tmp_.path() + "/plugins";
        writeTree(content_ + "/pkg", {{"model.bin", randomBytes(5000)}});
    }
    RepositoryPublisher::PackResult pack(const QVector<Key>& keys, const QDateTime& expiresAt = QDateTime(), int days = 30)
    {
        RepositoryPublisher::PackOptions o;
        for (const Key& k : keys)
            o.privateKeyPaths.append(k.privateKeyPath);
        o.chunkSize = kTestChunkSize;
        o.expiresAt = expiresAt;
        o.expiresInDays = days;
        return RepositoryPublisher::pack(content_, repo_, o);
    }
    FetchOutcome fetchTrusting(const QVector<Key>& keys)
    {
        RepositorySettings s = settingsFor(QUrl::fromLocalFile(repo_), keys.first());
        s.publicKeys.clear();
        for (const Key& k : keys)
            s.publicKeys.append(k.publicRaw);
        RepositoryPackageSource source(root_, s);
        return fetchAndWait(source, "pkg");
    }

    QTemporaryDir tmp_;
    Key oldKey_, newKey_;
    QString content_, repo_, root_;
};

TEST_F(TrustTest, AKeyChangeNeedsNoFlagDay)
{
    // The publisher signs with both keys while clients move from the old key
    // to the new one, then drops the old key.
    const Key stranger = makeKey(tmp_.path(), "stranger");
    const struct {
        const char* what;
        QVector<Key> signedWith;
        QVector<Key> trusted;
        bool accepted;
    } rows[] = {
        {"old key, old client", {oldKey_}, {oldKey_}, true},
        {"old key, moved client", {oldKey_}, {oldKey_, newKey_}, true},
        {"old key, client with the new key only", {oldKey_}, {newKey_}, false},
        {"both keys, old client", {oldKey_, newKey_}, {oldKey_}, true},
        {"both keys, moved client", {oldKey_, newKey_}, {oldKey_, newKey_}, true},
        {"both keys, new client", {oldKey_, newKey_}, {newKey_}, true},
        {"new key, old client", {newKey_}, {oldKey_}, false},
        {"new key, new client", {newKey_}, {newKey_}, true},
        {"both keys, a stranger's client", {oldKey_, newKey_}, {stranger}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        QDir(repo_).removeRecursively();
        ASSERT_TRUE(pack(row.signedWith).result.ok());
        const FetchOutcome out = fetchTrusting(row.trusted);
        EXPECT_EQ(out.ok, row.accepted) << out.error.toStdString();
        EXPECT_EQ(QFileInfo(root_ + "/pkg/model.bin").isFile(), row.accepted);
        if (!row.accepted) {
            EXPECT_TRUE(out.error.contains("not signed by a configured key")) << out.error.toStdString();
        }
    }
}

TEST_F(TrustTest, ARolledBackIndexStaysRefusedAcrossAKeyChange)
{
    ASSERT_TRUE(pack({oldKey_}).result.ok()); // serial 1
    const QByteArray serial1 = readAll(repo_ + "/index.json"), sig1 = readAll(repo_ + "/index.json.sig");
    ASSERT_TRUE(pack({oldKey_}).result.ok()); // serial 2
    ASSERT_TRUE(fetchTrusting({oldKey_}).ok);

    // Serial 1 signed again, with the new key: still older than what this
    // root accepted from the old one.
    QByteArray sig;
    ASSERT_TRUE(ovrarepo::Ed25519::sign(readAll(newKey_.privateKeyPath), serial1, &sig).ok());
    writeTree(repo_, {{"index.json", serial1}, {"index.json.sig", IndexSignature::toText({sig})}});
    FetchOutcome out = fetchTrusting({oldKey_, newKey_});
    EXPECT_TRUE(out.ok); // the installed copy, with why
    EXPECT_TRUE(out.error.contains("older than serial 2")) << out.error.toStdString();

    // Once a moved client accepted serial 3, a client of the new key alone
    // knows it too.
    writeTree(repo_, {{"index.json", serial1}, {"index.json.sig", sig1}});
    ASSERT_TRUE(pack({oldKey_, newKey_}).result.ok()); // serial 2 again: the publisher counts on from the file
    ASSERT_TRUE(pack({oldKey_, newKey_}).result.ok()); // serial 3
    out = fetchTrusting({oldKey_, newKey_});
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    writeTree(repo_, {{"index.json", serial1}, {"index.json.sig", IndexSignature::toText({sig})}});
    out = fetchTrusting({newKey_});
    EXPECT_TRUE(out.error.contains("older than serial 3")) << out.error.toStdString();
}

TEST_F(TrustTest, AnExpiredIndexIsRefusedAndTheInstalledCopyServedWithWhy)
{
    ASSERT_TRUE(pack({oldKey_}, QDateTime::currentDateTimeUtc().addDays(1)).result.ok());
    ASSERT_TRUE(fetchTrusting({oldKey_}).ok);
    const Tree installed = readTree(root_ + "/pkg");

    writeTree(content_ + "/pkg", {{"model.bin", randomBytes(5000)}}); // a new version...
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-60);
    ASSERT_TRUE(pack({oldKey_}, past).result.ok()); // ... in an index already expired
    const QString expected = "expired at " + RepositoryIndex::timeText(past);

    FetchOutcome out = fetchTrusting({oldKey_});
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.error.contains(expected)) << out.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), installed);

    QDir(root_ + "/pkg").removeRecursively();
    out = fetchTrusting({oldKey_});
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(expected)) << out.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));

    // An expired index does not count as accepted: a later, fresh one with
    // the same serial is taken.
    ASSERT_TRUE(pack({oldKey_}).result.ok());
    EXPECT_TRUE(fetchTrusting({oldKey_}).ok);
}

TEST_F(TrustTest, PackSignsWithEveryKeyAndVerifySaysWhichKeysSigned)
{
    const Key stranger = makeKey(tmp_.path(), "stranger");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const RepositoryPublisher::PackResult packed = pack({oldKey_, newKey_}, QDateTime(), 7);
    ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
    EXPECT_EQ(IndexSignature::parse(readAll(repo_ + "/index.json.sig")).size(), 2);

    RepositoryPublisher::VerifyResult v =
        RepositoryPublisher::verify(repo_, oldKey_.publicBase64 + "," + stranger.publicBase64 + " " + newKey_.publicBase64);
    EXPECT_TRUE(v.result.ok()) << v.result.message.toStdString();
    EXPECT_EQ(v.signedBy, (QStringList{oldKey_.publicBase64, newKey_.publicBase64}));
    EXPECT_EQ(v.notSignedBy, QStringList{stranger.publicBase64});
    // Seven days from packing, to the second.
    EXPECT_GE(v.expires, before.addDays(7).addSecs(-1));
    EXPECT_LE(v.expires, QDateTime::currentDateTimeUtc().addDays(7));

    v = RepositoryPublisher::verify(repo_, stranger.publicBase64);
    EXPECT_EQ(v.result.error, ovrarepo::RepositoryError::BadSignature);
    EXPECT_EQ(v.notSignedBy, QStringList{stranger.publicBase64});

    ASSERT_TRUE(pack({newKey_}, QDateTime::currentDateTimeUtc().addSecs(-5)).result.ok());
    v = RepositoryPublisher::verify(repo_, newKey_.publicBase64);
    EXPECT_EQ(v.result.error, ovrarepo::RepositoryError::Expired);
    ASSERT_EQ(v.problems.size(), 1);
    EXPECT_TRUE(v.problems.first().contains("expired at")) << v.problems.first().toStdString();

    for (int days : {0, -1, RepositoryPublisher::kMaxExpiresInDays + 1}) {
        SCOPED_TRACE(days);
        EXPECT_EQ(pack({newKey_}, QDateTime(), days).result.error, ovrarepo::RepositoryError::InvalidInput);
    }
    const RepositoryPublisher::PackResult noKey = pack({});
    EXPECT_EQ(noKey.result.error, ovrarepo::RepositoryError::InvalidInput);
}

TEST(HostSettingsProblems, AMalformedMirrorOrProxySettingRefusesEveryFetchWithTheReason)
{
    QTemporaryDir tmp;
    const Key key = makeKey(tmp.path());
    const struct {
        const char* key;
        const char* value;
        const char* reason;
    } rows[] = {
        {"repository/mirrors", "https://m1.example/r/, ftp://m2.example/r/", "is not a file:, http: or https: URL"},
        {"repository/proxy", "http://user:hunter2@proxy.corp:3128", "must not hold credentials"},
        {"repository/proxy", "gopher://proxy.corp", "must be \"none\" or a proxy URL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        ovratest::TestDeployment deployment;
        deployment.setSetting("repository/url", QUrl::fromLocalFile(tmp.path() + "/repo").toString());
        deployment.setSetting("repository/publicKey", key.publicBase64);
        deployment.setSetting(row.key, row.value);
        const RepositorySettings s = ovrarepo::hostRepositorySettings();
        EXPECT_TRUE(s.problem.contains(row.reason)) << s.problem.toStdString();
        EXPECT_FALSE(s.problem.contains("hunter2")) << s.problem.toStdString();
        RepositoryPackageSource source(tmp.path() + "/root", s);
        const FetchOutcome out = fetchAndWait(source, "pkg");
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, s.problem);
    }
}

namespace {

// The settings file itself: what QSettings would read past as "nothing set"
// is named, and an ordinary file (a byte order mark, CRLF lines, comments,
// continued values) is not.
TEST(HostSettingsProblems, ASettingsFileThatIsNotIniIsNamedAndAnOrdinaryOneIsNot)
{
    const struct {
        const char* name;
        QByteArray text;
        const char* problem; // empty: none
    } rows[] = {
        {"plain", "[repository]\nurl=file:///srv/repo\n", ""},
        {"byte order mark and CRLF", "\xEF\xBB\xBF[repository]\r\nurl=file:///srv/repo\r\n", ""},
        {"comments and a continued value", "; note\n# note\n[repository]\nmirrors=file:///a/, \\\n file:///b/\n", ""},
        {"an unclosed section", "[repository\nurl=file:///srv/repo\n", "line 1 is neither a [section] nor a key=value"},
        {"prose", "this is not a settings file\n", "line 1 is neither"},
        {"larger than 1 MiB", "[repository]\n" + QByteArray(1 << 20, ';') + "\n", "larger than"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ovratest::TestDeployment deployment;
        QFile f(deployment.settingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(row.text), row.text.size());
        f.close();
        const RepositorySettings s = ovrarepo::hostRepositorySettings();
        if (QByteArray(row.problem).isEmpty()) {
            EXPECT_TRUE(s.problem.isEmpty()) << s.problem.toStdString();
        } else {
            EXPECT_TRUE(s.problem.contains("cannot be parsed as an INI file")) << s.problem.toStdString();
            EXPECT_TRUE(s.problem.contains(row.problem)) << s.problem.toStdString();
            EXPECT_TRUE(s.problemKey.isEmpty());
            EXPECT_FALSE(s.access().ok());
        }
    }
}

} // namespace
