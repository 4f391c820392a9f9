#include "PathTests.h"

#include <QByteArray>
#include <QFile>
#include <QTextCodec>

#include <cstring>

#include <sys/stat.h>

namespace ovrafiles {
namespace {

constexpr int kUtf8Mib = 106;

// An ASCII path is its own UTF-8 form: copied to `out` with its NUL. False
// for an empty path, one too long for `out`, a NUL or any other character.
bool asciiPath(const QString& path, char* out, int capacity)
{
    const int size = path.size();
    if (size == 0 || size >= capacity)
        return false;
    // No early exit, so that the compiler can do many characters at a time.
    const QChar* chars = path.constData();
    ushort any = 0;
    ushort least = 0xFFFF;
    for (int i = 0; i < size; ++i) {
        const ushort c = chars[i].unicode();
        any |= c;
        least = c < least ? c : least;
        out[i] = char(c);
    }
    out[size] = '\0';
    return any < 0x80 && least != 0;
}

// Tests the bytes Qt itself hands the system for `path`: QFile::encodeName,
// the locale's encoding. Under UTF-8, nearly always the locale's, an ASCII
// path is its own encoding and needs no conversion at all. A path with a NUL
// byte names nothing, as in Qt, which refuses it too.
bool statPath(const QString& path, struct stat& info)
{
    const QTextCodec* codec = QTextCodec::codecForLocale();
    char ascii[1024];
    if (codec && codec->mibEnum() == kUtf8Mib && asciiPath(path, ascii, int(sizeof ascii)))
        return ::stat(ascii, &info) == 0;
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty() || std::memchr(native.constData(), '\0', size_t(native.size())))
        return false;
    return ::stat(native.constData(), &info) == 0;
}

} // namespace

bool isFolder(const QString& path)
{
    struct stat info;
    return statPath(path, info) && S_ISDIR(info.st_mode);
}

bool pathExists(const QString& path)
{
    struct stat info;
    return statPath(path, info);
}

} // namespace ovrafiles
