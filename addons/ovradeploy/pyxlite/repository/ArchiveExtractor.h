// Unpacks one package archive (.tar.gz, .tar.zst, .zip) into an empty folder,
// refusing any entry that could reach outside it.
//
// libarchive writes with its secure-extraction checks (no extraction through
// symlinks, no ".." components); on top of that every entry name must be a
// relative path without "..", "\" or a leading "/", symlink and hard-link
// targets must stay inside the folder, and only files, folders and symlinks
// are accepted. Work is done in bounded steps so that an event loop can
// interleave it. Thread contract: one thread per object.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>

struct archive;

namespace ovrarepo {

class OVRAREPO_API ArchiveExtractor {
public:
    enum class Step : int { More = 0, Done = 1, Failed = 2 };

    ArchiveExtractor(const QString& archivePath, const QString& destDir);
    ~ArchiveExtractor();
    ArchiveExtractor(const ArchiveExtractor&) = delete;
    ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;

    // Writes entries until about `budgetBytes` of data were written or the
    // archive ends. After Failed, result() says why; the folder may hold
    // part of the archive and is the caller's to delete.
    [[nodiscard]] Step step(qint64 budgetBytes);
    const RepositoryResult& result() const { return result_; }

    // Runs step() to the end.
    static RepositoryResult extractAll(const QString& archivePath, const QString& destDir);

    // The entry name made relative and clean ("a/./b/" -> "a/b"); empty with
    // `why` set when the name is refused, empty with `why` empty for the
    // archive's own root ("./").
    [[nodiscard]] static QByteArray cleanEntryPath(const QByteArray& name, QString* why);
    // Whether a symlink at `entryPath` (clean) pointing at `target` stays
    // inside the folder, whatever other symlinks of the archive point at.
    [[nodiscard]] static bool symlinkStaysInside(const QByteArray& entryPath, const QByteArray& target);

private:
    Step fail(RepositoryError e, const QString& why);
    Step failFromWriter(const QString& what);
    bool open();
    Step beginEntry();
    Step copyData(qint64* budget);

    QString archivePath_;
    QString destDir_;
    QByteArray destPrefix_; // canonical destination, ending in '/'
    archive* reader_ = nullptr;
    archive* writer_ = nullptr;
    bool opened_ = false;
    bool inEntry_ = false;
    bool finished_ = false;
    QByteArray entryName_;
    RepositoryResult result_;
};

} // namespace ovrarepo
