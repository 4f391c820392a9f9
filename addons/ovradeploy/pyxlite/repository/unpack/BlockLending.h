// Lends the blocks one thread reads from a file to a second thread that
// needs the same bytes in the same order, so that the file is read once:
// the unpacker reads the verified archive back and the whole-archive hasher
// hashes its blocks. The reader fills a small set of buffers in turn and
// lends each block; the borrower takes them in order and gives each back
// when done with it. A buffer is filled again only once it is given back,
// so the reader is at most as many blocks ahead as it has buffers to lend.
// Once the reader ends (or never lends: a zip, which libarchive reads
// itself), the borrower reads what is left itself.
//
// Thread contract: one reader thread (waitReturned, lend, end) and one
// borrower thread (take, giveBack); stop() from any thread. Every call may
// block only as long as the other side keeps it waiting, or until stop().
#pragma once

#include "RepositoryGlobal.h"
#include "sync/OvraMutex.h"
#include "sync/OvraThreadAnnotations.h"
#include "sync/OvraWaitCondition.h"

#include <QtGlobal>

#include <deque>

namespace ovrarepo {

class BlockLending {
public:
    // `length` bytes found at `offset`, in the reader's buffer `buffer`.
    struct Block {
        int buffer = -1;
        qint64 offset = 0;
        const char* data = nullptr;
        qint64 length = 0;
    };
    enum class Taken { Block, ReadYourself, Stopped };

    // The reader's side. False when stopped: the buffer may be in use.
    [[nodiscard]] bool waitReturned(int buffer);
    void lend(const Block& block);
    // No more blocks: waits until the borrower holds none of the buffers.
    void end();

    // The borrower's side: the lent block holding byte `at`, once lent;
    // ReadYourself once the reader has ended, or when `at` lies before the
    // first block lent. A block taken must be given back before the next
    // take().
    [[nodiscard]] Taken take(qint64 at, Block* block);
    void giveBack();

    // Both sides return at once, and from then on.
    void stop();

private:
    OvraMutex mutex_;
    OvraWaitCondition changed_;
    std::deque<Block> lent_ OVRA_GUARDED_BY(mutex_); // in the order read
    int held_ OVRA_GUARDED_BY(mutex_) = -1;         // the buffer the borrower reads now
    bool ended_ OVRA_GUARDED_BY(mutex_) = false;
    bool stopped_ OVRA_GUARDED_BY(mutex_) = false;
};

} // namespace ovrarepo
