// Removing a tree: names that are not text, links never followed.
#include "RepoTestKit.h"

#include "repository/store/TreeRemoval.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace repotest;

// Builds a tree from raw byte paths with a link leading out of it, removes it, then checks that
// the link's target kept its file and that a repeated removal succeeds.
TEST(TreeRemovalTest, RemovesNamesThatAreNotTextWithoutFollowingLinks)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Paths inside the tree stay bytes and go straight to POSIX calls, because a round trip
    // through QString would alter names such as \xff\xfe.
    const QByteArray base = QFile::encodeName(tmp.path());
    const QByteArray outside = base + "/outside";
    const QByteArray tree = base + "/tree";
    ASSERT_EQ(::mkdir(outside.constData(), 0755), 0);
    writeTree(tmp.path() + "/outside", {{"keep.txt", "keep"}});
    // Names Qt cannot turn into text and back, at several depths.
    for (const QByteArray& dir : {tree, tree + "/\xff\xfe", tree + "/\xff\xfe/a\x01b"})
        ASSERT_EQ(::mkdir(dir.constData(), 0755), 0) << dir.toHex().constData();
    // A hex escape takes every hex digit after it, so a\x01b is two bytes, 'a' and 0x1b.
    for (const QByteArray& file : {tree + "/\xff\xfe/f\x80", tree + "/\xff\xfe/a\x01b/\xc0\xaf"}) {
        const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << file.toHex().constData();
        ::close(fd);
    }
    ASSERT_EQ(::symlink(outside.constData(), (tree + "/\xff\xfe/link").constData()), 0);
    EXPECT_TRUE(ovrarepo::TreeRemoval::remove(tree));
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/tree"));
    EXPECT_EQ(readTree(tmp.path() + "/outside"), (Tree{{"keep.txt", "keep"}})) << "a symlink was followed";
    EXPECT_TRUE(ovrarepo::TreeRemoval::remove(tree)) << "nothing there is success";
}
