#include "CatalogKeyFile.h"

#include "CatalogLog.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <openssl/crypto.h>

namespace {

constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 16;
// A key file is a few lines; anything larger is not one.
constexpr qint64 kMaxFileBytes = 64 * 1024;

// Once per file and process: the key is read afresh for every decryption.
void warnIfReadableByOthers(const QFileInfo& fi)
{
    if (!(fi.permissions() & QFileDevice::ReadOther))
        return;
    static QMutex mutex;
    static QSet<QString> warned;
    {
        QMutexLocker lock(&mutex);
        if (warned.contains(fi.absoluteFilePath()))
            return;
        warned.insert(fi.absoluteFilePath());
    }
    qCWarning(lcCatalog, "The catalogue key file %s is readable by other users; make it readable by its owner only "
                         "(chmod 600).",
              qPrintable(fi.absoluteFilePath()));
}

// Strict hex: exactly 2 * `bytes` hex digits, nothing else.
bool decodeHex(const QByteArray& text, int bytes, QByteArray& out)
{
    if (text.size() != 2 * bytes)
        return false;
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    out = QByteArray::fromHex(text);
    return out.size() == bytes;
}

} // namespace

/*
 * Key file format, a small INI text:
 *
 *   [catalog]
 *   key=<64 hex digits>     ; AES-256 key
 *   iv=<32 hex digits>      ; CBC initialisation vector
 *
 * Blank lines and lines starting with ';' or '#' are ignored, as are other
 * sections and keys. Surrounding white space is trimmed.
 */
bool CatalogKeyFile::read(const QString& file, QByteArray& key, QByteArray& iv)
{
    key.clear();
    iv.clear();
    if (file.isEmpty())
        return false;
    // Regular files only: a device or pipe has no size to check, and a FIFO
    // would block the open. The read is bounded as well, should the file be
    // swapped for something else meanwhile.
    const QFileInfo fi(file);
    if (!fi.isFile() || fi.size() > kMaxFileBytes)
        return false;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray content = f.read(kMaxFileBytes + 1);
    if (content.size() > kMaxFileBytes) {
        wipe(content);
        return false;
    }
    QByteArray keyHex;
    QByteArray ivHex;
    bool inCatalog = false;
    for (const QByteArray& rawLine : content.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inCatalog = line == "[catalog]";
            continue;
        }
        const int eq = line.indexOf('=');
        if (!inCatalog || eq < 0)
            continue;
        const QByteArray name = line.left(eq).trimmed();
        if (name == "key")
            keyHex = line.mid(eq + 1).trimmed();
        else if (name == "iv")
            ivHex = line.mid(eq + 1).trimmed();
    }
    const bool ok = decodeHex(keyHex, kKeyBytes, key) && decodeHex(ivHex, kIvBytes, iv);
    wipe(content);
    wipe(keyHex);
    if (!ok) {
        wipe(key);
        key.clear();
        iv.clear();
        return false;
    }
    // Only a file that holds a key exposes one.
    warnIfReadableByOthers(fi);
    return true;
}

bool CatalogKeyFile::write(const QString& file, const QByteArray& key, const QByteArray& iv, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (key.size() != kKeyBytes || iv.size() != kIvBytes)
        return fail(QStringLiteral("a key of %1 bytes and an IV of %2 bytes are needed").arg(kKeyBytes).arg(kIvBytes));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(out.errorString());
    // Restricted while still empty, before any secret byte is written.
    if (!out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail(out.errorString());
    QByteArray text = "[catalog]\nkey=" + key.toHex() + "\niv=" + iv.toHex() + "\n";
    const bool written = out.write(text) == text.size() && out.flush();
    wipe(text);
    if (!written)
        return fail(out.errorString());
    return true;
}

QString CatalogKeyFile::path()
{
    const QString fromEnv = qEnvironmentVariable("OVRA_CATALOG_KEY_FILE");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("ovra/catalog.key"));
}

bool CatalogKeyFile::load(QByteArray& key, QByteArray& iv) { return read(path(), key, iv); }

void CatalogKeyFile::wipe(QByteArray& secret)
{
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()));
}
