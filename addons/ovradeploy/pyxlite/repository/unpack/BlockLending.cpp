/*
 * Passes file blocks from a reading thread to a borrowing one through a queue under one mutex. A
 * lent block stays queued while the borrower reads it and leaves once given back or passed over.
 * Both sides wait on the same condition, so each change wakes everyone and each waiter tests its
 * own state again.
 */
#include "BlockLending.h"

#include "sync/OvraMutexLocker.h"

namespace ovrarepo {

bool BlockLending::waitReturned(int buffer)
{
    OvraMutexLocker lock(mutex_);
    for (;;) {
        if (stopped_)
            return false;
        // A buffer is still in use while it is held or while any queued block points into it.
        bool lent = held_ == buffer;
        for (const Block& b : lent_)
            lent = lent || b.buffer == buffer;
        if (!lent)
            return true;
        changed_.wait(mutex_);
    }
}

void BlockLending::lend(const Block& block)
{
    {
        OvraMutexLocker lock(mutex_);
        if (ended_ || stopped_)
            return;
        lent_.push_back(block);
    }
    changed_.notifyAll();
}

void BlockLending::end()
{
    {
        OvraMutexLocker lock(mutex_);
        ended_ = true;
        // Blocks not yet taken are dropped; the borrower then gets ReadYourself for those bytes.
        lent_.clear();
        // Also after stop(): the borrower may still be reading the block it
        // holds, and the buffers go when this returns.
        while (held_ >= 0)
            changed_.wait(mutex_);
    }
    changed_.notifyAll();
}

BlockLending::Taken BlockLending::take(qint64 at, Block* block)
{
    OvraMutexLocker lock(mutex_);
    for (;;) {
        if (stopped_)
            return Taken::Stopped;
        bool passed = false;
        while (!lent_.empty() && lent_.front().offset + lent_.front().length <= at) {
            lent_.pop_front();
            passed = true;
        }
        if (passed)
            changed_.notifyAll(); // the reader may wait for one of them
        // A gap before the first block lent is read by the borrower.
        if (!lent_.empty() && lent_.front().offset > at)
            return Taken::ReadYourself;
        if (!lent_.empty()) {
            const Block& b = lent_.front();
            block->buffer = b.buffer;
            block->offset = at;
            // The block is trimmed to start at `at`: one of 100 bytes at offset 100, asked for
            // 150, gives data + 50 and length 50.
            block->data = b.data + (at - b.offset);
            block->length = b.offset + b.length - at;
            held_ = b.buffer;
            return Taken::Block;
        }
        if (ended_)
            return Taken::ReadYourself;
        changed_.wait(mutex_);
    }
}

void BlockLending::giveBack()
{
    {
        OvraMutexLocker lock(mutex_);
        // After end() the queue is empty, so the block held may no longer be at the front.
        if (!lent_.empty() && lent_.front().buffer == held_)
            lent_.pop_front();
        held_ = -1;
    }
    changed_.notifyAll();
}

void BlockLending::stop()
{
    {
        OvraMutexLocker lock(mutex_);
        stopped_ = true;
    }
    changed_.notifyAll();
}

} // namespace ovrarepo
