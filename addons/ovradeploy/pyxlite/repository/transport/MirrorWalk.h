// One walk over a repository's places for one file (the index, an archive):
// which place to ask now, which next when it fails, and what to say when
// every place failed. The index, the archives and the tool's downloads all
// walk with it, so that they order, remember and report failures alike.
//
// The order is the MirrorSet's at the start of the walk (a place that failed
// recently goes last). A failure is remembered by the process (MirrorSet)
// when the repository has more than one place, and its reason is kept,
// naming the place: the final message lists every place's reason in turn.
// Plain value; one walk per thread.
#pragma once

#include "MirrorSet.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QStringList>
#include <QUrl>
#include <QVector>

namespace ovrarepo {

class MirrorWalk {
public:
    // No place yet: single(), and outcome() tells its argument as it is.
    MirrorWalk() : places_(QVector<QUrl>{}) {}
    explicit MirrorWalk(const MirrorSet& places);

    // The base URL of the place to ask now (with its trailing '/'), and the
    // file `name` there.
    [[nodiscard]] QUrl base() const { return order_.value(at_); }
    [[nodiscard]] QUrl file(const QString& name) const { return base().resolved(QUrl(name)); }
    [[nodiscard]] bool hasNext() const { return at_ + 1 < order_.size(); }
    [[nodiscard]] bool single() const { return order_.size() <= 1; }

    // The place asked now failed for `why`: remembered and kept.
    void fail(const RepositoryResult& why);
    // On to the next place; false when there is none.
    bool advance();
    // The place asked now served the file: the process forgets its failures.
    void succeeded() const;

    // `last`, the failure of the place asked now (unless fail() kept it
    // already), told after those of the places before it; `last` as it is
    // when there is only one place.
    [[nodiscard]] RepositoryResult outcome(const RepositoryResult& last) const;
    // The failures kept, each naming its place, in the order they came.
    [[nodiscard]] QString failures() const { return failures_.join(QLatin1Char(' ')); }

private:
    [[nodiscard]] QString reason(const RepositoryResult& why) const;

    MirrorSet places_;
    QVector<QUrl> order_;
    int at_ = 0;
    bool currentFailed_ = false; // fail() came for the place asked now
    QStringList failures_;
};

} // namespace ovrarepo
