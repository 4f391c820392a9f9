// Shows package fetches as they run, on standard error: a bar per package on
// a terminal (bytes received and, as the bar's second mark, verified; rate,
// time left; redrawn in place), plain lines when
// standard error is a file, a pipe or a dumb terminal, nothing at all under
// --quiet or when the command prints JSON.
//
// Thread contract: application thread (fetch callbacks come there).
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QVector>

class ProgressView {
public:
    enum class Style : int { Bars = 0, Lines = 1, Silent = 2 };

    explicit ProgressView(Style style);
    ~ProgressView();

    // Silent under --json or --quiet, bars on a terminal, lines otherwise.
    [[nodiscard]] static Style styleFor(bool json);

    // `id` tells apart two fetches of one package.
    void started(int id, const QString& package, bool wasInstalled);
    // `verified`: of the bytes received, those whose chunk matched its hash
    // (-1 when not known), drawn as the bar's second mark.
    void progress(int id, qint64 received, qint64 total, qint64 verified = -1);
    // `error`: why it failed, or with `ok` a warning (the installed copy was
    // kept because the repository could not be used). `reused`: bytes of the
    // archive not fetched because the machine held them (a partial download,
    // files of installed packages).
    void finished(int id, bool ok, const QString& error, qint64 reused = 0);
    // Leaves the bar area so that other output can follow.
    void close();

    [[nodiscard]] static QString bytesText(qint64 bytes);

private:
    struct Bar {
        int id = 0;
        QString package;
        bool wasInstalled = false;
        qint64 received = 0;
        qint64 verified = -1;
        qint64 total = -1;
        // What the source held before this run (its first progress call):
        // shown as "resumed at", and left out of the rate.
        qint64 resumedAt = -1;
        QElapsedTimer clock;
        qint64 lastLineMs = -1; // Lines style: when progress was last printed
    };

    Bar* find(int id);
    QString barLine(const Bar& bar, int columns) const;
    QString endLine(const Bar& bar, bool ok, const QString& error, qint64 reused) const;
    void redraw(const QStringList& finishedLines);

    Style style_;
    QVector<Bar> bars_;
    int drawnLines_ = 0;
    QElapsedTimer lastDraw_;
};
