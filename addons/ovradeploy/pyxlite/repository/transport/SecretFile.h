// Secrets the repository client reads from files (the bearer token of a
// private repository, proxy credentials): the rule for such a file and an
// owning holder that wipes the bytes when it goes.
//
// A secret file must be a regular file of the user running the process, not
// readable or writable by group or others (a token others can read is no
// longer a secret), at most kMaxBytes long. Its text is one line; white
// space around it is dropped. Messages name the file, never its content.
// Plain static functions and a move-only value; any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class Secret {
public:
    Secret() = default;
    explicit Secret(QByteArray bytes) : bytes_(std::move(bytes)) {}
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    Secret& operator=(Secret&& other) noexcept;

    const QByteArray& bytes() const { return bytes_; }
    bool isEmpty() const { return bytes_.isEmpty(); }

private:
    void wipe();
    QByteArray bytes_;
};

class SecretFile {
public:
    static constexpr qint64 kMaxBytes = 4096;

    // Reads the secret of `path` by the rule above; `what` names it in
    // messages ("token file"). An empty secret is refused too.
    [[nodiscard]] static RepositoryResult read(const QString& path, const char* what, Secret* out);
    // The same for the file the caller opened (read only, the link not
    // followed) as `fd`, which this closes; `path` names it.
    [[nodiscard]] static RepositoryResult readOpened(int fd, const QString& path, const char* what, Secret* out);
};

} // namespace ovrarepo
