/*
 * Steps through an order of places fixed at construction and gathers a reason for each one that
 * fails. fail() has to come before advance(), because the reason names the place at_ points to.
 */
#include "MirrorWalk.h"

namespace ovrarepo {
namespace {

// Attempts after a broken transfer at a place before the next place is asked.
constexpr int kRetriesBeforeFailOver = 2;

} // namespace

MirrorWalk::MirrorWalk(const MirrorSet& places) : places_(places), order_(places.ordered()) {}

QString MirrorWalk::reason(const RepositoryResult& why) const
{
    return QStringLiteral("%1: %2").arg(places_.describe(base()), why.message);
}

void MirrorWalk::fail(const RepositoryResult& why)
{
    if (single())
        return;
    MirrorSet::markFailed(base());
    failures_.append(reason(why));
    currentFailed_ = true;
}

bool MirrorWalk::advance()
{
    if (!hasNext())
        return false;
    ++at_;
    currentFailed_ = false;
    return true;
}

// With 5 configured, each place but the last gets 2 retries and the last gets all 5.
int MirrorWalk::retriesHere(int configured) const { return hasNext() ? qMin(configured, kRetriesBeforeFailOver) : configured; }

void MirrorWalk::succeeded() const { MirrorSet::markGood(base()); }

RepositoryResult MirrorWalk::outcome(const RepositoryResult& last) const
{
    if (single())
        return last;
    QStringList all = failures_;
    // After fail() the current reason is already in the list and would appear twice.
    if (!currentFailed_)
        all.append(reason(last));
    RepositoryResult named = last; // its detail and code stay
    named.message = all.join(QLatin1Char(' '));
    return named;
}

} // namespace ovrarepo
