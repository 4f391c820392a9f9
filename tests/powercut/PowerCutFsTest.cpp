// The power-cut simulator itself: what was synced survives a cut, what was
// not (data, renames, new and removed names) is gone, the way a disk that
// loses its write cache would lose it; a clean stop keeps everything, and
// folders keep their inode numbers across a remount.
#include "FolderState.h"
#include "PowerCutMount.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using powercut::PowerCutMount;

namespace {

using State = powercut::FolderState;
using powercut::folderState;
using powercut::show;

State stateOf(const QString& dir) { return folderState(dir); }

// Opens `path` and syncs it (a file or a folder); false on any failure.
bool syncPath(const QString& path, bool data = false)
{
    // Read-only access is enough for both uses: a folder cannot be opened for writing, and fsync()
    // accepts a read-only descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = (data ? ::fdatasync(fd) : ::fsync(fd)) == 0;
    ::close(fd);
    return ok;
}

// Creates or empties the file, then writes all bytes in one call; a short write counts as a
// failure. Without `sync` the data is only handed to the file system, which is what the unsynced
// rows depend on.
bool writeFile(const QString& path, const QByteArray& bytes, bool sync = false)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // fsync() stands first in the condition so that it runs even after a failed write, while the
    // earlier failure still decides the result. The close() below is ordered the same way, so the
    // descriptor is released on every path.
    if (sync)
        ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Builds a small start tree in the backing folder and records its state before anything is
// mounted. `at` and `mount_` are public because the table's lambdas are not members and reach the
// fixture through a reference.
class PowerCutFsTest : public ::testing::Test {
public:
    QString at(const QString& rel) const { return mount_ + '/' + rel; }
    QString mount_;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        backing_ = tmp_.path() + "/backing";
        mount_ = tmp_.path() + "/mnt";
        QDir().mkpath(backing_ + "/a");
        QDir().mkpath(backing_ + "/b");
        ASSERT_TRUE(writeFile(backing_ + "/old.txt", "old"));
        ASSERT_TRUE(writeFile(backing_ + "/a/inside.txt", "inside"));
        // Taken from the backing folder itself, so every expectation starts from what was on disk
        // before the simulator ran: folders a and b, old.txt and a/inside.txt.
        before_ = stateOf(backing_);
    }

    // Mounts the backing folder, or says why the test cannot run.
    bool mount(PowerCutMount* fs)
    {
        if (fs->start(backing_, mount_))
            return true;
        // Kept in the fixture because GTEST_SKIP returns only from the function it stands in, so
        // each test body has to do the skipping with this text.
        skipWhy_ = fs->errorString();
        return false;
    }

    QTemporaryDir tmp_;
    QString backing_;
    State before_;
    QString skipWhy_;
};

TEST_F(PowerCutFsTest, KeepsWhatWasSyncedAndDropsTheRestAtACut)
{
    const QByteArray big(3 << 20, 'x');
    // One scenario: `act` works through the mount and returns false if one of its calls fails. The
    // other fields describe the result as a difference from the start tree, so a row with all
    // three empty expects the cut to undo everything.
    struct Row {
        const char* what;
        std::function<bool(PowerCutFsTest&)> act;
        State added;          // what the backing holds beyond the start, after the cut
        QStringList removed;  // what of the start is gone after the cut
        State changed;        // start entries with a new content
    };
    // State values carry a kind before the content: "f:" and the bytes for a file, "l:" and the
    // target for a symlink, and plain "d" for a folder. An existing but empty file is therefore
    // "f:", which differs from a missing entry.
    const Row rows[] = {
        {"a file and its folder synced",
         [](PowerCutFsTest& t) { return writeFile(t.at("new.txt"), "new", true) && syncPath(t.mount_); },
         {{"new.txt", "f:new"}}, {}, {}},
        {"a large file and its folder synced",
         [big](PowerCutFsTest& t) { return writeFile(t.at("a/big.bin"), big, true) && syncPath(t.at("a")); },
         {{"a/big.bin", "f:" + big}}, {}, {}},
        {"fdatasync counts as a sync of the data",
         [](PowerCutFsTest& t) { return writeFile(t.at("new.txt"), "new") && syncPath(t.at("new.txt"), true) && syncPath(t.mount_); },
         {{"new.txt", "f:new"}}, {}, {}},
        {"a file synced, its folder not: no name",
         [](PowerCutFsTest& t) { return writeFile(t.at("new.txt"), "new", true); }, {}, {}, {}},
        {"a folder synced, its new file not: the name, empty",
         [](PowerCutFsTest& t) { return writeFile(t.at("new.txt"), "new") && syncPath(t.mount_); },
         {{"new.txt", "f:"}}, {}, {}},
        {"nothing synced: nothing written",
         [](PowerCutFsTest& t) {
             // Covers a new file, a new folder, an overwrite and a symlink together. The chain
             // stops at the first call that fails, so a true result means that all four changes
             // were really made before the cut.
             return writeFile(t.at("new.txt"), "new") && QDir().mkdir(t.at("c")) && writeFile(t.at("old.txt"), "changed")
                 && ::symlink("old.txt", QFile::encodeName(t.at("link")).constData()) == 0;
         },
         {}, {}, {}},
        {"an overwrite not synced keeps the old data",
         [](PowerCutFsTest& t) { return writeFile(t.at("old.txt"), "changed") && syncPath(t.mount_); }, {}, {}, {}},
        {"an overwrite synced",
         [](PowerCutFsTest& t) { return writeFile(t.at("old.txt"), "changed", true); }, {}, {}, {{"old.txt", "f:changed"}}},
        {"a truncation not synced",
         [](PowerCutFsTest& t) { return ::truncate(QFile::encodeName(t.at("old.txt")).constData(), 1) == 0; }, {}, {}, {}},
        {"a truncation synced",
         [](PowerCutFsTest& t) { return ::truncate(QFile::encodeName(t.at("old.txt")).constData(), 1) == 0 && syncPath(t.at("old.txt")); },
         {}, {}, {{"old.txt", "f:o"}}},
        {"a rename not synced",
         [](PowerCutFsTest& t) { return ::rename(QFile::encodeName(t.at("old.txt")).constData(), QFile::encodeName(t.at("renamed.txt")).constData()) == 0; },
         {}, {}, {}},
        {"a rename synced",
         [](PowerCutFsTest& t) {
             return ::rename(QFile::encodeName(t.at("old.txt")).constData(), QFile::encodeName(t.at("renamed.txt")).constData()) == 0
                 && syncPath(t.mount_);
         },
         {{"renamed.txt", "f:old"}}, {"old.txt"}, {}},
        {"a rename between folders, one of them synced: whole",
         [](PowerCutFsTest& t) {
             // Only the target folder is synced, yet the old name must go as well. Keeping
             // a/inside.txt would leave the file under two names, so the rename has to survive as
             // one change or not at all.
             return ::rename(QFile::encodeName(t.at("a/inside.txt")).constData(), QFile::encodeName(t.at("b/moved.txt")).constData()) == 0
                 && syncPath(t.at("b"));
         },
         {{"b/moved.txt", "f:inside"}}, {"a/inside.txt"}, {}},
        {"a rename over a file, synced",
         [](PowerCutFsTest& t) {
             // The data is synced before the rename and the folder after it. next.txt appears in
             // no expectation, since its name is gone once the rename is kept.
             return writeFile(t.at("next.txt"), "next", true)
                 && ::rename(QFile::encodeName(t.at("next.txt")).constData(), QFile::encodeName(t.at("old.txt")).constData()) == 0
                 && syncPath(t.mount_);
         },
         {}, {}, {{"old.txt", "f:next"}}},
        {"a rename over a file whose data was not synced: the file, empty",
         [](PowerCutFsTest& t) {
             // Syncing the folder keeps the rename but not the bytes of the file that was renamed,
             // so old.txt loses its old content and gains none: "f:" instead of "f:old" or
             // "f:next".
             return writeFile(t.at("next.txt"), "next")
                 && ::rename(QFile::encodeName(t.at("next.txt")).constData(), QFile::encodeName(t.at("old.txt")).constData()) == 0
                 && syncPath(t.mount_);
         },
         {}, {}, {{"old.txt", "f:"}}},
        {"an exchange of two folders, synced",
         [](PowerCutFsTest& t) {
             // Both names still exist after the swap, so the only visible difference is the path
             // of the file: a/inside.txt becomes b/inside.txt and a is now empty.
             return ::renameat2(AT_FDCWD, QFile::encodeName(t.at("a")).constData(), AT_FDCWD, QFile::encodeName(t.at("b")).constData(),
                                RENAME_EXCHANGE) == 0
                 && syncPath(t.mount_);
         },
         {{"b/inside.txt", "f:inside"}}, {"a/inside.txt"}, {}},
        {"an exchange not synced",
         [](PowerCutFsTest& t) {
             return ::renameat2(AT_FDCWD, QFile::encodeName(t.at("a")).constData(), AT_FDCWD, QFile::encodeName(t.at("b")).constData(),
                                RENAME_EXCHANGE) == 0;
         },
         {}, {}, {}},
        {"an unlink not synced",
         [](PowerCutFsTest& t) { return ::unlink(QFile::encodeName(t.at("old.txt")).constData()) == 0; }, {}, {}, {}},
        {"an unlink synced",
         [](PowerCutFsTest& t) { return ::unlink(QFile::encodeName(t.at("old.txt")).constData()) == 0 && syncPath(t.mount_); },
         {}, {"old.txt"}, {}},
        {"a new folder synced holds what was synced in it",
         [](PowerCutFsTest& t) {
             // Three levels are needed: each file's fsync keeps its data, the sync of c keeps the
             // names one and two, and the sync of the mount's top folder keeps the name c.
             return QDir().mkdir(t.at("c")) && writeFile(t.at("c/one"), "1", true) && writeFile(t.at("c/two"), "2", true)
                 && syncPath(t.at("c")) && syncPath(t.mount_);
         },
         {{"c", "d"}, {"c/one", "f:1"}, {"c/two", "f:2"}}, {}, {}},
        {"a new folder synced, its own entries not: empty",
         [](PowerCutFsTest& t) { return QDir().mkdir(t.at("c")) && writeFile(t.at("c/one"), "1", true) && syncPath(t.mount_); },
         {{"c", "d"}}, {}, {}},
        {"a symlink with its folder synced",
         [](PowerCutFsTest& t) { return ::symlink("old.txt", QFile::encodeName(t.at("link")).constData()) == 0 && syncPath(t.mount_); },
         {{"link", "l:old.txt"}}, {}, {}},
        {"syncfs of the mount: the kernel keeps it from the file system",
         [](PowerCutFsTest& t) {
             if (!writeFile(t.at("new.txt"), "new"))
                 return false;
             const int fd = ::open(QFile::encodeName(t.mount_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             // The call must succeed and still save nothing: the row expects the start tree,
             // without new.txt.
             const bool ok = fd >= 0 && ::syncfs(fd) == 0;
             if (fd >= 0)
                 ::close(fd);
             return ok;
         },
         {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(backing_).removeRecursively();
        // This file lies beside the backing folder, so removing the folder does not remove it.
        // Left in place, it would carry inode numbers from the previous row into a newly made
        // tree.
        QFile::remove(backing_ + ".inodes");
        QDir().mkpath(backing_ + "/a");
        QDir().mkpath(backing_ + "/b");
        ASSERT_TRUE(writeFile(backing_ + "/old.txt", "old"));
        ASSERT_TRUE(writeFile(backing_ + "/a/inside.txt", "inside"));
        // A new simulator for each row, so no unsynced state passes from one row to the next.
        PowerCutMount fs;
        if (!mount(&fs))
            GTEST_SKIP() << "FUSE cannot be mounted here: " << skipWhy_.toStdString();
        // Not an ASSERT, so the power is still cut and the surviving state still shown when a step
        // fails.
        EXPECT_TRUE(row.act(*this)) << std::strerror(errno);
        ASSERT_TRUE(fs.cut()) << fs.errorString().toStdString();
        // For the synced rename this removes old.txt from the start tree and adds renamed.txt as
        // "f:old". Removals come first, then changed and added entries are set.
        State expected = before_;
        for (const QString& gone : row.removed)
            expected.remove(gone);
        for (auto it = row.changed.begin(); it != row.changed.end(); ++it)
            expected[it.key()] = it.value();
        for (auto it = row.added.begin(); it != row.added.end(); ++it)
            expected[it.key()] = it.value();
        // Read from the backing folder, because the simulator has ended and the mount is detached
        // by now.
        const State after = stateOf(backing_);
        EXPECT_EQ(after, expected) << "after the cut: " << show(after);
    }
}

// Makes changes without a single sync, stops cleanly and expects all of them in the backing
// folder. A second mount of the same folder must then show the same tree and the same inode number
// for c.
TEST_F(PowerCutFsTest, CleanStopKeepsEverythingAndFoldersKeepTheirNumbers)
{
    PowerCutMount fs;
    if (!mount(&fs))
        GTEST_SKIP() << "FUSE cannot be mounted here: " << skipWhy_.toStdString();
    ASSERT_TRUE(QDir().mkdir(at("c")));
    ASSERT_TRUE(writeFile(at("c/one"), "1"));
    ASSERT_EQ(::rename(QFile::encodeName(at("old.txt")).constData(), QFile::encodeName(at("c/old.txt")).constData()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(at("c")).constData(), &st), 0);
    // Copied out because `st` is filled again after the remount.
    const ino_t number = st.st_ino;
    ASSERT_TRUE(fs.stop()) << fs.errorString().toStdString();
    State expected = before_;
    expected.remove("old.txt");
    expected["c"] = "d";
    expected["c/one"] = "f:1";
    expected["c/old.txt"] = "f:old";
    EXPECT_EQ(stateOf(backing_), expected);

    PowerCutMount again;
    // The backing folder and the .inodes file beside it are left untouched between the two mounts,
    // unlike in the table test, so the numbers can carry over.
    ASSERT_TRUE(again.start(backing_, mount_)) << again.errorString().toStdString();
    ASSERT_EQ(::lstat(QFile::encodeName(at("c")).constData(), &st), 0);
    EXPECT_EQ(st.st_ino, number) << "a folder's number changed with the remount";
    // Compared through the mount this time, which checks that the simulator reads back what it
    // wrote at the clean stop.
    EXPECT_EQ(stateOf(mount_), expected);
    ASSERT_TRUE(again.stop()) << again.errorString().toStdString();
}

} // namespace
