/*
 * Scores each answer against the expected folder count and counts down to the loop exit that
 * expect() arms.
 */
#include "AnswerCounter.h"

#include "kit/IOvraResourceManager.h"
#include "kit/QuerySingleInterface.h"

#include <QEventLoop>

HRESULT AnswerCounter::QueryInterface(const IID& iid, void** object)
{
    return querySingleInterface(static_cast<IOvraResourceManagerCallback*>(this), IID_IOvraResourceManagerCallback, iid,
                                object);
}

HRESULT AnswerCounter::OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths, int count)
{
    ++answers_;
    if (!name || !success || count != expectedFolders_ || !paths || !paths[0])
        ++wrong_;
    // After expect(2, loop) the first answer leaves 1 and the second quits the loop; later answers
    // are counted but quit nothing.
    if (awaiting_ > 0 && --awaiting_ == 0 && loop_)
        loop_->quit();
    return S_OK;
}

void AnswerCounter::expect(int answers, QEventLoop* loop)
{
    awaiting_ = answers;
    loop_ = loop;
}
