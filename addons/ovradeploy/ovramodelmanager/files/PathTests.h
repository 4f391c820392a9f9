// The component's file tests: path queries, load requests and the download's
// check of a fetched folder. They answer as QFileInfo would (isDir(),
// exists()), without its per-call state, which costs more than the system
// call on these hot paths. Thread contract: any thread.
#pragma once

#include <QString>

namespace ovrafiles {

// Whether `path` names a folder; symbolic links are followed.
[[nodiscard]] bool isFolder(const QString& path);

// Whether `path` names anything; symbolic links are followed.
[[nodiscard]] bool pathExists(const QString& path);

} // namespace ovrafiles
