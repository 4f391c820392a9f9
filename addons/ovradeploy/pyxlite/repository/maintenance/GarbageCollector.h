// Clean-up of a plug-in root: packages the repository client installed that
// the current catalogue no longer names, and partial downloads and staging
// folders older than a grace period that no process works on. Never the
// configuration package, never a package folder without a record (installed
// by other means), never anything whose package lock another process holds:
// each package's removal runs under its lock, taken without waiting.
//
// Plain synchronous class; thread contract: one object per thread.
#pragma once

#include "repository/store/PackageStore.h"

#include <QString>
#include <QStringList>
#include <QVector>

class GarbageCollector {
public:
    static constexpr qint64 kGraceSeconds = 24 * 3600;

    struct Item {
        QString kind; // "package", "partial" or "staging"
        QString package;
        QString path;
        qint64 bytes = 0;
        QString skipped; // why it stays; empty when it was (or would be) removed
    };

    GarbageCollector(const QString& pluginRoot, qint64 graceSeconds = kGraceSeconds);

    // What to remove, given the packages still named; with `dryRun` nothing
    // is removed. An item that could not be removed whole says so in
    // `skipped`.
    [[nodiscard]] QVector<Item> collect(const QStringList& named, bool dryRun) const;

private:
    QString root_;
    ovrarepo::PackageStore store_;
    qint64 graceSeconds_;
};
