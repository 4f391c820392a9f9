/*
 * Keeps one Bar per running fetch and turns it into text for standard error. started() adds the
 * bar, progress() updates it and finished() removes it and prints its closing line; the id joins
 * the three. In the Bars style redraw() moves the cursor up over the lines it drew last, clears
 * them and writes the whole area again, so drawnLines_ must match what is on the screen. In the
 * Silent style no bar is ever added, so the later calls find none and return.
 */
#include "ProgressView.h"

#include "Console.h"
#include "Terminal.h"

#include <algorithm>

namespace {

constexpr qint64 kRedrawMs = 100;  // bars: at most ten frames a second
constexpr qint64 kLineEveryMs = 2000; // lines: one progress line per two seconds

// Hours appear only when needed: 75 gives "1:15" and 3725 gives "1:02:05".
QString timeText(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Bytes per second; 0 when no time has passed, which avoids a division by zero.
double rateOf(qint64 bytes, qint64 ms) { return ms > 0 ? bytes * 1000.0 / static_cast<double>(ms) : 0.0; }

} // namespace

ProgressView::ProgressView(Style style) : style_(style) {}

ProgressView::~ProgressView() { close(); }

ProgressView::Style ProgressView::styleFor(bool json)
{
    if (json || Console::quiet())
        return Style::Silent;
    return Terminal::stderrTakesCursorMoves() ? Style::Bars : Style::Lines;
}

// One decimal below 10, none from there on: 1536 gives "1.5 KiB" and 10240 gives "10 KiB". The
// early return for less than 1024 guarantees that the loop runs at least once, so unit is a valid
// index afterwards.
QString ProgressView::bytesText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int unit = -1;
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', v < 10 ? 1 : 0).arg(QLatin1String(units[unit]));
}

// The pointer leads into bars_ and holds only until a bar is added or removed.
ProgressView::Bar* ProgressView::find(int id)
{
    for (Bar& b : bars_) {
        if (b.id == id)
            return &b;
    }
    return nullptr;
}

void ProgressView::started(int id, const QString& package, bool wasInstalled)
{
    if (style_ == Style::Silent)
        return;
    Bar bar;
    bar.id = id;
    bar.package = package;
    bar.wasInstalled = wasInstalled;
    bar.clock.start();
    bars_.append(bar);
    if (style_ == Style::Lines) {
        Console::progress(wasInstalled ? QStringLiteral("checking %1\n").arg(package)
                                  : QStringLiteral("fetching %1\n").arg(package));
        Console::flush();
        return;
    }
    redraw({});
}

void ProgressView::progress(int id, qint64 received, qint64 total, qint64 verified)
{
    Bar* bar = find(id);
    if (!bar)
        return;
    bar->received = std::max<qint64>(0, received);
    // Never more than was received, so the checked part of the bar cannot pass the received part.
    bar->verified = verified < 0 ? -1 : std::min(verified, bar->received);
    bar->total = total;
    const bool first = bar->resumedAt < 0;
    // The first call sets the starting point: 400 of 1000 bytes means resumed at 400. If the first
    // call already reports everything, the start is 0 and all of it counts as fetched.
    if (first)
        bar->resumedAt = bar->received < total || total < 0 ? bar->received : 0;
    if (style_ == Style::Lines) {
        if (first && bar->resumedAt > 0) {
            Console::progress(QStringLiteral("%1: resumed at %2\n").arg(bar->package, bytesText(bar->resumedAt)));
            Console::flush();
        }
        const qint64 now = bar->clock.elapsed();
        // lastLineMs starts at -1, so the first call prints at once. Calls in between only update
        // the bar.
        if (bar->lastLineMs >= 0 && now - bar->lastLineMs < kLineEveryMs)
            return;
        bar->lastLineMs = now;
        QString line = QStringLiteral("%1: %2").arg(bar->package, bytesText(bar->received));
        if (bar->total > 0)
            line += QStringLiteral(" of %1 (%2%)").arg(bytesText(bar->total)).arg(bar->received * 100 / bar->total);
        if (bar->verified >= 0)
            line += QStringLiteral(", %1 verified").arg(bytesText(bar->verified));
        Console::progress(line + QLatin1Char('\n'));
        Console::flush();
        return;
    }
    // A skipped frame loses nothing: the bar keeps the new numbers and the next redraw shows them.
    if (lastDraw_.isValid() && lastDraw_.elapsed() < kRedrawMs)
        return;
    redraw({});
}

void ProgressView::finished(int id, bool ok, const QString& error, qint64 reused)
{
    Bar* bar = find(id);
    if (!bar)
        return;
    // Must come before the erase, since bar points into bars_.
    const QString line = endLine(*bar, ok, error, reused);
    bars_.erase(bars_.begin() + (bar - bars_.data()));
    if (style_ == Style::Lines) {
        Console::progress(line + QLatin1Char('\n'));
        Console::flush();
        return;
    }
    redraw({line});
}

// Resetting drawnLines_ makes a later redraw start below whatever was printed since, instead of
// moving up and clearing it.
void ProgressView::close()
{
    if (style_ != Style::Bars || drawnLines_ == 0)
        return;
    // Bars still drawn belong to fetches that never ended; leave them as drawn.
    drawnLines_ = 0;
    Console::flush();
}

QString ProgressView::endLine(const Bar& bar, bool ok, const QString& error, qint64 reused) const
{
    const qint64 ms = bar.clock.elapsed();
    if (!ok)
        return QStringLiteral("%1: failed: %2").arg(bar.package, error.isEmpty() ? QStringLiteral("no reason given") : error);
    if (!error.isEmpty())
        return QStringLiteral("%1: installed copy kept, the repository was not used").arg(bar.package);
    if (bar.received == 0)
        return bar.wasInstalled ? QStringLiteral("%1: up to date").arg(bar.package)
                                : QStringLiteral("%1: ready").arg(bar.package);
    // Only bytes that arrived in this run count for the amount and the rate: 1000 received after
    // resuming at 400 reads as 600 fetched.
    const qint64 before = std::max<qint64>(0, bar.resumedAt);
    QString line = QStringLiteral("%1: %2 fetched in %3 s (%4/s)")
                       .arg(bar.package, bytesText(bar.received - before))
                       .arg(ms / 1000.0, 0, 'f', 1)
                       .arg(bytesText(static_cast<qint64>(rateOf(bar.received - before, ms))));
    if (before > 0)
        line += QStringLiteral(", resumed at %1").arg(bytesText(before));
    // Bytes of a resumed download are already named above, so reuse is mentioned only when it goes
    // beyond them.
    if (reused > before)
        line += QStringLiteral(", %1 reused").arg(bytesText(reused));
    return line;
}

QString ProgressView::barLine(const Bar& bar, int columns) const
{
    const qint64 ms = bar.clock.elapsed();
    const double rate = rateOf(bar.received - std::max<qint64>(0, bar.resumedAt), ms);
    QString right;
    int percent = -1;
    if (bar.total > 0) {
        // Capped because it sets how many cells of the bar are filled; a source may report more
        // than the total.
        percent = static_cast<int>(std::min<qint64>(100, bar.received * 100 / bar.total));
        right = QStringLiteral("%1% %2 / %3").arg(percent, 3).arg(bytesText(bar.received), bytesText(bar.total));
    } else {
        right = bytesText(bar.received);
    }
    right += QStringLiteral("  %1/s").arg(bytesText(static_cast<qint64>(rate)));
    if (bar.resumedAt > 0 && bar.received < bar.total)
        right += QStringLiteral("  resumed at %1").arg(bytesText(bar.resumedAt));
    // With 600 of 1000 bytes received at 100 bytes per second, 4 seconds are left.
    if (bar.total > 0 && rate > 0 && bar.received < bar.total)
        right += QStringLiteral("  %1 left").arg(timeText(static_cast<qint64>((bar.total - bar.received) / rate)));
    else if (bar.total > 0 && bar.received >= bar.total)
        right += QStringLiteral("  unpacking");

    constexpr int nameWidth = 22;
    constexpr int rightWidth = 44; // "100% 1023 MiB / 1023 MiB  1023 MiB/s  0:00 left"
    QString name = bar.package;
    if (name.size() > nameWidth)
        name = name.left(nameWidth - 1) + QChar(0x2026);
    name = name.leftJustified(nameWidth, QLatin1Char(' '));
    // The same width in every frame, so that the bar does not jump.
    const int barWidth = std::clamp(columns - 1 - nameWidth - 1 - 3 - rightWidth, 0, 30);
    QString line = name + QLatin1Char(' ');
    // At 80 columns barWidth is 80 - 71 = 9, and from 101 columns on it stays at 30. Below 76
    // columns the bar is dropped and only the text remains.
    if (barWidth >= 5) {
        QString inside(barWidth, QLatin1Char(' '));
        if (percent >= 0) {
            // '#' verified, '-' received and not checked yet.
            const int full = barWidth * percent / 100;
            // With 30 cells, 500 of 1000 bytes received and 250 verified, full is 15 and checked
            // is 7, which draws 7 '#' and 8 '-'.
            const int checked = bar.verified < 0 ? full
                                                 : static_cast<int>(std::min<qint64>(full, barWidth * bar.verified / bar.total));
            for (int i = 0; i < full; ++i)
                inside[i] = i < checked ? QLatin1Char('#') : QLatin1Char('-');
        } else {
            // Size unknown: a marker that moves with the bytes received.
            inside[static_cast<int>((bar.received / 65536) % barWidth)] = QLatin1Char('#');
        }
        line += QLatin1Char('[') + inside + QStringLiteral("] ");
    }
    line += right;
    // A line that wrapped would take two rows on the screen, and redraw() would then move up too
    // few.
    return line.left(columns - 1);
}

void ProgressView::redraw(const QStringList& finishedLines)
{
    const int columns = Terminal::stderrColumns();
    QString frame;
    // Back to the first bar line, and clear from there down.
    if (drawnLines_ > 0)
        frame += QStringLiteral("\x1b[%1F").arg(drawnLines_);
    frame += QStringLiteral("\x1b[J");
    for (const QString& line : finishedLines)
        frame += line + QLatin1Char('\n');
    for (const Bar& bar : bars_)
        frame += barLine(bar, columns) + QLatin1Char('\n');
    // Finished lines are left out of the count, so the next frame starts below them and they stay
    // on the screen.
    drawnLines_ = bars_.size();
    Console::progress(frame);
    Console::flush();
    lastDraw_.start();
}
