// Writing through a file descriptor: all of it, where asked, with the
// system's reason on failure.
#include "RepoTestKit.h"

#include "repository/core/DescriptorWrite.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace repotest;

TEST(DescriptorWriteTest, WritesEverythingWhereAskedAndReportsTheSystemsReason)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("out.bin"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray big(3 << 20, 'a'); // more than one write() usually takes into a pipe or file at once
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAll(fd, big.constData(), big.size()), 0);
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAllAt(fd, 1, "xyz", 3), 0);
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAllAt(fd, -1, "xyz", 3), EINVAL);
    ::close(fd);
    QFile f(dir.filePath("out.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray back = f.readAll();
    EXPECT_EQ(back.size(), big.size());
    EXPECT_EQ(back.left(5), QByteArray("axyza"));

    const int readOnly = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAll(readOnly, "x", 1), EBADF);
    ::close(readOnly);
}
