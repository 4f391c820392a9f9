// Where the tool makes its temporary folders: $TMPDIR when it names a folder
// this user may write, else /tmp, with a note saying why $TMPDIR was passed
// over; never the folder Qt falls back to when $TMPDIR names nothing (the
// file system's root). When neither is usable, the command fails saying so.
//
// Thread contract: main thread only (the note goes to the console).
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class TemporaryFolder {
public:
    // The folder to use for a TMPDIR of `tmpdir` (empty: unset) and a system
    // fallback `fallback`. Empty, with `error` set, when neither is a folder
    // this user may write; `note` is set when `tmpdir` was passed over.
    [[nodiscard]] static QString choose(const QString& tmpdir, const QString& fallback, QString* note,
                                        QString* error);

    // A new private folder named NAME-XXXXXX in the chosen folder, removed
    // when the object goes unless told otherwise; null with `error` set when
    // it cannot be made. The note, if any, is shown once per process.
    [[nodiscard]] static std::unique_ptr<QTemporaryDir> make(const QString& name, QString* error);
};
