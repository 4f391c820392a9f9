// Updates that fetch only what changed: a large file that an installed
// package already holds (the old version of the same package, or another
// package) is taken from there instead of its chunks; nginx's access log
// shows what was asked for, and what is installed is what a full fetch
// installs.
#include "RepoTestKit.h"

#include "NginxServer.h"

#include "repository/RepositoryPackageSource.h"
#include "repository/store/InstallStepHook.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

using namespace repotest;
using ovratest::NginxServer;
using ovrarepo::RepositoryPackageSource;

namespace {

constexpr qint64 kChunk = 64 << 10;

// The install step hook for one test: removed however the test ends.
struct StepHook {
    explicit StepHook(ovrarepo::InstallStepHook hook) { ovrarepo::setInstallStepHook(std::move(hook)); }
    ~StepHook() { ovrarepo::setInstallStepHook({}); }
    StepHook(const StepHook&) = delete;
    StepHook& operator=(const StepHook&) = delete;
};

class FileReuseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        repo_ = tmp_.path() + "/www/repo";
        root_ = tmp_.path() + "/plugins";
        ASSERT_TRUE(QDir().mkpath(repo_));
        weights_ = randomBytes(3 << 20);
        NginxServer::Options o;
        o.root = tmp_.path() + "/www";
        ASSERT_TRUE(server_.start(o)) << server_.errorString().toStdString();
    }

    // Publishes `packages` (name -> files) as the repository's next index.
    void publishPackages(const QMap<QString, Tree>& packages)
    {
        const QString content = tmp_.path() + QStringLiteral("/content%1").arg(++published_);
        for (auto it = packages.begin(); it != packages.end(); ++it)
            writeTree(content + '/' + it.key(), it.value());
        ovrarepo::RepositoryPublisher::PackOptions options;
        options.privateKeyPaths = QStringList(key_.privateKeyPath);
        options.format = ovrarepo::ArchiveFormat::TarZst;
        options.chunkSize = kChunk;
        options.alignFrom = 512 << 10;
        ASSERT_TRUE(ovrarepo::RepositoryPublisher::pack(content, repo_, options).result.ok());
    }

    // Fetches `package` with a new source (a new index read); the archive
    // bytes nginx sent for it.
    qint64 fetch(const QString& package)
    {
        const Entry entry = publishedEntry(repo_, package);
        const QString uri = "/repo/" + entry.file;
        const int before = server_.requests().size();
        ovrarepo::RepositorySettings s = settingsFor(QUrl(server_.url("/repo/")), key_);
        s.parallelMinBytes = 0;
        RepositoryPackageSource source(root_, s);
        const FetchOutcome out = fetchAndWait(source, package);
        EXPECT_TRUE(out.ok) << out.error.toStdString();
        qint64 sent = 0;
        for (const auto& r : server_.requests().mid(before)) {
            if (r.uri == uri)
                sent += r.bytesSent;
        }
        return sent;
    }

    const ovrarepo::IndexFile* listed(const QString& package, const QString& path)
    {
        entry_ = publishedEntry(repo_, package);
        for (const ovrarepo::IndexFile& f : entry_.files) {
            if (f.path == path)
                return &f;
        }
        return nullptr;
    }

    QTemporaryDir tmp_;
    NginxServer server_;
    Key key_;
    QString repo_;
    QString root_;
    QByteArray weights_;
    int published_ = 0;
    Entry entry_;
};

TEST_F(FileReuseTest, UpdateFetchesOnlyTheFilesThatChangedAndInstallsWhatAFullFetchWould)
{
    const Tree v1 = {{"weights.bin", weights_}, {"head.bin", randomBytes(1 << 20)}, {"config.json", "{\"v\": 1}"}};
    publishPackages({{"pkg", v1}});
    fetch("pkg");
    ASSERT_EQ(readTree(root_ + "/pkg"), v1);

    Tree v2 = v1;
    v2["head.bin"] = randomBytes(1 << 20);
    v2["config.json"] = "{\"v\": 2}";
    publishPackages({{"pkg", v2}});
    const ovrarepo::IndexFile* weights = listed("pkg", "weights.bin");
    ASSERT_NE(weights, nullptr) << "the publisher did not align the weights";
    const qint64 sent = fetch("pkg");
    EXPECT_TRUE(readTree(root_ + "/pkg") == v2) << "the update does not hold version 2";
    // What changed, and at most the two chunks at the unchanged file's ends.
    EXPECT_LE(sent, entry_.size - weights->length + 2 * kChunk) << "archive " << entry_.size << " bytes";
    EXPECT_GT(sent, 0);
    EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList());
}

TEST_F(FileReuseTest, PackageHoldingAFileAnotherPackageHasFetchesAtMostOneChunkOfIt)
{
    publishPackages({{"a", {{"shared/weights.bin", weights_}, {"a.txt", "a"}}},
                     {"b", {{"w.bin", weights_}, {"b.txt", "b"}}}});
    fetch("a");
    const ovrarepo::IndexFile* shared = listed("b", "w.bin");
    ASSERT_NE(shared, nullptr);
    const qint64 range = shared->length;
    const qint64 sent = fetch("b");
    EXPECT_EQ(readTree(root_ + "/b"), (Tree{{"w.bin", weights_}, {"b.txt", "b"}}));
    EXPECT_LE(sent, entry_.size - range + kChunk);
}

TEST_F(FileReuseTest, InstalledFileEditedOnDiskIsNotReusedAndNothingWrongIsInstalled)
{
    const Tree v1 = {{"weights.bin", weights_}, {"config.json", "1"}};
    publishPackages({{"pkg", v1}});
    fetch("pkg");
    {
        QFile f(root_ + "/pkg/weights.bin");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(12345));
        ASSERT_TRUE(f.putChar('\x5a' ^ weights_[12345]));
    }
    Tree v2 = v1;
    v2["config.json"] = "2";
    publishPackages({{"pkg", v2}});
    const ovrarepo::IndexFile* weights = listed("pkg", "weights.bin");
    ASSERT_NE(weights, nullptr);
    const qint64 sent = fetch("pkg");
    EXPECT_TRUE(readTree(root_ + "/pkg") == v2) << "the edited bytes were installed";
    EXPECT_GE(sent, weights->length) << "the edited file's chunks were not fetched";
}

TEST_F(FileReuseTest, FreeSpaceCheckReadsTheManifestsWhileTheApplicationThreadRuns)
{
    publishPackages({{"a", {{"w.bin", weights_}}}, {"b", {{"w.bin", weights_}, {"b.txt", "b"}}}});
    fetch("a");
    // The check asks the application thread for an answer and waits for
    // it: were the check run there, the answer could only come after it.
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, answered = false;
    QObject here;
    StepHook hook([&](const char* step) {
        if (std::strcmp(step, "room") != 0)
            return;
        QMetaObject::invokeMethod(
            &here,
            [&] {
                std::lock_guard<std::mutex> lock(m);
                answered = true;
                cv.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m);
        asked = true;
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
    });
    fetch("b");
    EXPECT_EQ(readTree(root_ + "/b"), (Tree{{"w.bin", weights_}, {"b.txt", "b"}}));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(asked) << "no free-space check ran";
    EXPECT_TRUE(answered) << "the free-space check held up the application thread";
}

} // namespace
