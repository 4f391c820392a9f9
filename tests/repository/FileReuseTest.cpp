// Updates that fetch only what changed: a large file that an installed
// package already holds (the old version of the same package, or another
// package) is taken from there instead of its chunks; nginx's access log
// shows what was asked for, and what is installed is what a full fetch
// installs.
#include "RepoTestKit.h"

#include "FetchProbe.h"
#include "NginxServer.h"

#include "repository/RepositoryPackageSource.h"
#include "repository/core/Sha256.h"
#include "repository/store/FileManifest.h"
#include "repository/store/InstallStepHook.h"
#include "repository/store/PackageStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// An xfs file system with reflinks on a loop device of its own, mounted at
// `dir`: unmounted and its loop device detached however the test ends (only
// what this object made). Needs xfsprogs and the right to attach loop
// devices and mount (root); whyNot() says what was missing.
class ReflinkVolume {
public:
    ReflinkVolume(const QString& image, const QString& dir) : dir_(QFile::encodeName(dir))
    {
        if (QStandardPaths::findExecutable("mkfs.xfs", {"/usr/sbin", "/sbin"}).isEmpty()) {
            whyNot_ = "mkfs.xfs is not installed (Debian's xfsprogs)";
            return;
        }
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(320LL << 20)) { // xfs needs 300 MiB at least
            whyNot_ = "cannot make the image: " + file.errorString();
            return;
        }
        file.close();
        QString out;
        if (!run("mkfs.xfs", {"-q", "-m", "reflink=1", image}, &out)) {
            whyNot_ = "mkfs.xfs failed: " + out;
            return;
        }
        if (!run("losetup", {"--find", "--show", image}, &out)) {
            whyNot_ = "losetup may not attach a loop device here: " + out;
            return;
        }
        device_ = out.trimmed().toLocal8Bit();
        QDir().mkpath(dir);
        if (::mount(device_.constData(), dir_.constData(), "xfs", 0, nullptr) != 0) {
            whyNot_ = QStringLiteral("mounting xfs is not permitted here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted_ = true;
    }
    ~ReflinkVolume()
    {
        if (mounted_ && ::umount2(dir_.constData(), 0) != 0)
            ::umount2(dir_.constData(), MNT_DETACH);
        QString out;
        if (!device_.isEmpty() && !run("losetup", {"-d", QString::fromLocal8Bit(device_)}, &out))
            ADD_FAILURE() << "cannot detach " << device_.constData() << ": " << out.toStdString();
    }
    ReflinkVolume(const ReflinkVolume&) = delete;
    ReflinkVolume& operator=(const ReflinkVolume&) = delete;

    const QString& whyNot() const { return whyNot_; }
    qint64 usedBytes() const
    {
        struct statvfs st {};
        return ::statvfs(dir_.constData(), &st) == 0 ? qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize) : -1;
    }

private:
    static bool run(const QString& program, const QStringList& args, QString* out)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        *out = QString::fromLocal8Bit(p.readAll());
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
        return ok;
    }

    QByteArray dir_;
    QByteArray device_;
    bool mounted_ = false;
    QString whyNot_;
};

// Whether every data extent of `path` shares its blocks with another file,
// and the extents cover `size` bytes.
bool allBlocksShared(const QString& path, qint64 size, QString* why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open it";
        return false;
    }
    constexpr int kExtents = 512;
    QByteArray buf(int(sizeof(fiemap) + kExtents * sizeof(fiemap_extent)), '\0');
    qint64 covered = 0;
    bool shared = true, last = false;
    for (quint64 start = 0; !last;) {
        auto* map = reinterpret_cast<fiemap*>(buf.data());
        std::memset(buf.data(), 0, size_t(buf.size()));
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            *why = QStringLiteral("FIEMAP: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return false;
        }
        if (map->fm_mapped_extents == 0)
            break;
        for (quint32 i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            covered += qint64(e.fe_length);
            shared = shared && (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0;
            last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            start = e.fe_logical + e.fe_length;
        }
    }
    ::close(fd);
    *why = QStringLiteral("%1 of %2 bytes in extents, %3").arg(covered).arg(size).arg(shared ? "all shared" : "some not shared");
    return shared && covered >= size;
}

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
    qint64 fetch(const QString& package, bool expectOk = true)
    {
        const Entry entry = publishedEntry(repo_, package);
        const QString uri = "/repo/" + entry.file;
        const int before = server_.requests().size();
        ovrarepo::RepositorySettings s = settingsFor(QUrl(server_.url("/repo/")), key_);
        s.parallelMinBytes = 0;
        RepositoryPackageSource source(root_, s);
        FetchProbe probe;
        source.fetch(package, probe.progress(), probe.done());
        EXPECT_TRUE(probe.wait()) << "no done for " << package.toStdString();
        EXPECT_EQ(probe.ok(), expectOk) << probe.error().toStdString();
        EXPECT_FALSE(probe.progressWentBack());
        qint64 sent = 0;
        ranges_.clear();
        for (const auto& r : server_.requests().mid(before)) {
            if (r.uri != uri)
                continue;
            sent += r.bytesSent;
            const QRegularExpressionMatch m = QRegularExpression("^bytes=(\\d+)-(\\d+)$").match(r.range);
            if (r.range.isEmpty())
                ranges_.append({0, entry.size - 1});
            else if (m.hasMatch())
                ranges_.append({m.captured(1).toLongLong(), m.captured(2).toLongLong()});
        }
        return sent;
    }

    // Whether the last fetch asked for every byte of `first` to `last`.
    bool asked(qint64 first, qint64 last) const
    {
        for (qint64 at = first; at <= last;) {
            qint64 next = at;
            for (const auto& r : ranges_) {
                if (r.first <= at && r.second >= at)
                    next = qMax(next, r.second + 1);
            }
            if (next == at)
                return false;
            at = next;
        }
        return true;
    }

    // What the installed `package` below `root` is: each entry's type,
    // permissions, size and modification time, and its manifest's items.
    QStringList installedShape(const QString& root, const QString& package) const
    {
        QStringList out;
        const QString dir = root + '/' + package;
        QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat st {};
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
                out << path + " unreadable";
                continue;
            }
            out << QStringLiteral("%1 %2 %3 %4.%5")
                       .arg(QDir(dir).relativeFilePath(path))
                       .arg(st.st_mode, 0, 8)
                       .arg(S_ISDIR(st.st_mode) ? 0 : st.st_size)
                       .arg(st.st_mtim.tv_sec)
                       .arg(st.st_mtim.tv_nsec);
        }
        ovrarepo::FileManifest m;
        if (!ovrarepo::FileManifest::read(ovrarepo::PackageStore(root).manifestPath(package), &m).ok())
            out << "no manifest";
        for (auto i = m.items.constBegin(); i != m.items.constEnd(); ++i)
            out << QStringLiteral("manifest %1 %2 %3").arg(i.key()).arg(i->size).arg(QString::fromLatin1(i->sha256.toHex()));
        out.sort();
        return out;
    }

    // `package` fetched whole into a root of its own: what an update must equal.
    QStringList fullInstallShape(const QString& package)
    {
        const QString updated = root_;
        root_ = tmp_.path() + QStringLiteral("/full%1").arg(++fullInstalls_);
        fetch(package);
        const QStringList shape = installedShape(root_, package);
        root_ = updated;
        return shape;
    }

    // The digest the installed manifest records for `path` of `package`.
    QString recordedSha256(const QString& package, const QString& path) const
    {
        ovrarepo::FileManifest m;
        if (!ovrarepo::FileManifest::read(ovrarepo::PackageStore(root_).manifestPath(package), &m).ok() || !m.items.contains(path))
            return QString();
        return QString::fromLatin1(m.items.value(path).sha256.toHex());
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
    int fullInstalls_ = 0;
    Entry entry_;
    QVector<QPair<qint64, qint64>> ranges_; // of the last fetch's archive requests
};

TEST_F(FileReuseTest, UpdateFetchesOnlyTheFilesThatChangedAndInstallsWhatAFullFetchWould)
{
    // A model package's shape, smaller: large weights that stay, a small
    // file and a config that change.
    const QByteArray weights = randomBytes(40 << 20);
    const Tree v1 = {{"weights.bin", weights}, {"head.bin", randomBytes(256 << 10)}, {"config.json", "{\"v\": 1}"}};
    publishPackages({{"pkg", v1}});
    fetch("pkg");
    ASSERT_EQ(readTree(root_ + "/pkg"), v1);

    Tree v2 = v1;
    v2["head.bin"] = randomBytes(256 << 10);
    v2["config.json"] = "{\"v\": 2}";
    publishPackages({{"pkg", v2}});
    const ovrarepo::IndexFile* aligned = listed("pkg", "weights.bin");
    ASSERT_NE(aligned, nullptr) << "the publisher did not align the weights";
    const qint64 sent = fetch("pkg");
    EXPECT_TRUE(readTree(root_ + "/pkg") == v2) << "the update does not hold version 2";
    // What changed, and at most the two chunks at the unchanged file's ends.
    EXPECT_LE(sent, entry_.size - aligned->length + 2 * kChunk) << "archive " << entry_.size << " bytes, sent " << sent;
    EXPECT_GT(sent, 0);
    EXPECT_EQ(recordedSha256("pkg", "weights.bin"), ovrarepo::Sha256::hexOf(weights));
    EXPECT_EQ(installedShape(root_, "pkg"), fullInstallShape("pkg"));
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

TEST_F(FileReuseTest, AnotherInstalledCopyStandsInWhenTheFirstOneChanged)
{
    publishPackages({{"a", {{"w.bin", weights_}}}, {"b", {{"w.bin", weights_}}}, {"c", {{"w.bin", weights_}, {"c.txt", "c"}}}});
    fetch("a");
    fetch("b");
    {
        QFile f(root_ + "/a/w.bin");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(99) && f.putChar(char('\x5a' ^ weights_[99])));
    }
    const ovrarepo::IndexFile* shared = listed("c", "w.bin");
    ASSERT_NE(shared, nullptr);
    const qint64 range = shared->length;
    const qint64 sent = fetch("c");
    EXPECT_EQ(readTree(root_ + "/c"), (Tree{{"w.bin", weights_}, {"c.txt", "c"}}));
    EXPECT_LE(sent, entry_.size - range + kChunk) << "the file was fetched although b holds it";
}

TEST_F(FileReuseTest, InstalledFileEditedOnDiskHasItsChunksFetchedInTheSameFetchAndNothingWrongIsInstalled)
{
    // Edited before the update, or after the update chose it and before it
    // is used: either way the same fetch asks for its chunks and installs
    // version 2 as it is.
    const struct Row {
        const char* name;
        const char* package;
        bool atUse;
    } rows[] = {{"edited before the update", "before", false}, {"edited after it was chosen", "chosen", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString package = row.package;
        const QString installed = root_ + '/' + package + "/weights.bin";
        // Weights of its own: the other row's package holds no copy.
        const QByteArray weights = randomBytes(3 << 20);
        const Tree v1 = {{"weights.bin", weights}, {"config.json", "1"}};
        publishPackages({{package, v1}});
        fetch(package);
        ASSERT_EQ(readTree(root_ + '/' + package), v1);
        const auto edit = [&] {
            QFile f(installed);
            const bool done = f.open(QIODevice::ReadWrite) && f.seek(12345) && f.putChar(char('\x5a' ^ weights[12345]));
            EXPECT_TRUE(done) << f.errorString().toStdString();
        };
        if (!row.atUse)
            edit();
        Tree v2 = v1;
        v2["config.json"] = "2";
        publishPackages({{package, v2}});
        const ovrarepo::IndexFile* listedWeights = listed(package, "weights.bin");
        ASSERT_NE(listedWeights, nullptr);
        const qint64 offset = listedWeights->offset, length = listedWeights->length;
        int edits = 0;
        {
            StepHook hook([&](const char* step) {
                if (row.atUse && std::strcmp(step, "reuse-chosen") == 0) {
                    ++edits;
                    edit();
                }
            });
            fetch(package);
        }
        EXPECT_EQ(edits, row.atUse ? 1 : 0) << "the update did not choose the installed file";
        EXPECT_TRUE(readTree(root_ + '/' + package) == v2) << "the edited bytes were installed";
        EXPECT_TRUE(asked(offset, offset + length - 1)) << "the edited file's chunks were not fetched";
        EXPECT_EQ(recordedSha256(package, "weights.bin"), ovrarepo::Sha256::hexOf(weights));
        EXPECT_EQ(installedShape(root_, package), fullInstallShape(package));
        EXPECT_EQ(leftovers(root_, {"before", "chosen"}), QStringList());
    }
}

TEST_F(FileReuseTest, ResumedUpdateHoldingEveryOtherChunkFetchesTheChunksOfAFileThatChangedAlone)
{
    const QByteArray weights = randomBytes(3 << 20);
    const Tree v1 = {{"weights.bin", weights}, {"config.json", "1"}};
    publishPackages({{"pkg", v1}});
    fetch("pkg");
    Tree v2 = v1;
    v2["config.json"] = "2";
    publishPackages({{"pkg", v2}});
    const ovrarepo::IndexFile* aligned = listed("pkg", "weights.bin");
    ASSERT_NE(aligned, nullptr);
    const qint64 offset = aligned->offset, length = aligned->length;

    // The first update fetches all but the weights' chunks, then cannot
    // write its manifest: the partial file is kept for the next.
    const QString manifest = ovrarepo::PackageStore(root_).manifestPath("pkg");
    {
        StepHook hook([&](const char* step) {
            if (std::strcmp(step, "reuse-chosen") == 0) {
                EXPECT_TRUE(QFile::rename(manifest, manifest + ".kept") && QDir().mkpath(manifest));
            }
        });
        fetch("pkg", false);
    }
    ASSERT_TRUE(QDir(manifest).removeRecursively() && QFile::rename(manifest + ".kept", manifest));
    ASSERT_EQ(partialFiles(root_).size(), 1);
    {
        QFile f(root_ + "/pkg/weights.bin");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(77) && f.putChar(char('\x5a' ^ weights[77])));
    }
    // Nothing is left to fetch but the chunks the edited file stood for.
    const qint64 sent = fetch("pkg");
    EXPECT_TRUE(readTree(root_ + "/pkg") == v2) << "the edited bytes were installed";
    EXPECT_TRUE(asked(offset, (offset + length) / kChunk * kChunk - 1)) << "the edited file's chunks were not fetched";
    EXPECT_LE(sent, length);
    EXPECT_EQ(recordedSha256("pkg", "weights.bin"), ovrarepo::Sha256::hexOf(weights));
    EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList());
}

TEST_F(FileReuseTest, UpdateOnAFileSystemWithReflinksSharesTheUnchangedFileInsteadOfCopyingIt)
{
    ReflinkVolume volume(tmp_.path() + "/xfs.img", tmp_.path() + "/xfs");
    if (!volume.whyNot().isEmpty())
        GTEST_SKIP() << volume.whyNot().toStdString();
    root_ = tmp_.path() + "/xfs/plugins";
    const QByteArray weights = randomBytes(24 << 20);
    const Tree v1 = {{"weights.bin", weights}, {"head.bin", randomBytes(1 << 20)}, {"config.json", "{\"v\": 1}"}};
    publishPackages({{"pkg", v1}});
    fetch("pkg");
    ASSERT_EQ(readTree(root_ + "/pkg"), v1);
    ASSERT_EQ(leftovers(root_, {"pkg"}), QStringList());

    Tree v2 = v1;
    v2["head.bin"] = randomBytes(1 << 20);
    v2["config.json"] = "{\"v\": 2}";
    publishPackages({{"pkg", v2}});
    ASSERT_NE(listed("pkg", "weights.bin"), nullptr);
    const qint64 before = volume.usedBytes();
    // Looked at once version 2 is in place and version 1 still in the trash:
    // both hold the weights, a copy would have doubled their blocks.
    qint64 during = -1;
    bool shared = false;
    QString extents;
    {
        StepHook hook([&](const char* step) {
            if (std::strcmp(step, "installed") != 0)
                return;
            during = volume.usedBytes();
            shared = allBlocksShared(root_ + "/pkg/weights.bin", weights.size(), &extents);
        });
        fetch("pkg");
    }
    EXPECT_TRUE(readTree(root_ + "/pkg") == v2) << "the update does not hold version 2";
    EXPECT_EQ(recordedSha256("pkg", "weights.bin"), ovrarepo::Sha256::hexOf(weights));
    ASSERT_GE(during, 0) << "the install never reached its last step";
    EXPECT_TRUE(shared) << extents.toStdString();
    EXPECT_EQ(installedShape(root_, "pkg"), fullInstallShape("pkg"));
    // What the update fetched and wrote (the changed file, a few chunks, the
    // records) is a small part of the weights.
    EXPECT_LT(during - before, weights.size() / 4) << "before " << before << ", during " << during;
    EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList());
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
