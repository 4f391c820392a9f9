// Reading the deployment's catalogue key file.
#include "catalog/CatalogKeyFile.h"

#include "QtMessageGuard.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Checks how the catalogue key file is read and written. The fixture puts a text into one file
// inside a temporary folder, and the tests pass its path to CatalogKeyFile::read, which fills a
// key and an iv held as SecretBytes. Good and bad texts, unusual kinds of file, permissions and a
// write followed by a read are covered in turn. The hex constants stand for 32 and 16 bytes, and
// the bad cases are made by cutting or extending them.
const QByteArray kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const QByteArray kIvHex = "0f0e0d0c0b0a09080706050403020100";

class CatalogKeyFileTest : public testing::Test {
protected:
    // Each call truncates and refills the same path, so only the latest text exists. The QFile
    // closes on return, which flushes the data before the caller reads it.
    QString write(const QByteArray& text)
    {
        const QString path = dir.path() + "/catalog.key";
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        // Set explicitly because the umask may leave a new file readable by others, which would
        // bring the warning into tests that do not expect it.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(CatalogKeyFileTest, WellFormedFilesYieldKeyAndIv)
{
    // The second text combines what the parser must tolerate: CRLF endings, both comment styles,
    // spaces around a value, iv before key, upper-case digits and no final newline. The bad key
    // under [other] must not be picked up.
    const QByteArray texts[] = {
        "[catalog]\nkey=" + kKeyHex + "\niv=" + kIvHex + "\n",
        "# comment\r\n[other]\nkey=zz\r\n[catalog]\r\n  iv = " + kIvHex + "  \r\n; note\r\nkey=" + kKeyHex.toUpper(),
    };
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toStdString());
        SecretBytes key;
        SecretBytes iv;
        ASSERT_TRUE(CatalogKeyFile::read(write(text), key, iv));
        EXPECT_EQ(key.bytes(), QByteArray::fromHex(kKeyHex));
        EXPECT_EQ(iv.bytes(), QByteArray::fromHex(kIvHex));
    }
}

TEST_F(CatalogKeyFileTest, MalformedFilesYieldNothing)
{
    // Each bad text departs from a good one in a single way. Cutting to 62 digits gives 31 bytes,
    // while 63 digits plus "g" keeps the length at 64, so only the digit check can refuse it. The
    // last text holds a valid pair, leaving its size as the sole reason.
    const std::pair<const char*, QByteArray> cases[] = {
        {"no section", "key=" + kKeyHex + "\niv=" + kIvHex},
        {"key missing", "[catalog]\niv=" + kIvHex},
        {"iv missing", "[catalog]\nkey=" + kKeyHex},
        {"key too short", "[catalog]\nkey=" + kKeyHex.left(62) + "\niv=" + kIvHex},
        {"iv too long", "[catalog]\nkey=" + kKeyHex + "\niv=" + kIvHex + "00"},
        {"non-hex digit", "[catalog]\nkey=" + kKeyHex.left(63) + "g\niv=" + kIvHex},
        {"empty file", ""},
        {"larger than a key file can be", "[catalog]\nkey=" + kKeyHex + "\niv=" + kIvHex + "\n#" + QByteArray(70000, '#')},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        SecretBytes key;
        SecretBytes iv;
        // Filled beforehand so that a failed read has to empty both outputs; leaving the old
        // values in place would fail the test.
        key.assign(QByteArray("old"));
        iv.assign(QByteArray("old"));
        EXPECT_FALSE(CatalogKeyFile::read(write(text), key, iv));
        EXPECT_TRUE(key.isEmpty());
        EXPECT_TRUE(iv.isEmpty());
    }
    SecretBytes key;
    SecretBytes iv;
    EXPECT_FALSE(CatalogKeyFile::read(dir.path() + "/missing.key", key, iv));
    EXPECT_FALSE(CatalogKeyFile::read(QString(), key, iv));
}

TEST_F(CatalogKeyFileTest, OnlyASmallRegularFileIsRead)
{
    const QString fifo = dir.path() + "/fifo.key";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const std::pair<const char*, QString> cases[] = {
        {"a device that never ends", "/dev/zero"},
        {"a FIFO (the open would block)", fifo},
        {"a folder", dir.path()},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        SecretBytes key;
        SecretBytes iv;
        EXPECT_FALSE(CatalogKeyFile::read(path, key, iv));
        EXPECT_TRUE(key.isEmpty());
    }
}

TEST_F(CatalogKeyFileTest, KeyFileReadableByOthersIsReadWithAWarningOnce)
{
    const QString path = write("[catalog]\nkey=" + kKeyHex + "\niv=" + kIvHex + "\n");
    // Starts watching before the first read, so that the zero count below covers the owner-only
    // file.
    ovratest::QtMessageGuard::Expected warning("ovra.catalog", "readable by other users");
    SecretBytes key;
    SecretBytes iv;
    ASSERT_TRUE(CatalogKeyFile::read(path, key, iv));
    EXPECT_EQ(warning.seen(), 0) << "an owner-only file is no finding";
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    // Both reads must succeed, yet the count below stays at one.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(CatalogKeyFile::read(path, key, iv));
    EXPECT_EQ(key.bytes(), QByteArray::fromHex(kKeyHex));
    EXPECT_EQ(warning.seen(), 1);
}

TEST_F(CatalogKeyFileTest, WrittenFileIsOwnerOnlyAndReadsBack)
{
    const QString path = dir.path() + "/written.key";
    const QByteArray key = QByteArray::fromHex(kKeyHex);
    const QByteArray iv = QByteArray::fromHex(kIvHex);
    ASSERT_TRUE(CatalogKeyFile::write(path, key, iv));
    // On Unix Qt also reports the current user's rights as ReadUser and WriteUser. They are masked
    // out so that the comparison concerns owner, group and others.
    EXPECT_EQ(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    SecretBytes readKey;
    SecretBytes readIv;
    ASSERT_TRUE(CatalogKeyFile::read(path, readKey, readIv));
    EXPECT_EQ(readKey.bytes(), key);
    EXPECT_EQ(readIv.bytes(), iv);
    EXPECT_FALSE(CatalogKeyFile::write(path, key.left(31), iv));
}

TEST(SecretBytesTest, WipeZeroesTheHeldBytesWhereTheyLie)
{
    SecretBytes secret;
    secret.assign(QByteArray::fromHex(kKeyHex));
    // Remembers the buffer's address, since a copy made during the wipe would leave the original
    // bytes in memory.
    const char* where = secret.bytes().constData();
    secret.wipe();
    EXPECT_EQ(secret.bytes().constData(), where) << "wiped in place, not in a copy";
    // Wiping keeps the length, 32 zero bytes here, whereas clear() below leaves the object empty.
    EXPECT_EQ(secret.bytes(), QByteArray(32, '\0'));
    secret.assign(QByteArray::fromHex(kIvHex));
    EXPECT_EQ(secret.bytes(), QByteArray::fromHex(kIvHex));
    secret.clear();
    EXPECT_TRUE(secret.isEmpty());
}

TEST_F(CatalogKeyFileTest, EnvironmentVariableNamesTheFile)
{
    const QByteArray old = qgetenv("OVRA_CATALOG_KEY_FILE");
    qputenv("OVRA_CATALOG_KEY_FILE", (dir.path() + "/chosen.key").toLocal8Bit());
    // The file is not created; path() has only to return the name.
    EXPECT_EQ(CatalogKeyFile::path(), dir.path() + "/chosen.key");
    qputenv("OVRA_CATALOG_KEY_FILE", old);
}

} // namespace
