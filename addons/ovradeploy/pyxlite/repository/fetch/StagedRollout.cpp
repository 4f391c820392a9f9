/*
 * Decides whether this machine gets a package's main entry or its staged release. The machine
 * value is read from its file, or drawn at random and written when the file is absent, then read
 * back from disk. Hashed together with a release's salt, it gives a repeatable fraction that is
 * compared with the release's own. The choice itself touches no files: the caller obtains the
 * value first and passes it in with the index and channel.
 */
#include "StagedRollout.h"

#include "PackageStore.h"
#include "SecretFile.h"
#include "Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ovrarepo {
namespace {

RepositoryResult fileSystem(const QString& why) { return RepositoryResult::failure(RepositoryError::FileSystem, why); }

// The value from the file's text: exactly 32 hex digits.
bool decode(const QByteArray& text, QByteArray* value)
{
    if (text.size() != 2 * StagedRollout::kMachineValueBytes)
        return false;
    // QByteArray::fromHex skips characters that are not hex digits, so without this loop a damaged
    // text would decode to fewer than 16 bytes instead of being refused.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    *value = QByteArray::fromHex(text);
    return true;
}

RepositoryResult readValue(const DirHandle& folder, const QByteArray& name, const QString& path, QByteArray* out)
{
    int err = 0;
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO with no writer.
    const int fd = folder.openFile(name, O_RDONLY | O_NONBLOCK, 0, &err);
    if (fd < 0)
        return RepositoryResult::failure(RepositoryError::InvalidSettings, QStringLiteral("Cannot read the machine value file %1: %2.")
                                                                               .arg(path, QString::fromLocal8Bit(std::strerror(err))));
    Secret text;
    RepositoryResult r = SecretFile::readOpened(fd, path, "machine value file", &text);
    if (!r.ok())
        return r;
    if (!decode(text.bytes(), out))
        return fileSystem(QStringLiteral("The machine value file %1 does not hold 32 hex digits.").arg(path));
    return RepositoryResult::success();
}

} // namespace

QString StagedRollout::machineValuePath(const QString& root) { return PackageStore(root).machineValuePath(); }

RepositoryResult StagedRollout::machineValue(const QString& root, QByteArray* out)
{
    const QString path = machineValuePath(root);
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    // The store's folder, reached (and made) without following a link.
    DirHandle folder;
    const RepositoryResult opened = PackageStore(root).openOwn("", &folder, true);
    if (!opened.ok())
        return fileSystem(opened.message);
    // Whatever already has the name is read, never replaced: a damaged file ends in an error, not
    // in a new value that would move the machine to other buckets.
    if (folder.kindOf(name) != DirHandle::Kind::Absent)
        return readValue(folder, name, path, out);
    QByteArray raw(kMachineValueBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1)
        return fileSystem(QStringLiteral("No random bytes for the machine value."));
    QString why;
    if (!createOnce(folder, name, raw.toHex(), &why))
        return fileSystem(QStringLiteral("Cannot create the machine value file %1: %2").arg(path, why));
    // Another process may have made it first: the file is the answer.
    return readValue(folder, name, path, out);
}

double StagedRollout::bucket(const QByteArray& machineValue, const QString& salt)
{
    Sha256 h;
    h.add(machineValue);
    h.add(salt.toUtf8());
    const QByteArray d = h.finish();
    if (d.size() < 6)
        return 1.0; // no digest: outside every fraction
    // Big-endian: a digest starting 80 00 00 00 00 00 gives 2^47, and so a bucket of 0.5.
    quint64 top = 0;
    for (int i = 0; i < 6; ++i)
        top = (top << 8) | static_cast<quint8>(d.at(i));
    // Exact: 48 bits fit a double's mantissa.
    return static_cast<double>(top) / static_cast<double>(quint64(1) << 48);
}

bool StagedRollout::takes(const StagedRelease& release, RolloutChannel channel, const QByteArray& machineValue)
{
    if (release.fraction <= 0)
        return false;
    switch (channel) {
    case RolloutChannel::Stable:
        return false;
    case RolloutChannel::All:
        return true;
    case RolloutChannel::Staged:
        break;
    }
    // The comparison is strict: a bucket of 0.25 is outside a fraction of 0.25, while a fraction
    // of 1 takes every real bucket, the largest being 1 - 2^-48.
    return machineValue.size() == kMachineValueBytes && bucket(machineValue, release.salt) < release.fraction;
}

const IndexEntry* StagedRollout::entryFor(const RepositoryIndex& index, const QString& package, RolloutChannel channel,
                                          const QByteArray& machineValue)
{
    const IndexEntry* main = index.find(package);
    // A staged release counts only beside a main entry. The result points at the entry found, not
    // at a copy.
    const StagedRelease* staged = main != nullptr ? index.findStaged(package) : nullptr;
    return staged != nullptr && takes(*staged, channel, machineValue) ? &staged->entry : main;
}

} // namespace ovrarepo
