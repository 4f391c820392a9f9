// The deployment's catalogue key: the AES-256 key and IV with which the
// configuration package's config.json is encrypted.
//
// They live in a key file, never in code: the file named by the environment
// variable OVRA_CATALOG_KEY_FILE, else ovra/catalog.key in the XDG config
// locations (the user's first, then the system's, e.g. /etc/xdg). The key is
// read afresh for every decryption and never logged. Thread contract: any
// thread.
#pragma once

#include "CatalogGlobal.h"
#include "SecretBytes.h"

#include <QByteArray>
#include <QString>

namespace ovra {

class OVRA_CATALOG_API CatalogKeyFile {
public:
    // The file that would be read now; empty when none exists.
    static QString path();

    // Reads `file`. False, with `key` and `iv` empty, when the file is
    // missing or unreadable, or either value is absent or malformed.
    [[nodiscard]] static bool read(const QString& file, SecretBytes& key, SecretBytes& iv);

    // Writes `key` and `iv` to `file`, readable by its owner only. On
    // failure `error`, when given, receives the system's reason.
    [[nodiscard]] static bool write(const QString& file, const QByteArray& key, const QByteArray& iv,
                                    QString* error = nullptr);

    // read(path(), ...).
    [[nodiscard]] static bool load(SecretBytes& key, SecretBytes& iv);
};

} // namespace ovra

// Callers name these unqualified.
using ovra::CatalogKeyFile;
