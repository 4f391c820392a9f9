/*
 * Copies matching debug messages into a list by standing in Qt's message handler chain. A Qt
 * handler is a plain function pointer and cannot carry an object, so the handler finds the live
 * capture through g_capture and the next handler through g_previous. The list is guarded by a
 * mutex, as the handler runs on whichever thread prints.
 */
#include "LogCapture.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <atomic>

namespace ovratest {
namespace {

std::atomic<LogCapture*> g_capture{nullptr};
QtMessageHandler g_previous = nullptr;

} // namespace

LogCapture::LogCapture(const char* category)
    : category_(QString::fromLatin1(category))
{
    // This replaces the filter rules set by an earlier call, and the destructor sets an empty rule
    // set instead of restoring them.
    QLoggingCategory::setFilterRules(category_ + QStringLiteral(".debug=true"));
    g_capture.store(this);
    g_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (LogCapture* capture = g_capture.load()) {
            if (type == QtDebugMsg && context.category && capture->category_ == QLatin1String(context.category)) {
                std::lock_guard<std::mutex> lock(capture->mutex_);
                capture->lines_.append(text);
            }
        }
        if (g_previous)
            g_previous(type, context, text);
    });
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
    g_capture.store(nullptr);
    QLoggingCategory::setFilterRules(QString());
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const QString& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const QString& line : lines_) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace ovratest
