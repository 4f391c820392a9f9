// Classes of the host's own that happen to carry the names of ours, with
// behaviour of their own, each call counted. The host exports them (as a
// program linked with --export-dynamic does), so a library of ours that
// left a name of its own open to the process would call these instead.
#include "HostLookalikes.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <string>

std::atomic<int> hostLookalikeCallCount{0};

namespace {
std::atomic<int>& calls = hostLookalikeCallCount;
}

// The catalogue's class, as a host of its own might spell one.
struct ResourceEntry {
    int unused = 0;
};
struct ResourceCatalog {
    void Clear();
    void SetArchitectureKey(const std::string& key);
    bool FindEntry(const std::string& name, ResourceEntry& out);
    std::string architectureKey() const;
};
void ResourceCatalog::Clear() { ++calls; }
void ResourceCatalog::SetArchitectureKey(const std::string&) { ++calls; }
bool ResourceCatalog::FindEntry(const std::string&, ResourceEntry&)
{
    ++calls;
    return false;
}
std::string ResourceCatalog::architectureKey() const
{
    ++calls;
    return "x86";
}

// Lock classes that never lock.
class OvraMutex {
public:
    void lock();
    void unlock();
    bool tryLock(int timeout);
};
void OvraMutex::lock() { ++calls; }
void OvraMutex::unlock() { ++calls; }
bool OvraMutex::tryLock(int)
{
    ++calls;
    return true;
}
class OvraReadWriteLock {
public:
    void lockForRead();
    void lockForWrite();
    void unlock();
};
void OvraReadWriteLock::lockForRead() { ++calls; }
void OvraReadWriteLock::lockForWrite() { ++calls; }
void OvraReadWriteLock::unlock() { ++calls; }

// Settings that accept no key, a store that finds everything installed in
// the wrong place, an extractor that finds nothing to unpack.
class RepositorySettings {
public:
    static bool parsePublicKeys(const QString& text, QVector<QByteArray>* out);
    bool isUsable() const;
};
bool RepositorySettings::parsePublicKeys(const QString&, QVector<QByteArray>*)
{
    ++calls;
    return false;
}
bool RepositorySettings::isUsable() const
{
    ++calls;
    return false;
}
class PackageStore {
public:
    QString packageDir(const QString& package) const;
    bool isInstalled(const QString& package) const;
};
QString PackageStore::packageDir(const QString&) const
{
    ++calls;
    return QStringLiteral("/nonexistent");
}
bool PackageStore::isInstalled(const QString&) const
{
    ++calls;
    return true;
}
class ArchiveExtractor {
public:
    static bool unpackedSizeOf(const QString& archivePath, qint64* size, QString* why);
    static QByteArray cleanEntryPath(const QByteArray& name, QString* why);
};
bool ArchiveExtractor::unpackedSizeOf(const QString&, qint64* size, QString*)
{
    ++calls;
    *size = 0;
    return true;
}
QByteArray ArchiveExtractor::cleanEntryPath(const QByteArray&, QString*)
{
    ++calls;
    return {};
}
