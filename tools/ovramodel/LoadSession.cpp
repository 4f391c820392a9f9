/*
 * Sends a batch of load requests and gathers the outcomes in answers_, one row per name. A row is
 * settled either by onRequested, when the call itself fails, or by onAnswer, when the callback
 * reports. Both run on the session's thread, because answers and worker results arrive as queued
 * events, so answers_ and loop_ need no lock. run() spins a local event loop until every row is
 * settled or the timeout passes.
 */
#include "LoadSession.h"

#include "LoadCallback.h"

#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>

// Where the callback (in any thread) posts its answers: the session while
// it lives, nobody afterwards.
struct LoadSession::Mailbox {
    QMutex mutex;
    LoadSession* session = nullptr; // guarded by mutex
};

LoadSession::LoadSession(IOvraResourceManager* manager, bool fromWorkerThread, QObject* parent)
    : QObject(parent), manager_(manager), fromWorker_(fromWorkerThread), mailbox_(std::make_shared<Mailbox>())
{
    mailbox_->session = this;
    const std::shared_ptr<Mailbox> box = mailbox_;
    // The lambda owns a share of the mailbox, not of the session, so a callback the component
    // still holds can run after the session is gone. Holding the mutex across the post keeps the
    // destructor from getting past its own lock between the check and invokeMethod.
    callback_.attach(new LoadCallback([box](const QString& name, bool success, const QStringList& folders) {
        QMutexLocker lock(&box->mutex);
        if (LoadSession* session = box->session)
            QMetaObject::invokeMethod(
                session, [session, name, success, folders] { session->onAnswer(name, success, folders); },
                Qt::QueuedConnection);
    }));
}

LoadSession::~LoadSession()
{
    {
        // Cleared before anything else is torn down: from here on late answers are dropped.
        QMutexLocker lock(&mailbox_->mutex);
        mailbox_->session = nullptr;
    }
    if (worker_) {
        // A request loop already running goes through all its names before quit() takes effect, so
        // wait() can last that long.
        worker_->quit();
        worker_->wait();
        delete workerContext_;
        delete worker_;
    }
    // callback_ goes with the session; the component keeps its own
    // references for requests still open.
}

bool LoadSession::run(const QStringList& names, int timeoutMs)
{
    answers_.clear();
    for (const QString& name : names) {
        Answer a;
        a.name = name;
        answers_.append(a);
    }
    if (answers_.isEmpty())
        return true;

    if (fromWorker_) {
        worker_ = new QThread();
        worker_->setObjectName(QStringLiteral("ovramodel-requests"));
        workerContext_ = new QObject();
        workerContext_->moveToThread(worker_);
        worker_->start();
        IOvraResourceManager* manager = manager_;
        IOvraResourceManagerCallback* callback = callback_.get();
        const QPointer<LoadSession> self(this);
        QMetaObject::invokeMethod(
            workerContext_,
            [manager, callback, names, self] {
                for (int i = 0; i < names.size(); ++i) {
                    const HRESULT hr = manager->LoadResource(names.at(i).toUtf8().constData(), callback);
                    // The session outlives the worker (it joins it first).
                    QMetaObject::invokeMethod(self.data(), [self, i, hr] { if (self) self->onRequested(i, hr); },
                                              Qt::QueuedConnection);
                }
            },
            Qt::QueuedConnection);
    } else {
        for (int i = 0; i < names.size(); ++i)
            onRequested(i, manager_->LoadResource(names.at(i).toUtf8().constData(), callback_.get()));
    }

    // Without this check a batch refused outright would wait out the whole timeout, since loop_
    // was still null when onRequested ran.
    if (allAnswered())
        return true;
    QEventLoop loop;
    loop_ = &loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    loop.exec();
    loop_ = nullptr;
    return allAnswered();
}

void LoadSession::onRequested(int index, HRESULT result)
{
    Answer& a = answers_[index];
    a.requestResult = result;
    // Refused outright: no answer will come.
    if (FAILED(result) && !a.answered) {
        a.answered = true;
        a.success = false;
    }
    if (loop_ && allAnswered())
        loop_->quit();
}

void LoadSession::onAnswer(const QString& name, bool success, const QStringList& folders)
{
    // With the same name asked twice, the first answer settles the earlier row and the second the
    // later one; an answer that matches no open row is ignored.
    for (Answer& a : answers_) {
        if (a.answered || a.name != name)
            continue;
        a.answered = true;
        a.success = success;
        a.folders = folders;
        break;
    }
    if (loop_ && allAnswered())
        loop_->quit();
}

bool LoadSession::allAnswered() const
{
    for (const Answer& a : answers_) {
        if (!a.answered)
            return false;
    }
    return true;
}
