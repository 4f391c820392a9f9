// The newest index serial that a plug-in root has accepted from one
// repository key, so that an older (rolled-back) index is refused even
// after a restart.
//
// Kept as empty files <serial> in the key's folder (PackageStore::serialDir):
// creating a file never loses a concurrent process's higher serial, and the
// newest is the highest name. Plain synchronous class; any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class SerialStore {
public:
    // `dir`: the folder of one key's serials.
    explicit SerialStore(const QString& dir);

    // The newest accepted serial; 0 when none was.
    [[nodiscard]] quint64 newest() const;
    // Records `serial` as accepted (it must not be lower than newest()).
    RepositoryResult accept(quint64 serial) const;

private:
    QString dir_;
};

} // namespace ovrarepo
