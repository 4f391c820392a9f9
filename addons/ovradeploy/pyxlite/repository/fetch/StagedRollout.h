// Which machines take a package's staged release: each plug-in root holds a
// random 128-bit machine value, made once and never sent anywhere; a
// machine's bucket for a release is the top 48 bits of SHA-256(value ‖ salt)
// as a fraction of 2^48, and it takes the release while the bucket is below
// the release's fraction. A growing fraction keeps every machine it had; the
// same salt gives the same answer on every run, a new salt reshuffles.
//
// The value lives in the plug-in root's bookkeeping folder
// (PackageStore::machineValuePath(): 32 hex digits, owner-only, read by the
// rule of secret files). Plain static functions; any thread.
#pragma once

#include "DirHandle.h"
#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class OVRAREPO_API StagedRollout {
public:
    static constexpr int kMachineValueBytes = 16;

    // The machine value of `root`, made (atomically, owner-only, durable)
    // when there is none yet.
    [[nodiscard]] static RepositoryResult machineValue(const QString& root, QByteArray* out);
    // Where it is kept.
    [[nodiscard]] static QString machineValuePath(const QString& root);

    // The bucket of `machineValue` for `salt`, in [0, 1).
    [[nodiscard]] static double bucket(const QByteArray& machineValue, const QString& salt);
    // Whether a machine on `channel` with `machineValue` (empty: unknown,
    // taken as outside every fraction) takes `release`. A fraction of 0
    // halts the release for every channel.
    [[nodiscard]] static bool takes(const StagedRelease& release, RolloutChannel channel, const QByteArray& machineValue);
    // The entry of `package` this machine installs: its staged release when
    // it takes it, else the main entry; null when the index does not list it.
    [[nodiscard]] static const IndexEntry* entryFor(const RepositoryIndex& index, const QString& package,
                                                    RolloutChannel channel, const QByteArray& machineValue);

private:
    // Writes `text` as a new owner-only file `name` in `folder` unless one
    // is there: true when it exists afterwards (ours or another process's).
    [[nodiscard]] static bool createOnce(const DirHandle& folder, const QByteArray& name, const QByteArray& text, QString* why);
};

} // namespace ovrarepo
