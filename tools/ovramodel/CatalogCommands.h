// The publisher-side catalogue commands: "catalog encrypt" and "catalog
// decrypt" (config.json's AES-256-CBC Base64 form, key and IV from a key file
// only) and "catalog keygen" (a new key file, mode 0600). "catalog lint" is
// LintCommand.
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"
#include "catalog/SecretBytes.h"

#include <QByteArray>
#include <QString>

class Invocation;

class CatalogCommands {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode encrypt(const Invocation& invocation);
    static ExitCode decrypt(const Invocation& invocation);
    static ExitCode keygen(const Invocation& invocation);

    // Reads a file, or standard input for "-"; false with the reason.
    [[nodiscard]] static bool readInput(const QString& path, QByteArray* data, QString* error);
    // Writes a file in one step, or standard output for "-".
    [[nodiscard]] static bool writeOutput(const QString& path, const QByteArray& data, QString* error);
    // The key and IV of the key file in effect (--key-file, else the
    // environment and XDG locations); false with the reason.
    [[nodiscard]] static bool loadKey(SecretBytes* key, SecretBytes* iv, QString* keyPath, QString* error);
    // Decrypts an encrypted catalogue. False when the key does not fit: its
    // padding is refused, or (about one wrong key in 256 passes the padding)
    // the result is neither text nor a JSON document.
    [[nodiscard]] static bool decryptWithKey(const SecretBytes& key, const SecretBytes& iv, const QByteArray& cipher,
                                             QByteArray* plain);
};
