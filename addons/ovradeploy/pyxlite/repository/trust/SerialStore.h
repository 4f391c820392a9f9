// The newest index serial that a plug-in root has accepted from one
// repository key, so that an older (rolled-back) index is refused even
// after a restart.
//
// Kept as empty files <serial> in the key's folder (PackageStore::serialDir):
// creating a file never loses a concurrent process's higher serial, and the
// newest is the highest name. The folder is reached from the plug-in root
// without following a link (DirHandle). Plain synchronous class; any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class SerialStore {
public:
    // `folder`: the folder of one key's serials below the plug-in root
    // `root` (PackageStore::serialFolder); `shown`: its path, for messages.
    SerialStore(const QString& root, const QByteArray& folder, const QString& shown);

    // The newest accepted serial; 0 when none was.
    [[nodiscard]] quint64 newest() const;
    // Records `serial` as accepted (it must not be lower than newest()).
    RepositoryResult accept(quint64 serial) const;

private:
    QString root_;
    QByteArray folder_;
    QString shown_;
};

} // namespace ovrarepo
