// One batch of load requests: calls LoadResource for each name, from the
// application thread or from a worker QThread that runs an event loop, and
// waits (bounded) until every request is answered.
//
// Answers are matched to requests by name, in order; a request the component
// refuses outright (a failed HRESULT) is answered at once with failure.
// Thread contract: create, run and delete on the application thread, whose
// event loop run() spins meanwhile (the component's downloads need it).
#pragma once

#include "kit/IOvraResourceManager.h"
#include "kit/OvraRef.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class QEventLoop;
class QThread;
class LoadCallback;

class LoadSession : public QObject {
    Q_OBJECT
public:
    struct Answer {
        QString name;
        bool answered = false;
        bool success = false;
        QStringList folders;
        HRESULT requestResult = S_OK; // what LoadResource returned
    };

    LoadSession(IOvraResourceManager* manager, bool fromWorkerThread, QObject* parent = nullptr);
    ~LoadSession() override;

    // Sends the requests and waits; false when `timeoutMs` passed first
    // (the unanswered requests keep answered == false).
    [[nodiscard]] bool run(const QStringList& names, int timeoutMs);

    const QVector<Answer>& answers() const { return answers_; }

private:
    struct Mailbox;

    void onRequested(int index, HRESULT result);
    void onAnswer(const QString& name, bool success, const QStringList& folders);
    bool allAnswered() const;

    IOvraResourceManager* manager_;
    bool fromWorker_;
    QVector<Answer> answers_;
    std::shared_ptr<Mailbox> mailbox_;
    OvraRef<LoadCallback> callback_;
    QThread* worker_ = nullptr;
    QObject* workerContext_ = nullptr;
    QEventLoop* loop_ = nullptr;
};
