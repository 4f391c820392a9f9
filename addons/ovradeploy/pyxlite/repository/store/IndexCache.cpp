/*
 * Keeps one index, its signature and two ETags in a single file: a short text header that states
 * both lengths, then the raw bytes. read() loads the file whole, requires the header lines in the
 * exact order write() puts them, and fills *out only after every check has passed. write() applies
 * the same size and ETag limits before it touches the disk, then replaces the file through
 * QSaveFile.
 */
#include "IndexCache.h"

#include "IndexSignature.h"
#include "RepositoryIndex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace ovrarepo {
namespace {

// "ovra-index-cache 1\n", then one "key value\n" line each for url,
// index-etag, signature-etag, index-bytes, signature-bytes, an empty line,
// and the index and signature bytes.
const QByteArray kMagic = QByteArrayLiteral("ovra-index-cache 1");
constexpr qint64 kMaxHeaderBytes = 8192;
constexpr qint64 kMaxFileBytes = RepositoryIndex::kMaxBytes + IndexSignature::kMaxBytes + kMaxHeaderBytes;

} // namespace

bool IndexCache::isKeepableEtag(const QByteArray& etag)
{
    if (etag.isEmpty() || etag.size() > kMaxEtagBytes)
        return false;
    for (char c : etag) {
        // A newline would break the header's line format. Bytes from 0x80 up fail either way:
        // below 0x20 where char is signed, above 0x7e where it is not.
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

bool IndexCache::read(const QUrl& base, Entry* out) const
{
    const QFileInfo info(path_);
    if (info.isSymLink() || !info.isFile() || info.size() > kMaxFileBytes)
        return false;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // One byte beyond the limit is asked for, so a file that grew after the size check is noticed
    // instead of cut.
    const QByteArray all = f.read(kMaxFileBytes + 1);
    if (all.size() > kMaxFileBytes)
        return false;
    // The first empty line ends the header. An empty ETag cannot fake one, because its line still
    // holds the key and a space.
    const int end = all.indexOf("\n\n");
    if (end < 0 || end > kMaxHeaderBytes)
        return false;
    const QList<QByteArray> lines = all.left(end).split('\n');
    // The magic line and the five keyed lines.
    if (lines.size() != 6 || lines[0] != kMagic)
        return false;
    const char* keys[] = {"url", "index-etag", "signature-etag", "index-bytes", "signature-bytes"};
    QByteArray values[5];
    for (int i = 0; i < 5; ++i) {
        const QByteArray& line = lines[i + 1];
        const QByteArray key = QByteArray(keys[i]) + ' ';
        if (!line.startsWith(key))
            return false;
        values[i] = line.mid(key.size());
    }
    bool ok1 = false, ok2 = false;
    const qint64 indexBytes = values[3].toLongLong(&ok1);
    const qint64 signatureBytes = values[4].toLongLong(&ok2);
    const qint64 bodyAt = end + 2;
    // The lengths must account for the file to the byte, which refuses a torn or extended one:
    // with the body at 122, an index of 1000 and a signature of 64, the file must have 1186 bytes.
    if (!ok1 || !ok2 || indexBytes < 0 || indexBytes > RepositoryIndex::kMaxBytes || signatureBytes < 0
        || signatureBytes > IndexSignature::kMaxBytes || bodyAt + indexBytes + signatureBytes != all.size())
        return false;
    for (int i = 1; i <= 2; ++i) {
        if (!values[i].isEmpty() && !isKeepableEtag(values[i]))
            return false;
    }
    const QUrl url(QString::fromUtf8(values[0]));
    if (url != base)
        return false; // another place's (two places whose names hash alike)
    Entry e;
    e.base = url;
    e.indexEtag = values[1];
    e.signatureEtag = values[2];
    e.index = all.mid(static_cast<int>(bodyAt), static_cast<int>(indexBytes));
    e.signature = all.mid(static_cast<int>(bodyAt + indexBytes));
    *out = std::move(e);
    return true;
}

RepositoryResult IndexCache::write(const Entry& entry) const
{
    const auto fail = [this](const QString& why) {
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot keep the index in %1: %2.").arg(path_, why));
    };
    const QByteArray url = entry.base.toString(QUrl::FullyEncoded).toUtf8();
    // A newline in the URL would add a header line, and read() would refuse the file.
    if (url.contains('\n') || entry.index.size() > RepositoryIndex::kMaxBytes || entry.signature.size() > IndexSignature::kMaxBytes)
        return fail(QStringLiteral("it is not one that can be kept"));
    // An empty ETag is allowed, as in read(): it means there was none.
    for (const QByteArray* etag : {&entry.indexEtag, &entry.signatureEtag}) {
        if (!etag->isEmpty() && !isKeepableEtag(*etag))
            return fail(QStringLiteral("an ETag is not one that can be kept"));
    }
    const QString dir = QFileInfo(path_).path();
    if (QFileInfo(dir).isSymLink())
        return fail(QStringLiteral("its folder is a symbolic link"));
    // A link where the file should be is taken away, never written through
    // (QSaveFile would write where it points).
    if (QFileInfo(path_).isSymLink() && !QFile::remove(path_))
        return fail(QStringLiteral("a symbolic link in its place cannot be removed"));
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("the folder cannot be made"));
    // QSaveFile writes to a temporary file that replaces the target only in commit(); any return
    // before that drops it and leaves the earlier entry.
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly))
        return fail(f.errorString());
    QByteArray header = kMagic + '\n';
    header += "url " + url + '\n';
    header += "index-etag " + entry.indexEtag + '\n';
    header += "signature-etag " + entry.signatureEtag + '\n';
    header += "index-bytes " + QByteArray::number(entry.index.size()) + '\n';
    header += "signature-bytes " + QByteArray::number(entry.signature.size()) + "\n\n";
    // The order is fixed by the header: read() finds the signature directly after the index.
    if (f.write(header) != header.size() || f.write(entry.index) != entry.index.size()
        || f.write(entry.signature) != entry.signature.size() || !f.commit())
        return fail(f.errorString());
    return RepositoryResult::success();
}

void IndexCache::remove() const
{
    // A folder at this path, or a link to one, is left alone.
    if (!QFileInfo(path_).isDir())
        QFile::remove(path_);
}

} // namespace ovrarepo
