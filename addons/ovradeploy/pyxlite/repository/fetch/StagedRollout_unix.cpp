#include "StagedRollout.h"

#include "DescriptorWrite.h"
#include "OwnedFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ovrarepo {

bool StagedRollout::createOnce(const DirHandle& folder, const QByteArray& name, const QByteArray& text, QString* why)
{
    // Written whole under a private name, then linked in: the name appears
    // complete and durable, and link() never replaces a value another
    // process made meanwhile.
    const QByteArray temp = name + '.' + QByteArray::number(::getpid()) + ".new";
    int err = 0;
    OwnedFd fd(folder.openFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600, &err));
    if (fd.get() < 0) {
        *why = QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    const QByteArray line = text + '\n';
    err = DescriptorWrite::writeAll(fd.get(), line.constData(), line.size());
    if (err == 0 && ::fsync(fd.get()) != 0)
        err = errno;
    bool ok = err == 0;
    if (!ok)
        *why = QString::fromLocal8Bit(std::strerror(err));
    fd.reset();
    if (ok && ::linkat(folder.fd(), temp.constData(), folder.fd(), name.constData(), 0) != 0 && errno != EEXIST) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    (void)folder.removeFile(temp);
    if (ok)
        (void)folder.sync();
    return ok;
}

} // namespace ovrarepo
