// Makes the missing folders of a path, saying why when it cannot: the
// system's reason, which QDir::mkpath does not give. Folders that exist are
// left as they are.
//
// Thread contract: any thread.
#pragma once

#include <QString>

class FolderMaker {
public:
    // Creates `folder` and its missing parents with the default mode (the
    // umask applies). False with `error` set ("cannot create FOLDER: reason")
    // when one cannot be made.
    [[nodiscard]] static bool makePath(const QString& folder, QString* error);
    // The same for folders of files only their owner may read (key files):
    // each folder it creates gets mode 0700.
    [[nodiscard]] static bool makePrivatePath(const QString& folder, QString* error);
};
