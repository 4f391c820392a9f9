// The repository's current, trusted index: fetched, its signature and serial
// checked, and kept for indexMaxAge seconds; after that revalidated with
// If-None-Match. Callers asking while a fetch is under way share it.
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
#include "SerialStore.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace ovrarepo {

class UrlFetch;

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
    void fetchIndex();
    void fetchSignature();
    void accept();
    void failOver(const RepositoryResult& why);
    void deliver(const RepositoryResult& given);
    [[nodiscard]] static RepositoryResult expired(const RepositoryIndex& index);

    QNetworkAccessManager* nam_;
    RepositorySettings settings_;
    MirrorSet mirrors_;
    MirrorWalk walk_;     // the places of the fetch under way
    QUrl cachedBase_;     // where the cached index (and its ETag) came from
    QVector<SerialStore> serials_; // one per configured key
    UrlFetch* fetch_ = nullptr;
    QVector<DoneFn> waiters_;
    IndexPtr cached_;
    QByteArray cachedEtag_;
    QElapsedTimer cachedAge_;
    QByteArray body_;
    QByteArray etag_;
    QByteArray signature_;
};

} // namespace ovrarepo
