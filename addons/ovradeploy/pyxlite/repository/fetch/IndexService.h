// The repository's current, trusted index: fetched, its signature and serial
// checked, and kept for indexMaxAge seconds; after that revalidated with
// If-None-Match. Callers asking while a fetch is under way share it.
//
// index.json and index.json.sig are asked together, each on a connection of
// its own, and the answer waits for both (no request of it outlives it). A
// new process starts from the index the last one checked (IndexCache, under
// the plug-in root): both files are asked with If-None-Match, and what comes
// back unchanged is taken from there, then checked like bytes from the
// network. An index this process checked is revalidated alone; only a
// changed one is followed by its signature. An ETag given within two
// seconds of its file's Last-Modified is not kept (time-and-size ETags name
// two versions of one second alike). Checks failing on kept bytes drop them and ask the place for
// the files whole. A link fault (refused, dropped, no answer, a stall) at a
// place known to be there (it answered this process) is asked again after
// a wait, with the archives' retry settings (transferRetries and its waits;
// MirrorWalk::retriesHere with mirrors); one that never answered fails at
// once, so that an installed copy is served without a wait.
//
// An index is refused when no line of index.json.sig verifies with one of
// the configured keys, when it breaks the format, when it is past its expiry
// time (a cached one too), or when its serial is lower than the newest this
// plug-in root accepted from any of the keys. With mirrors, a place whose
// index cannot be had or is refused is marked failed (MirrorSet) and the
// next is asked; the failure then names every place and why. Thread contract: application
// thread; callbacks come there, never inside get().
#pragma once

#include "RepositoryGlobal.h"
#include "MirrorSet.h"
#include "MirrorWalk.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"
#include "IndexCache.h"
#include "SerialStore.h"
#include "UrlFetch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace ovrarepo {


class IndexService : public QObject {
    Q_OBJECT
public:
    using IndexPtr = std::shared_ptr<const RepositoryIndex>;
    using DoneFn = std::function<void(const RepositoryResult&, const IndexPtr&)>;

    IndexService(QNetworkAccessManager* nam, const RepositorySettings& settings, const QString& root, QObject* parent = nullptr);
    ~IndexService() override;

    // Calls `done` once with the index, or with why there is none.
    void get(DoneFn done);
    // Where an archive named in the index is: in every place, in the order
    // to try them now.
    [[nodiscard]] QVector<QUrl> archiveUrls(const QString& file) const;
    [[nodiscard]] QUrl archiveUrl(const QString& file) const { return archiveUrls(file).value(0); }
    const MirrorSet& mirrors() const { return mirrors_; }

    // The checks every index gets, for index bytes from anywhere (an offline
    // bundle too): a line of index.json.sig by one of the settings' keys
    // (IndexSignature), the format, the expiry, and a serial not lower than
    // `newestSerial`.
    [[nodiscard]] static RepositoryResult checkSigned(const QByteArray& body, const QByteArray& signatureText,
                                                      const RepositorySettings& settings, quint64 newestSerial,
                                                      RepositoryIndex* out);
    // The serial records of a plug-in root, one per configured key, and the
    // newest serial any of them holds.
    [[nodiscard]] static QVector<SerialStore> serialStores(const QString& root, const RepositorySettings& settings);
    [[nodiscard]] static quint64 newestSerial(const QVector<SerialStore>& stores);

private:
    // One file of the place asked now: what came, and what it rests on.
    struct Part {
        UrlFetch* fetch = nullptr;
        bool done = false;
        RepositoryResult result = RepositoryResult::success();
        UrlFetch::Response response;
        QByteArray body;
        QByteArray held;     // the bytes kept (IndexCache or memory) for a 304
        QByteArray heldEtag; // sent as If-None-Match
    };
    void fetchPlace();
    void startPart(Part* part, const QString& name, qint64 maxBytes, const char* what);
    void startSignature();
    void partDone();
    void placeDone();
    void accept(const RepositoryResult& checked, const std::shared_ptr<RepositoryIndex>& index);
    void failOver(const RepositoryResult& why);
    void deliver(const RepositoryResult& given);
    [[nodiscard]] IndexCache diskCache() const;
    [[nodiscard]] bool diskCacheUsable() const;
    [[nodiscard]] static RepositoryResult expired(const RepositoryIndex& index);

    QNetworkAccessManager* nam_;
    RepositorySettings settings_;
    QString root_;
    MirrorSet mirrors_;
    MirrorWalk walk_;     // the places of the fetch under way
    QVector<SerialStore> serials_; // one per configured key
    bool busy_ = false;
    QVector<DoneFn> waiters_;
    Part index_;
    Part signature_;
    bool whole_ = false;  // kept bytes failed a check: this place is asked without them
    bool heldFromDisk_ = false;
    bool signatureAfterIndex_ = false; // revalidating what this process checked
    int attempts_ = 0;    // at the place asked now
    bool answered_ = false; // the place asked now answered a request of this fetch
    QElapsedTimer placeClock_;
    QTimer* retryTimer_ = nullptr;
    // The index accepted last, where it came from, and what revalidates it.
    IndexPtr cached_;
    QUrl cachedBase_;
    QByteArray cachedEtag_;
    QElapsedTimer cachedAge_;
};

} // namespace ovrarepo
