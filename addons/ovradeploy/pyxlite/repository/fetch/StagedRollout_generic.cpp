#include "StagedRollout.h"

#include <QFile>

namespace ovrarepo {

bool StagedRollout::createOnce(const QString& path, const QByteArray& text, QString* why)
{
    QFile f(path);
    if (f.exists())
        return true;
    if (!f.open(QIODevice::NewOnly | QIODevice::WriteOnly) || f.write(text + '\n') != text.size() + 1
        || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *why = f.errorString();
        return f.exists() && f.size() > 0;
    }
    return true;
}

} // namespace ovrarepo
