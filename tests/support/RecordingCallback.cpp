/*
 * Copies each delivered answer into answers_, converting names and paths before the call returns,
 * so a test can read them later from its own thread.
 */
#include "RecordingCallback.h"

#include "kit/QuerySingleInterface.h"

namespace ovratest {

HRESULT RecordingCallback::QueryInterface(const IID& iid, void** object)
{
    return querySingleInterface(static_cast<IOvraResourceManagerCallback*>(this), IID_IOvraResourceManagerCallback, iid,
                                object);
}

HRESULT RecordingCallback::OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths,
                                            int count)
{
    RecordedAnswer a;
    a.name = name ? name : "";
    a.success = success;
    a.pathsNull = paths == nullptr;
    // With a null array the loop is skipped whatever count says; pathsNull then tells that case
    // from an empty array.
    for (int i = 0; i < count && paths; ++i)
        a.paths.push_back(QString::fromUtf16(paths[i]));
    a.thread = QThread::currentThread();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(a);
    }
    // Runs with mutex_ released: it is not recursive, so a hook that calls answers() under the
    // lock would block itself.
    if (onAnswer_)
        onAnswer_(a);
    return S_OK;
}

size_t RecordingCallback::answerCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
}

std::vector<RecordedAnswer> RecordingCallback::answers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

RecordedAnswer RecordingCallback::answer(size_t i) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return i < answers_.size() ? answers_[i] : RecordedAnswer{};
}

} // namespace ovratest
