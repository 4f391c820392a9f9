// Staged releases: which machines take one (the bucket of the machine value
// and the salt), the index member and its faults, the machine value file,
// and whole fetches from file:// repositories published with --stage.
#include "RepoTestKit.h"

#include "host/zpluginconfig.h"
#include "publisher/RepositoryPublisher.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/fetch/StagedRollout.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

using namespace repotest;
using ovrarepo::RepositoryError;
using ovrarepo::RepositoryIndex;
using ovrarepo::RolloutChannel;
using ovrarepo::StagedRelease;
using ovrarepo::StagedRollout;

namespace {

// 64 hex digits, the length of a SHA-256, so that the entries pass the hash check and a test row
// fails for its own fault.
const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a machine value from 64-bit draws, low byte first. The caller owns the generator, so a
// fixed seed gives the same machines in every run.
QByteArray randomValue(std::mt19937_64& rng)
{
    QByteArray v(StagedRollout::kMachineValueBytes, '\0');
    // Eight bytes are written per round, so kMachineValueBytes has to be a multiple of 8.
    for (int i = 0; i < v.size(); i += 8) {
        const quint64 r = rng();
        for (int b = 0; b < 8; ++b)
            v[i + b] = static_cast<char>((r >> (8 * b)) & 0xff);
    }
    return v;
}

// Sets just what these decisions are tested on: the fraction, the salt and a version. The other
// entry members keep their defaults.
StagedRelease release(double fraction, const QString& salt)
{
    StagedRelease r;
    r.entry.version = "2";
    r.fraction = fraction;
    r.salt = salt;
    return r;
}

// A format-1 index with package p at version 1 and `staged` as its member.
QByteArray indexWithStaged(const QByteArray& staged)
{
    // The first quote after kSha closes the hash string. Without `staged` the member is left out
    // altogether, which gives the plain index that the tests compare with.
    return QByteArray(R"({"format":1,"serial":3,"packages":{"p":{"version":"1","file":"p-1.tar.gz","size":10,"sha256":")") + kSha
        + "\"" + (staged.isEmpty() ? QByteArray() : ",\"staged\":" + staged) + "}}}";
}

// The arguments are raw JSON text, quotes included, so a caller can pass a member of the wrong
// type, such as a number for the salt. A null QByteArray leaves the fraction or the salt out.
QByteArray stagedJson(const QByteArray& fraction, const QByteArray& salt, const QByteArray& version = "\"2\"")
{
    QByteArray out = R"({"version":)" + version + R"(,"file":"p-2.tar.gz","size":12,"sha256":")" + kSha + "\"";
    if (!fraction.isNull())
        out += ",\"fraction\":" + fraction;
    if (!salt.isNull())
        out += ",\"salt\":" + salt;
    return out + "}";
}

} // namespace

// Works the bucket out a second time from the hash itself, so a change of formula is noticed; it
// would move machines in and out of releases already under way.
TEST(StagedRolloutBucket, IsTheTop48BitsOfTheHashOfValueAndSalt)
{
    const QByteArray value = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    for (const char* salt : {"asr-1.3-rollout", "", "ü-salt"}) {
        SCOPED_TRACE(salt);
        const QByteArray d = QCryptographicHash::hash(value + QString::fromUtf8(salt).toUtf8(), QCryptographicHash::Sha256);
        quint64 top = 0;
        // Six bytes, most significant first, make a 48-bit number, and the divisor below is 2^48,
        // so the result lies in [0, 1). A hash starting 80 00 00 00 00 00 gives 0.5. A double
        // holds 48 bits exactly, which is why the comparison needs no tolerance.
        for (int i = 0; i < 6; ++i)
            top = top * 256 + static_cast<quint8>(d.at(i));
        EXPECT_EQ(StagedRollout::bucket(value, QString::fromUtf8(salt)), static_cast<double>(top) / 281474976710656.0);
    }
}

TEST(StagedRolloutBucket, AMillionMachinesAtFivePercentGiveFivePercentWithinThreeSigma)
{
    // The seed is fixed, so the count is the same in every run and the three-sigma bound cannot
    // fail by chance now and then.
    std::mt19937_64 rng(20270101);
    int in = 0;
    const int n = 1000000;
    const StagedRelease r = release(0.05, "asr-1.3-rollout");
    // At 5% about 50,000 of the million machines are expected; the bound below lets the count lie
    // between roughly 49,300 and 50,700.
    for (int i = 0; i < n; ++i)
        in += StagedRollout::takes(r, RolloutChannel::Staged, randomValue(rng)) ? 1 : 0;
    // sqrt(0.05 * 0.95 / 10^6) = 0.0218%: three sigma is 0.07%.
    EXPECT_NEAR(in / double(n), 0.05, 0.0007) << in << " of " << n;
}

TEST(StagedRolloutBucket, AGrowingFractionKeepsEveryMachineAndANewSaltReshuffles)
{
    std::mt19937_64 rng(7);
    // Has to ascend: the check below takes each fraction as a growth of the one before.
    const QVector<double> fractions{0.01, 0.05, 0.1, 0.25, 0.5};
    int inFirst = 0, keptUnderNewSalt = 0;
    for (int i = 0; i < 100000; ++i) {
        const QByteArray v = randomValue(rng);
        bool wasIn = false;
        for (double f : fractions) {
            // The value and the salt stay the same through the inner loop, so the bucket does too
            // and only the threshold moves. A machine with bucket 0.07 is out at 0.01 and 0.05 and
            // in from 0.1 on.
            const bool nowIn = StagedRollout::takes(release(f, "s1"), RolloutChannel::Staged, v);
            ASSERT_FALSE(wasIn && !nowIn) << "a machine left when the fraction grew to " << f;
            wasIn = nowIn;
            // The same salt, the same answer, every time.
            ASSERT_EQ(StagedRollout::takes(release(f, "s1"), RolloutChannel::Staged, v), nowIn);
        }
        if (StagedRollout::takes(release(0.1, "s1"), RolloutChannel::Staged, v)) {
            ++inFirst;
            // Of about 10,000 machines in under "s1", some 1,000 should be in under "s2" as well.
            // The limit of a fifth leaves room for chance but catches a salt that is ignored,
            // which would keep them all.
            keptUnderNewSalt += StagedRollout::takes(release(0.1, "s2"), RolloutChannel::Staged, v) ? 1 : 0;
        }
    }
    // About 10,000 are expected at a fraction of 0.1. The lower bound keeps the comparison after
    // it from passing on an almost empty sample.
    ASSERT_GT(inFirst, 9000);
    // Independent draws: about a tenth of those in stay in, not all of them.
    EXPECT_LT(keptUnderNewSalt, inFirst / 5);
}

TEST(StagedRolloutChannel, DecidesWithTheBucketOnlyOnStagedAndHaltsEveryone)
{
    // A value inside 0.5 and one outside, for salt "s".
    std::mt19937_64 rng(3);
    QByteArray inside, outside;
    // Draws until both sides have a value. A later draw may replace an earlier one on the same
    // side, which does no harm as either serves.
    while (inside.isEmpty() || outside.isEmpty()) {
        const QByteArray v = randomValue(rng);
        (StagedRollout::bucket(v, "s") < 0.5 ? inside : outside) = v;
    }
    struct Row {
        const char* what;
        double fraction;
        RolloutChannel channel;
        QByteArray value;
        bool takes;
    };
    // The cases to keep apart: a machine without a value is out on Staged but in on All; a
    // fraction of 1.0 takes in even the outside value, as buckets stay below 1; and a fraction of
    // 0 beats the All channel.
    const std::vector<Row> rows = {
        {"staged, inside", 0.5, RolloutChannel::Staged, inside, true},
        {"staged, outside", 0.5, RolloutChannel::Staged, outside, false},
        {"staged, no machine value", 0.5, RolloutChannel::Staged, QByteArray(), false},
        {"staged, whole fleet", 1.0, RolloutChannel::Staged, outside, true},
        {"stable, inside", 0.5, RolloutChannel::Stable, inside, false},
        {"all, outside", 0.5, RolloutChannel::All, outside, true},
        {"all, no machine value", 0.5, RolloutChannel::All, QByteArray(), true},
        {"halted, inside", 0.0, RolloutChannel::Staged, inside, false},
        {"halted, all", 0.0, RolloutChannel::All, outside, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StagedRollout::takes(release(row.fraction, "s"), row.channel, row.value), row.takes);
    }
    // The order of these calls matters: the refused "beta" has to leave the Stable of the call
    // before it in place. Blanks around a name are accepted, as " all " shows.
    RolloutChannel c = RolloutChannel::Staged;
    EXPECT_TRUE(ovrarepo::RepositorySettings::parseRolloutChannel(" all ", &c));
    EXPECT_EQ(c, RolloutChannel::All);
    EXPECT_TRUE(ovrarepo::RepositorySettings::parseRolloutChannel("stable", &c));
    EXPECT_EQ(c, RolloutChannel::Stable);
    EXPECT_FALSE(ovrarepo::RepositorySettings::parseRolloutChannel("beta", &c));
    EXPECT_EQ(c, RolloutChannel::Stable);
}

TEST(StagedRolloutIndex, ReadsTheMemberWritesItBackAndRefusesAMalformedOne)
{
    // With no staged release even the All channel, which would take one without a machine value,
    // falls back to the main entry.
    RepositoryIndex old;
    ASSERT_TRUE(RepositoryIndex::parse(indexWithStaged(QByteArray()), &zpluginconfig::isValidPackageName, &old).ok());
    EXPECT_EQ(old.findStaged("p"), nullptr) << "an index without the member stages nothing";
    EXPECT_EQ(StagedRollout::entryFor(old, "p", RolloutChannel::All, QByteArray())->version, QString("1"));

    RepositoryIndex index;
    const ovrarepo::RepositoryResult r =
        RepositoryIndex::parse(indexWithStaged(stagedJson("0.05", "\"asr-1.3\"")), &zpluginconfig::isValidPackageName, &index);
    ASSERT_TRUE(r.ok()) << r.message.toStdString();
    ASSERT_NE(index.findStaged("p"), nullptr);
    EXPECT_EQ(index.findStaged("p")->entry.version, QString("2"));
    EXPECT_EQ(index.findStaged("p")->entry.size, 12);
    EXPECT_EQ(index.findStaged("p")->fraction, 0.05);
    EXPECT_EQ(index.findStaged("p")->salt, QString("asr-1.3"));
    EXPECT_EQ(index.find("p")->version, QString("1")) << "the main version stays the entry's";
    // All and Stable decide without the bucket, so an empty machine value will do here. An unknown
    // package gives a null pointer, which callers have to check before they use the entry.
    EXPECT_EQ(StagedRollout::entryFor(index, "p", RolloutChannel::All, QByteArray())->version, QString("2"));
    EXPECT_EQ(StagedRollout::entryFor(index, "p", RolloutChannel::Stable, QByteArray())->version, QString("1"));
    EXPECT_EQ(StagedRollout::entryFor(index, "q", RolloutChannel::All, QByteArray()), nullptr);

    // Written out and parsed again, the staged release has to keep its fraction, salt and file; a
    // member lost in toJson() would end the staging without a word.
    RepositoryIndex again;
    ASSERT_TRUE(RepositoryIndex::parse(index.toJson(), &zpluginconfig::isValidPackageName, &again).ok());
    ASSERT_NE(again.findStaged("p"), nullptr);
    EXPECT_EQ(again.findStaged("p")->fraction, 0.05);
    EXPECT_EQ(again.findStaged("p")->salt, QString("asr-1.3"));
    EXPECT_EQ(again.findStaged("p")->entry.file, QString("p-2.tar.gz"));

    struct Row {
        const char* what;
        QByteArray staged;
    };
    const QByteArray noValue; // null: the member is left out
    // Each row spoils one thing in an otherwise good member, so the refusal can be put down to it.
    // The two last rows are written out in full because stagedJson() has no argument for the hash
    // or the file.
    const std::vector<Row> rows = {
        {"not an object", "[]"},
        {"a number", "0.05"},
        {"fraction missing", stagedJson(noValue, "\"s\"")},
        {"fraction a string", stagedJson("\"0.05\"", "\"s\"")},
        {"fraction below 0", stagedJson("-0.01", "\"s\"")},
        {"fraction above 1", stagedJson("1.5", "\"s\"")},
        {"salt missing", stagedJson("0.5", noValue)},
        {"salt empty", stagedJson("0.5", "\"\"")},
        {"salt a number", stagedJson("0.5", "7")},
        {"salt with a space", stagedJson("0.5", "\"a b\"")},
        {"the main version again", stagedJson("0.5", "\"s\"", "\"1\"")},
        {"no version", stagedJson("0.5", "\"s\"", "null")},
        {"bad hash", R"({"version":"2","file":"p-2.tar.gz","size":12,"sha256":"xyz","fraction":0.5,"salt":"s"})"},
        {"bad file", R"({"version":"2","file":"../p.tar.gz","size":12,"sha256":")" + QByteArray(kSha)
                         + R"(","fraction":0.5,"salt":"s"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RepositoryIndex out;
        // 99 differs from the serial 3 in the JSON, so a parse that fills the output before it
        // fails would show.
        out.setSerial(99);
        const ovrarepo::RepositoryResult bad = RepositoryIndex::parse(indexWithStaged(row.staged), &zpluginconfig::isValidPackageName, &out);
        EXPECT_EQ(bad.error, RepositoryError::MalformedIndex) << bad.message.toStdString();
        // The package name with "(staged)" tells whoever reads the message that the staged member
        // is at fault and not the main entry.
        EXPECT_TRUE(bad.message.contains("p (staged)")) << bad.message.toStdString();
        EXPECT_EQ(out.serial(), 99u) << "a refused index leaves the output alone";
    }

    // Format 2: the staged release carries its chunks too.
    const QByteArray chunkless = R"({"format":2,"serial":1,"packages":{"p":{"version":"1","file":"p-1.tar.gz","size":10,"sha256":")"
        + QByteArray(kSha) + R"(","unpackedSize":1,"chunkSize":4096,"chunks":[")" + kSha + R"("],"staged":)"
        + stagedJson("0.5", "\"s\"") + "}}}";
    // The main entry has its unpacked size, chunk size and chunk list, while stagedJson() writes
    // none of these, so the refusal comes from the staged member.
    RepositoryIndex f2;
    EXPECT_EQ(RepositoryIndex::parse(chunkless, &zpluginconfig::isValidPackageName, &f2).error, RepositoryError::MalformedIndex);
}

TEST(StagedRolloutMachineValue, IsMadeOnceOwnerOnlyAndRefusedWhenOthersCanReadIt)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // This folder does not exist yet, so the call also has to make the root and the .ovra folder
    // in it.
    const QString root = tmp.path() + "/plugins";
    QByteArray first;
    ASSERT_TRUE(StagedRollout::machineValue(root, &first).ok());
    EXPECT_EQ(first.size(), StagedRollout::kMachineValueBytes);
    const QString path = StagedRollout::machineValuePath(root);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the file's place would fail the
    // regular-file check below rather than pass as its target.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QByteArray second;
    ASSERT_TRUE(StagedRollout::machineValue(root, &second).ok());
    EXPECT_EQ(second, first) << "the value is made once";
    // Hidden files are listed too, so a temporary file left over from writing the value would show
    // up even with a leading dot.
    EXPECT_EQ(QDir(root + "/.ovra").entryList(QDir::Files | QDir::Hidden), QStringList{"machine"}) << "no temporary file stays";

    // Another root, another value.
    QByteArray other;
    ASSERT_TRUE(StagedRollout::machineValue(tmp.path() + "/other", &other).ok());
    EXPECT_NE(other, first);

    // `spoil` gets the path of a good value file and damages it in one way; the call after it then
    // has to refuse the file.
    struct Row {
        const char* what;
        std::function<void(const QString& path)> spoil;
    };
    const std::vector<Row> rows = {
        {"readable by the group", [](const QString& p) { ::chmod(QFile::encodeName(p).constData(), 0640); }},
        {"a symbolic link", [](const QString& p) {
             // The link leads to the real file with its content and mode unchanged, so being a
             // link is the only fault left.
             QFile::rename(p, p + ".real");
             QFile::link(p + ".real", p);
         }},
        {"not hex", [](const QString& p) {
             // Opening an existing file with Truncate keeps its mode, so it is the content that
             // gets refused here and not the permissions.
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write("not a machine value at all, no\n");
         }},
        {"too short", [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write("0011\n");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row has a root of its own, so the damage of one cannot carry over into the next.
        QTemporaryDir rowDir;
        QByteArray v;
        ASSERT_TRUE(StagedRollout::machineValue(rowDir.path(), &v).ok());
        row.spoil(StagedRollout::machineValuePath(rowDir.path()));
        // A marker to show that a refused call leaves the output alone, so a caller never goes on
        // with half a value.
        QByteArray after("untouched");
        const ovrarepo::RepositoryResult r = StagedRollout::machineValue(rowDir.path(), &after);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.message.contains("machine value file")) << r.message.toStdString();
        EXPECT_EQ(after, QByteArray("untouched"));
    }
}

namespace {

// A file:// repository whose package p is published at 1.0, then 1.1
// staged, and plug-in roots with machine values chosen inside and outside.
class StagedFetchTest : public ::testing::Test {
public: // the table rows' steps use them
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        // Version 1.0 goes out without a stage and becomes the main version, which a later staged
        // publish into the same repository needs to fall back on.
        publishVersion("1.0", {});
    }

    // Rewrites the content tree for `version` and packs it into repo_ on top of what is there. A
    // package named in `stages` goes out as a staged release beside the main version; with an
    // empty map the new version becomes the main one. The assertion at the end leaves only this
    // helper, not the test that called it.
    void publishVersion(const QString& version, const QMap<QString, ovrarepo::RepositoryPublisher::Stage>& stages,
                        ovrarepo::ArchiveFormat format = ovrarepo::ArchiveFormat::TarGz)
    {
        writeTree(content_ + "/p", {{"version.txt", version.toUtf8()}});
        writeTree(content_, {{"manifest.json", "{\"versions\": {\"p\": \"" + version.toUtf8() + "\"}}"}});
        ovrarepo::RepositoryPublisher::PackOptions o;
        o.privateKeyPaths = QStringList{key_.privateKeyPath};
        o.chunkSize = kTestChunkSize;
        o.format = format;
        o.alignFrom = kTestChunkSize; // large files get chunks of their own (tar.zst)
        o.stages = stages;
        const auto r = ovrarepo::RepositoryPublisher::pack(content_, repo_, o);
        ASSERT_TRUE(r.result.ok()) << r.result.message.toStdString();
    }
    // Without a salt the publisher picks one; a test that needs it for rootWith() has to read it
    // back from the index.
    static QMap<QString, ovrarepo::RepositoryPublisher::Stage> stage(double fraction, const QString& salt = QString())
    {
        ovrarepo::RepositoryPublisher::Stage s;
        s.fraction = fraction;
        s.salt = salt;
        return {{"p", s}};
    }

    // A plug-in root whose machine value's bucket for `salt` is below
    // `fraction` (inside) or not.
    QString rootWith(const QString& name, const QString& salt, double fraction, bool inside)
    {
        std::mt19937_64 rng(qHash(name));
        QByteArray v;
        // At a fraction of 0.2 an inside value takes about five draws. The loop cannot end when no
        // bucket fits, as for an outside value at 1.0 or an inside one at 0.
        do {
            v = randomValue(rng);
        } while ((StagedRollout::bucket(v, salt) < fraction) != inside);
        const QString root = tmp_.path() + "/" + name;
        QDir().mkpath(root + "/.ovra");
        QFile f(StagedRollout::machineValuePath(root));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Hex digits and a line end, the form machineValue() reads back; raw bytes would be
        // refused as not hex.
        f.write(v.toHex() + "\n");
        f.close();
        // Owner only, because machineValue() refuses a file that the group can read, and the
        // default mode of a new file commonly allows that.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return root;
    }

    // Runs a whole fetch of p into `root` and returns the version.txt that was installed, so the
    // tests compare what a machine ends up with and not just what was decided. The result is empty
    // when the file is missing.
    QString fetchVersion(const QString& root, RolloutChannel channel = RolloutChannel::Staged)
    {
        ovrarepo::RepositorySettings s = settingsFor(QUrl::fromLocalFile(repo_ + "/"), key_);
        // Tests publish again between two fetches of the same root and expect the new index to
        // count at once, so no age is allowed for an earlier one.
        s.indexMaxAgeSeconds = 0;
        s.rolloutChannel = channel;
        ovrarepo::RepositoryPackageSource source(root, s);
        const FetchOutcome o = fetchAndWait(source, "p");
        EXPECT_TRUE(o.ok) << o.error.toStdString();
        QFile f(root + "/p/version.txt");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
};

} // namespace

TEST_F(StagedFetchTest, AMachineInsideGetsTheStagedVersionOneOutsideKeepsTheMainOne)
{
    // The salt is given outright, so the roots below can be picked for it without reading the
    // index first.
    publishVersion("1.1", stage(0.2, "p-rollout"));
    const QString inside = rootWith("inside", "p-rollout", 0.2, true);
    const QString outside = rootWith("outside", "p-rollout", 0.2, false);
    EXPECT_EQ(fetchVersion(inside), QString("1.1"));
    EXPECT_EQ(fetchVersion(outside), QString("1.0"));

    // Channels: a tester outside takes it anyway, an opted-out machine inside does not.
    EXPECT_EQ(fetchVersion(rootWith("tester", "p-rollout", 0.2, false), RolloutChannel::All), QString("1.1"));
    EXPECT_EQ(fetchVersion(rootWith("optout", "p-rollout", 0.2, true), RolloutChannel::Stable), QString("1.0"));

    // A root without a machine value gets one on its first staged fetch.
    const QString fresh = tmp_.path() + "/fresh";
    (void)fetchVersion(fresh);
    // The version fetched is not checked: the new value is random and falls inside the fraction of
    // 0.2 about one time in five.
    EXPECT_TRUE(QFileInfo(StagedRollout::machineValuePath(fresh)).isFile());
}

// Follows two machines through the life of one release: early is in from the start at 0.1, late is
// not. Their roots are kept from step to step, so each fetch starts from what the one before
// installed.
TEST_F(StagedFetchTest, RaisingTheFractionKeepsTheSaltHaltingSendsMachinesBackPromotingSendsEveryone)
{
    publishVersion("1.1", stage(0.1));
    ovrarepo::RepositoryIndex index;
    {
        QFile f(repo_ + "/index.json");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ASSERT_TRUE(RepositoryIndex::parse(f.readAll(), &zpluginconfig::isValidPackageName, &index).ok());
    }
    ASSERT_NE(index.findStaged("p"), nullptr);
    // Read from the index, as rootWith() can only pick an inside and an outside value for the salt
    // that was really published.
    const QString salt = index.findStaged("p")->salt;
    EXPECT_EQ(salt, QString("p-1.1")) << "the default salt";
    EXPECT_EQ(index.find("p")->version, QString("1.0"));

    const QString early = rootWith("early", salt, 0.1, true);
    const QString late = rootWith("late", salt, 0.1, false);
    EXPECT_EQ(fetchVersion(early), QString("1.1"));
    EXPECT_EQ(fetchVersion(late), QString("1.0"));

    // Version 1.1 is published a second time with nothing but the fraction changed. 1.0 has to
    // stay the main version, or the halt below would have nothing to go back to.
    publishVersion("1.1", stage(1.0)); // the whole fleet, same salt
    EXPECT_EQ(fetchVersion(early), QString("1.1"));
    EXPECT_EQ(fetchVersion(late), QString("1.1"));

    publishVersion("1.1", stage(0.0)); // halt
    // early had 1.1 installed, so this fetch has to go back to an older version.
    EXPECT_EQ(fetchVersion(early), QString("1.0")) << "a halted release goes back to the main version";
    EXPECT_EQ(fetchVersion(late), QString("1.0"));

    // late goes from 1.0 to 1.2 and early from the halted 1.1, or rather the 1.0 it went back to;
    // with no stage in the index the bucket plays no part.
    publishVersion("1.2", {}); // promoted: no staged release any more
    EXPECT_EQ(fetchVersion(early), QString("1.2"));
    EXPECT_EQ(fetchVersion(late), QString("1.2"));
}

TEST_F(StagedFetchTest, AStagedTarZstKeepsItsAlignedFilesAndInstalls)
{
    // Clears away the tar.gz release that SetUp() published, so 1.0 goes out again as tar.zst and
    // both versions have the same format.
    QDir(repo_).removeRecursively();
    writeTree(content_ + "/p", {{"model.bin", randomBytes(100000)}});
    publishVersion("1.0", {}, ovrarepo::ArchiveFormat::TarZst);
    // New random bytes, so the file differs between the two versions and the hashes compared below
    // can tell which release an entry came from.
    writeTree(content_ + "/p", {{"model.bin", randomBytes(100000)}});
    publishVersion("1.1", stage(1.0), ovrarepo::ArchiveFormat::TarZst);
    RepositoryIndex index;
    QFile f(repo_ + "/index.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_TRUE(RepositoryIndex::parse(f.readAll(), &zpluginconfig::isValidPackageName, &index).ok());
    ASSERT_NE(index.findStaged("p"), nullptr);
    // Only model.bin is expected: version.txt holds a few characters, far below the size from
    // which files are aligned.
    ASSERT_EQ(index.findStaged("p")->entry.files.size(), 1) << "the staged release lists its large file";
    EXPECT_EQ(index.findStaged("p")->entry.files.at(0).path, QString("model.bin"));
    EXPECT_EQ(index.find("p")->files.size(), 1);
    EXPECT_NE(index.findStaged("p")->entry.files.at(0).sha256, index.find("p")->files.at(0).sha256);
    // At a fraction of 1.0 every bucket is inside, so the first value drawn will do.
    EXPECT_EQ(fetchVersion(rootWith("zst", index.findStaged("p")->salt, 1.0, true)), QString("1.1"));
}

// A staged release needs a main version beside it for the machines left out. The first table
// breaks that, or the fraction, and expects pack() to refuse with a message that names the cause;
// the second covers the text form of a stage.
TEST_F(StagedFetchTest, StagingRefusesWhatCannotKeepAMainVersion)
{
    struct Row {
        const char* what;
        // Runs after a good 1.0 is in place and takes away something that staging relies on; null
        // when the version or the stage is itself the fault.
        std::function<void(StagedFetchTest*)> prepare;
        QString version;
        QMap<QString, ovrarepo::RepositoryPublisher::Stage> stages;
        QString message;
    };
    const std::vector<Row> rows = {
        {"the main version again", nullptr, "1.0", stage(0.5), "nothing new to stage"},
        {"no earlier index", [](StagedFetchTest* t) { QDir(t->repo_).removeRecursively(); }, "1.1", stage(0.5),
         "lists no version of it"},
        {"the main archive is gone",
         [](StagedFetchTest* t) { QFile::remove(t->repo_ + "/" + publishedEntry(t->repo_, "p").file); }, "1.1", stage(0.5),
         "is not in"},
        {"a fraction above 1", nullptr, "1.1", stage(1.5), "from 0 to 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // SetUp() and the rows before have left a repository behind, so each row starts from a
        // fresh one with 1.0 as the main version.
        QDir(repo_).removeRecursively();
        publishVersion("1.0", {});
        if (row.prepare)
            row.prepare(this);
        writeTree(content_ + "/p", {{"version.txt", row.version.toUtf8()}});
        writeTree(content_, {{"manifest.json", "{\"versions\": {\"p\": \"" + row.version.toUtf8() + "\"}}"}});
        // pack() is called directly here because publishVersion() asserts success.
        ovrarepo::RepositoryPublisher::PackOptions o;
        o.privateKeyPaths = QStringList{key_.privateKeyPath};
        o.stages = row.stages;
        const auto r = ovrarepo::RepositoryPublisher::pack(content_, repo_, o);
        EXPECT_FALSE(r.result.ok());
        EXPECT_TRUE(r.result.message.contains(row.message)) << r.result.message.toStdString();
    }

    struct ParseRow {
        const char* text;
        bool ok;
        // Looked at only when `ok` is true; the refused rows carry fillers in this member and in
        // the salt.
        double fraction;
        QString salt;
    };
    // The salt is optional, but once it is named it needs a value. The limits are inclusive: 0
    // halts a release and 1 is the whole fleet, while 1.01 is refused.
    const std::vector<ParseRow> parseRows = {
        {"p=0.05", true, 0.05, ""},
        {"p=1,salt=asr-2", true, 1.0, "asr-2"},
        {"p=0", true, 0.0, ""},
        {"p", false, 0, ""},
        {"=0.5", false, 0, ""},
        {"p=1.01", false, 0, ""},
        {"p=half", false, 0, ""},
        {"p=0.5,pepper=x", false, 0, ""},
        {"p=0.5,salt=", false, 0, ""},
    };
    for (const ParseRow& row : parseRows) {
        SCOPED_TRACE(row.text);
        QString package, why;
        ovrarepo::RepositoryPublisher::Stage s;
        EXPECT_EQ(ovrarepo::RepositoryPublisher::parseStage(row.text, &package, &s, &why), row.ok) << why.toStdString();
        // After a refusal nothing is asked of the outputs but `why`, which is printed if the
        // result is not the expected one.
        if (row.ok) {
            EXPECT_EQ(package, QString("p"));
            EXPECT_EQ(s.fraction, row.fraction);
            EXPECT_EQ(s.salt, row.salt);
        }
    }
}

TEST_F(StagedFetchTest, VerifyChecksTheStagedArchiveAndListsTheRelease)
{
    publishVersion("1.1", stage(0.25, "s"));
    // The release is staged at 0.25, yet verify() takes no machine value and no channel: it has to
    // list the release whatever machine it runs on.
    auto v = ovrarepo::RepositoryPublisher::verify(repo_, key_.publicBase64);
    ASSERT_TRUE(v.result.ok()) << v.result.message.toStdString();
    ASSERT_EQ(v.staged.size(), 1);
    EXPECT_EQ(v.staged[0].package, QString("p"));
    EXPECT_EQ(v.staged[0].mainVersion, QString("1.0"));
    EXPECT_EQ(v.staged[0].version, QString("1.1"));
    EXPECT_EQ(v.staged[0].fraction, 0.25);
    EXPECT_EQ(v.staged[0].salt, QString("s"));

    ovrarepo::RepositoryIndex index;
    QFile f(repo_ + "/index.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_TRUE(RepositoryIndex::parse(f.readAll(), &zpluginconfig::isValidPackageName, &index).ok());
    // Only the staged archive goes; the index and the archive of 1.0 stay, so the failure below
    // shows that verify() looks beyond the main entries.
    QFile::remove(repo_ + "/" + index.findStaged("p")->entry.file);
    v = ovrarepo::RepositoryPublisher::verify(repo_, key_.publicBase64);
    EXPECT_FALSE(v.result.ok());
    // The message has to name the file, so that whoever runs the check knows which archive to put
    // back.
    EXPECT_TRUE(v.result.message.contains(index.findStaged("p")->entry.file + " is missing")) << v.result.message.toStdString();
}
