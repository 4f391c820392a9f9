// The publisher: keys, packing every format, serials and versions, and what
// verify finds.
#include "RepoTestKit.h"

#include "publisher/RepositoryPublisher.h"
#include "repository/unpack/ArchiveExtractor.h"
#include "repository/trust/ChunkVerifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace repotest;
using ovrarepo::ArchiveExtractor;
using ovrarepo::ArchiveFormat;
using ovrarepo::RepositoryError;
using ovrarepo::RepositoryPublisher;

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        writeTree(content_, {{"alpha/model.bin", randomBytes(5000)}, {"alpha/sub/conf.json", "{}"}, {"beta/x.txt", "beta"}});
    }
    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
};

TEST_F(PublisherTest, KeygenWritesAPrivateKeyOnlyTheOwnerCanReadAndNeverOverwrites)
{
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(key_.privateKeyPath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(key_.publicRaw.size(), 32);
    QFile pem(key_.privateKeyPath);
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    const QByteArray before = pem.readAll();
    EXPECT_TRUE(before.startsWith("-----BEGIN PRIVATE KEY-----"));
    QString pub;
    const ovrarepo::RepositoryResult again = RepositoryPublisher::keygen(key_.privateKeyPath, &pub);
    EXPECT_EQ(again.error, RepositoryError::KeyError);
    EXPECT_TRUE(pub.isEmpty());
    pem.seek(0);
    EXPECT_EQ(pem.readAll(), before);
}

TEST_F(PublisherTest, PacksEveryFormatSoThatVerifyAccepts)
{
    for (ArchiveFormat format : {ArchiveFormat::TarGz, ArchiveFormat::TarZst, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        const QString repo = repo_ + QString::number(static_cast<int>(format));
        const auto packed = RepositoryPublisher::pack(content_, repo, key_.privateKeyPath, format, 4096);
        ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
        EXPECT_EQ(packed.serial, 1u);
        EXPECT_EQ(packed.packages, (QStringList{"alpha", "beta"}));
        const auto verified = RepositoryPublisher::verify(repo, key_.publicBase64);
        EXPECT_TRUE(verified.result.ok()) << verified.result.message.toStdString();
        EXPECT_EQ(verified.serial, 1u);
        const Entry alpha = publishedEntry(repo, "alpha");
        EXPECT_TRUE(alpha.file.endsWith(ovrarepo::ArchiveWriter::extension(format))) << alpha.file.toStdString();
        // Format 2: the files' bytes, and a hash per 4 KiB of the archive.
        EXPECT_EQ(alpha.unpackedSize, 5000 + 2);
        EXPECT_EQ(alpha.chunkSize, 4096);
        QVector<QByteArray> chunks;
        QString sha;
        ASSERT_TRUE(ovrarepo::ChunkVerifier::hashFile(repo + '/' + alpha.file, 4096, &chunks, &sha).ok());
        EXPECT_EQ(chunks.size(), (alpha.size + 4095) / 4096);
        EXPECT_EQ(alpha.chunks, chunks);
        EXPECT_EQ(sha, alpha.sha256);
        const QString out = tmp_.path() + "/unpacked" + QString::number(static_cast<int>(format));
        QDir().mkpath(out);
        ASSERT_TRUE(ArchiveExtractor::extractAll(repo + '/' + alpha.file, out).ok());
        EXPECT_EQ(readTree(out), readTree(content_ + "/alpha"));
    }
}

TEST_F(PublisherTest, RefusesChunkSizesOutsideTheFormat)
{
    for (qint64 chunkSize : {qint64(0), qint64(4095), qint64(64 << 20) + 1}) {
        SCOPED_TRACE(chunkSize);
        const auto packed = RepositoryPublisher::pack(content_, repo_, key_.privateKeyPath, ArchiveFormat::TarGz, chunkSize);
        EXPECT_EQ(packed.result.error, RepositoryError::InvalidInput);
        EXPECT_FALSE(QFileInfo::exists(repo_ + "/index.json"));
    }
}

TEST_F(PublisherTest, SerialGrowsAndVersionsFollowTheManifestOrTheContent)
{
    ASSERT_EQ(publish(content_, repo_, key_), 1u);
    const Entry first = publishedEntry(repo_, "alpha");
    EXPECT_TRUE(first.version.startsWith('c'));
    ASSERT_EQ(publish(content_, repo_, key_), 2u);
    const Entry same = publishedEntry(repo_, "alpha");
    EXPECT_EQ(same.version, first.version);
    EXPECT_EQ(same.sha256, first.sha256) << "the same content must give the same archive";

    writeTree(content_, {{"alpha/sub/conf.json", "{\"changed\":1}"}});
    ASSERT_EQ(publish(content_, repo_, key_), 3u);
    EXPECT_NE(publishedEntry(repo_, "alpha").version, first.version);

    writeTree(content_, {{"manifest.json", R"({"versions":{"beta":"2.0.1"}})"}});
    ASSERT_EQ(publish(content_, repo_, key_), 4u);
    EXPECT_EQ(publishedEntry(repo_, "beta").version, "2.0.1");
    EXPECT_EQ(publishedEntry(repo_, "beta").file, "beta-2.0.1.tar.gz");

    writeTree(content_, {{"manifest.json", R"({"versions":{"gamma":"1"}})"}});
    const auto unknown = RepositoryPublisher::pack(content_, repo_, key_.privateKeyPath, ArchiveFormat::TarGz);
    EXPECT_EQ(unknown.result.error, RepositoryError::InvalidInput);
    writeTree(content_, {{"manifest.json", R"({"versions":{"beta":7}})"}});
    EXPECT_EQ(RepositoryPublisher::pack(content_, repo_, key_.privateKeyPath, ArchiveFormat::TarGz).result.error,
              RepositoryError::InvalidInput);
}

TEST_F(PublisherTest, VerifyFindsEveryFault)
{
    publish(content_, repo_, key_);
    const Entry alpha = publishedEntry(repo_, "alpha");
    const Entry beta = publishedEntry(repo_, "beta");
    const Key other = makeKey(tmp_.path(), "other");
    EXPECT_EQ(RepositoryPublisher::verify(repo_, other.publicBase64).result.error, RepositoryError::BadSignature);
    EXPECT_EQ(RepositoryPublisher::verify(repo_, "not base64!").result.error, RepositoryError::KeyError);

    QFile a(repo_ + '/' + alpha.file);
    ASSERT_TRUE(a.open(QIODevice::ReadWrite));
    QByteArray bytes = a.readAll();
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    a.seek(0);
    a.write(bytes);
    a.close();
    ASSERT_TRUE(QFile::remove(repo_ + '/' + beta.file));
    const auto verified = RepositoryPublisher::verify(repo_, key_.publicBase64);
    EXPECT_FALSE(verified.result.ok());
    EXPECT_EQ(verified.problems.size(), 2) << verified.problems.join('\n').toStdString();

    QFile index(repo_ + "/index.json");
    ASSERT_TRUE(index.open(QIODevice::Append));
    index.write(" ");
    index.close();
    EXPECT_EQ(RepositoryPublisher::verify(repo_, key_.publicBase64).result.error, RepositoryError::BadSignature);
}

// Whole fetches from a file:// repository.
