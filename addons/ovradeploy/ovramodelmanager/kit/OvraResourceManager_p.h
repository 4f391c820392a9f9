// Internal to the kit: the file tests of path queries, the platform part of
// the manager. They answer as QFileInfo would (isDir(), exists()), without
// its per-call state, which costs more than the system call on the query
// hot path. Thread contract: any thread.
#pragma once

#include <QString>

namespace ovrakit {

// Whether `path` names a folder; symbolic links are followed.
[[nodiscard]] bool isFolder(const QString& path);

// Whether `path` names anything; symbolic links are followed.
[[nodiscard]] bool pathExists(const QString& path);

} // namespace ovrakit
