#include "zpluginconfig_p.h"

namespace zpluginconfig {
namespace detail {

QString unreachablePath()
{
    // /dev/null is a character device, never a directory, so nothing below it
    // exists and mkdir() there fails with ENOTDIR: a query for a bad name reads
    // as "not installed", and an attempt to create it fails instead of landing
    // somewhere outside the root. A literal: no allocation on each call.
    return QStringLiteral("/dev/null/ovra-invalid-package");
}

} // namespace detail
} // namespace zpluginconfig
