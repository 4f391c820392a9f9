/*
 * Opens a secret file, checks it and reads its text into a Secret. read() only opens the path;
 * readOpened() checks and reads through the descriptor alone, so a path that is replaced meanwhile
 * cannot slip another file past the checks. The text is first read into a local Secret, which
 * wipes its buffer on each way out, and *out is assigned only on success.
 */
#include "SecretFile.h"

#include <QFile>

#include <openssl/crypto.h>

#include <cctype>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

RepositoryResult invalid(const QString& why) { return RepositoryResult::failure(RepositoryError::InvalidSettings, why); }

// Closes the descriptor whatever way reading ends.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Secret& Secret::operator=(Secret&& other) noexcept
{
    // Without this check, moving a Secret onto itself would wipe the only copy.
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void Secret::wipe()
{
    // Only a buffer this holder alone owns is wiped: a shared one still
    // belongs to someone else too.
    if (!bytes_.isEmpty() && bytes_.isDetached())
        OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
    bytes_.clear();
}

// O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO; readOpened() then
// refuses it as not regular.
RepositoryResult SecretFile::read(const QString& path, const char* what, Secret* out)
{
    // O_NOFOLLOW: the checks below are of the file itself, not of a link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return invalid(QStringLiteral("Cannot read the %1 %2: %3.").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno))));
    return readOpened(fd, path, what, out);
}

RepositoryResult SecretFile::readOpened(int fd, const QString& path, const char* what, Secret* out)
{
    const QString kind = QLatin1String(what);
    Fd f;
    f.fd = fd;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return invalid(QStringLiteral("The %1 %2 is not a regular file.").arg(kind, path));
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return invalid(QStringLiteral("The %1 %2 must belong to this user and be readable by nobody else (chmod 600).").arg(kind, path));
    if (st.st_size > kMaxBytes)
        return invalid(QStringLiteral("The %1 %2 is larger than %3 bytes.").arg(kind, path).arg(kMaxBytes));
    // One byte above the limit, so a file that grew after fstat reaches 4097 bytes and is refused
    // instead of being cut short.
    Secret raw(QByteArray(static_cast<int>(kMaxBytes) + 1, '\0'));
    // Filled in place, so the file's bytes land in the very buffer that raw wipes.
    QByteArray& buf = const_cast<QByteArray&>(raw.bytes());
    qint64 have = 0;
    while (have <= kMaxBytes) {
        const ssize_t n = ::read(f.fd, buf.data() + have, static_cast<size_t>(buf.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return invalid(QStringLiteral("Cannot read the %1 %2: %3.").arg(kind, path, QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0)
            break;
        have += n;
    }
    if (have > kMaxBytes)
        return invalid(QStringLiteral("The %1 %2 is larger than %3 bytes.").arg(kind, path).arg(kMaxBytes));
    // Trimmed by moving two indexes, which makes no further copy of the secret: a space, "abc" and
    // a newline give begin 1 and end 4.
    int begin = 0, end = static_cast<int>(have);
    while (begin < end && std::isspace(static_cast<unsigned char>(buf.at(begin))))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(buf.at(end - 1))))
        --end;
    if (begin == end)
        return invalid(QStringLiteral("The %1 %2 is empty.").arg(kind, path));
    for (int i = begin; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(buf.at(i));
        // One line of printable ASCII: it goes into an HTTP header.
        if (c < 0x20 || c > 0x7e)
            return invalid(QStringLiteral("The %1 %2 holds more than one line of printable text.").arg(kind, path));
    }
    *out = Secret(QByteArray(buf.constData() + begin, end - begin));
    return RepositoryResult::success();
}

} // namespace ovrarepo
