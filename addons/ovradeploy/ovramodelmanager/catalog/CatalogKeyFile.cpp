#include "CatalogKeyFile.h"

#include "CatalogLog.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <string_view>

namespace ovra {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 16;
// A key file is a few lines; anything large is not one.
constexpr qint64 kMaxFileBytes = 64 * 1024;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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
    qCWarning(ovraCatalogLog, "The catalogue key file %s is readable by other users; make it readable by its owner only "
                              "(chmod 600).",
              qPrintable(fi.absoluteFilePath()));
}

// Strict hex: exactly 2 * `bytes` hex digits, nothing else.
bool decodeHex(std::string_view text, int bytes, SecretBytes& out)
{
    if (text.size() != size_t(2 * bytes))
        return false;
    out.assign(QByteArray(bytes, '\0'));
    char* decoded = out.data();
    for (int i = 0; i < bytes; ++i) {
        const int high = hexValue(text[size_t(2 * i)]);
        const int low = hexValue(text[size_t(2 * i + 1)]);
        if (high < 0 || low < 0) {
            out.clear();
            return false;
        }
        decoded[i] = char(high << 4 | low);
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

void appendHex(QByteArray& text, const QByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    for (const char b : bytes) {
        text.append(digits[(static_cast<unsigned char>(b) >> 4) & 0xF]);
        text.append(digits[static_cast<unsigned char>(b) & 0xF]);
    }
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
 *
 * The text is parsed through views into the one buffer that holds it, so no
 * piece of it is copied anywhere that would not be wiped.
 */
bool CatalogKeyFile::read(const QString& file, SecretBytes& key, SecretBytes& iv)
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
    // Unbuffered: no copy of the text in the device's own buffer.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    SecretBytes content;
    // One byte more than allowed: a file that grew since is refused too.
    content.assign(f.read(kMaxFileBytes + 1));
    if (content.size() > kMaxFileBytes)
        return false;
    std::string_view rest(content.bytes().constData(), size_t(content.size()));
    std::string_view keyHex;
    std::string_view ivHex;
    bool inCatalog = false;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inCatalog = line == "[catalog]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inCatalog || eq == std::string_view::npos)
            continue;
        const std::string_view name = trimmed(line.substr(0, eq));
        if (name == "key")
            keyHex = trimmed(line.substr(eq + 1));
        else if (name == "iv")
            ivHex = trimmed(line.substr(eq + 1));
    }
    if (decodeHex(keyHex, kKeyBytes, key) && decodeHex(ivHex, kIvBytes, iv)) {
        // Only a file that holds a key exposes one.
        warnIfReadableByOthers(fi);
        return true;
    }
    key.clear();
    iv.clear();
    return false;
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
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return fail(out.errorString());
    // Restricted while still empty, before any secret byte is written.
    if (!out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail(out.errorString());
    // Built in one buffer reserved up front, so that growing it leaves no
    // unwiped copy behind.
    SecretBytes text;
    {
        QByteArray building;
        building.reserve(64 + 2 * (kKeyBytes + kIvBytes));
        building.append("[catalog]\nkey=");
        appendHex(building, key);
        building.append("\niv=");
        appendHex(building, iv);
        building.append('\n');
        text.assign(std::move(building));
    }
    if (out.write(text.bytes()) != text.size() || !out.flush())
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

bool CatalogKeyFile::load(SecretBytes& key, SecretBytes& iv) { return read(path(), key, iv); }

} // namespace ovra
