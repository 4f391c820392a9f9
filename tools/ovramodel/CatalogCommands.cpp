/*
 * Converts a catalogue between its plain and its encrypted form, and makes the key files for that.
 * Encrypting and decrypting follow the same path: load the key, read the whole input into memory,
 * transform it, and write the result only after the transform succeeded. The helpers answer false
 * with a reason, which the handlers pass on through inv.fail. Key generation stands apart: it
 * checks the target, makes its folders, draws random bytes and writes them in the format that
 * loadKey expects.
 */
#include "CatalogCommands.h"

#include "Console.h"
#include "FolderMaker.h"
#include "Invocation.h"

#include "catalog/CatalogCipher.h"
#include "catalog/CatalogKeyFile.h"
#include "catalog/ConfigPackage.h"
#include "catalog/ResourceCatalog.h"
#include "host/ZOpensslAesEncrypt.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

#include <json/value.h>

#include <cstdio>

namespace {

// The limit holds for Base64 input as well, which is about a third longer than the ciphertext it
// carries.
constexpr qint64 kMaxInput = 64ll * 1024 * 1024; // far above any catalogue

// Names the variables for the help of encrypt and decrypt only; the lookup itself is done through
// loadKey. keygen lists none, since its target is an argument.
QStringList keyEnvironment() { return {QStringLiteral("OVRA_CATALOG_KEY_FILE"), QStringLiteral("XDG_CONFIG_HOME")}; }

} // namespace

// encrypt and keygen each declare force themselves because it means something different in each:
// skip the document check, or replace a file. The handlers index the positional arguments without
// a test of their own and rely on the counts given here, 2 and 2 or 1 and 1.
QVector<ToolCommands::Command> CatalogCommands::commands()
{
    // One row per command: its group, its handler and its description, whose
    // fields come in CommandDescription's order (name, summary, synopsis,
    // description, arguments, options, shared options, least and most
    // positional arguments, exit status, environment, examples).
    return {
        {QStringLiteral("publisher"), &CatalogCommands::encrypt,
         {QStringLiteral("catalog encrypt"),
          QStringLiteral("encrypt a catalogue document into config.json form"),
          QStringLiteral("IN OUT"),
          QStringLiteral(
              "Encrypts the catalogue document IN (JSON) with AES-256-CBC under the key and IV of the key file, and "
              "writes it to OUT as Base64 text, the form of config.json in the configuration package "
              "%1. The key and IV come from a key file only, never from the command line.\n\n"
              "IN must be a document the component can read (JSON, comments allowed, whose root is an object); "
              "--force encrypts it anyway. Use 'ovramodel catalog lint' to see what the component will make of it.")
                              .arg(QLatin1String(kConfigPackageName)),
          {{QStringLiteral("IN"), QStringLiteral("The catalogue document; - for standard input.")},
           {QStringLiteral("OUT"), QStringLiteral("Where config.json goes; - for standard output.")}},
          {QCommandLineOption(QStringLiteral("force"),
                              QStringLiteral("Encrypt IN even if it is not a catalogue document."))},
          CommandDescription::KeyFileOption,
          2,
          2,
          QStringList{QStringLiteral("0  OUT was written"),
                      QStringLiteral("1  no usable key file, IN unreadable or not a catalogue document, or OUT not "
                                     "writable")},
          keyEnvironment(),
          QStringList{QStringLiteral("ovramodel catalog encrypt catalog.json config.json --key-file catalog.key"),
                      QStringLiteral("ovramodel catalog encrypt --key-file k.key - - < catalog.json > config.json")}}},
        {QStringLiteral("publisher"), &CatalogCommands::decrypt,
         {QStringLiteral("catalog decrypt"),
          QStringLiteral("decrypt a config.json back into its catalogue document"),
          QStringLiteral("IN OUT"),
          QStringLiteral(
              "Decrypts IN, a config.json (Base64 text of AES-256-CBC ciphertext), with the key and IV of the key "
              "file, and writes the catalogue document to OUT. The key and IV come from a key file only."),
          {{QStringLiteral("IN"), QStringLiteral("The encrypted catalogue; - for standard input.")},
           {QStringLiteral("OUT"), QStringLiteral("Where the document goes; - for standard output.")}},
          {},
          CommandDescription::KeyFileOption,
          2,
          2,
          QStringList{QStringLiteral("0  OUT was written"),
                      QStringLiteral("1  no usable key file, IN unreadable or not decryptable with the key, or OUT "
                                     "not writable")},
          keyEnvironment(),
          QStringList{QStringLiteral("ovramodel catalog decrypt config.json - --key-file catalog.key"),
                      QStringLiteral("ovramodel catalog decrypt --key-file k.key config.json catalog.json")}}},
        {QStringLiteral("publisher"), &CatalogCommands::keygen,
         {QStringLiteral("catalog keygen"),
          QStringLiteral("write a new random catalogue key file"),
          QStringLiteral("FILE"),
          QStringLiteral(
              "Writes a new random AES-256 key and IV to FILE in the key file format:\n\n"
              "  [catalog]\n"
              "  key=<64 hex digits>\n"
              "  iv=<32 hex digits>\n\n"
              "The file is readable by its owner only (mode 0600); folders of its path that do not exist yet are made "
              "accessible to their owner only (mode 0700). An existing FILE is left alone unless --force is given. The "
              "key is never printed."),
          {{QStringLiteral("FILE"), QStringLiteral("The key file to write.")}},
          {QCommandLineOption(QStringLiteral("force"), QStringLiteral("Replace an existing FILE."))},
          CommandDescription::JsonOption,
          1,
          1,
          QStringList{QStringLiteral("0  FILE was written"),
                      QStringLiteral("1  FILE exists (and no --force), or cannot be written")},
          {},
          QStringList{QStringLiteral("ovramodel catalog keygen ~/.config/ovra/catalog.key"),
                      QStringLiteral("ovramodel catalog keygen --force deploy/catalog.key")}}},
    };
}

// Empty input is a success with empty data. After a failure data may still hold bytes, as when the
// input is too large, so callers have to go by the return value.
bool CatalogCommands::readInput(const QString& path, QByteArray* data, QString* error)
{
    // Only the bare dash means standard input; a file of that name can still be given as ./-.
    const bool standardInput = path == QLatin1String("-");
    if (!standardInput && QFileInfo(path).isDir()) {
        *error = QStringLiteral("%1 is a folder, not a file").arg(path);
        return false;
    }
    QFile f;
    // The comma operator sets the file name before the open that needs it. A QFile opened on stdin
    // does not close that stream when it goes out of scope.
    const bool opened = standardInput ? f.open(stdin, QIODevice::ReadOnly)
                                      : (f.setFileName(path), f.open(QIODevice::ReadOnly));
    if (!opened) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    *data = f.read(kMaxInput + 1);
    // The read asks for one byte more than the limit, which tells a full-size input from a larger
    // one: 67,108,864 bytes pass, and 67,108,865 are refused without reading any further.
    if (data->size() > kMaxInput) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxInput);
        return false;
    }
    return true;
}

bool CatalogCommands::writeOutput(const QString& path, const QByteArray& data, QString* error)
{
    if (path == QLatin1String("-")) {
        // fwrite may do no more than fill the stream's buffer, so a full disk or a closed pipe can
        // first show in fflush. Without the flush such a failure would be reported as success.
        const bool ok = std::fwrite(data.constData(), 1, static_cast<size_t>(data.size()), stdout) ==
                            static_cast<size_t>(data.size()) &&
                        std::fflush(stdout) == 0;
        if (!ok)
            *error = QStringLiteral("cannot write to standard output");
        return ok;
    }
    QSaveFile f(path);
    // QSaveFile writes to a temporary file and puts it in place at commit(). The conditions run in
    // order, so a failed or short write never reaches commit() and an existing file keeps its
    // content. As the input was read completely before, IN and OUT may be the same file.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

// keyPath is set before the checks, so that a caller can name the key file in its own messages, as
// decrypt does.
bool CatalogCommands::loadKey(SecretBytes* key, SecretBytes* iv, QString* keyPath, QString* error)
{
    *keyPath = CatalogKeyFile::path();
    if (keyPath->isEmpty()) {
        *error = QStringLiteral("no catalogue key file: give --key-file FILE (or set OVRA_CATALOG_KEY_FILE)");
        return false;
    }
    // Checked apart from read(), whose plain yes or no would give a missing file the message about
    // a wrong format.
    if (!QFileInfo::exists(*keyPath)) {
        *error = QStringLiteral("the key file %1 does not exist").arg(*keyPath);
        return false;
    }
    if (!CatalogKeyFile::read(*keyPath, *key, *iv)) {
        *error = QStringLiteral("%1 is unreadable or not a catalogue key file ([catalog] key=<64 hex digits>, "
                                "iv=<32 hex digits>)")
                     .arg(*keyPath);
        return false;
    }
    return true;
}

ExitCode CatalogCommands::encrypt(const Invocation& inv)
{
    const QString in = inv.positional().at(0);
    const QString out = inv.positional().at(1);
    SecretBytes key;
    SecretBytes iv;
    QString keyPath;
    QString error;
    QByteArray plain;
    // The key comes first: without a usable key file the command ends before it waits for a
    // document on standard input.
    if (!loadKey(&key, &iv, &keyPath, &error) || !readInput(in, &plain, &error))
        return inv.fail(error);
    if (!inv.isSet(QStringLiteral("force"))) {
        // root serves this check alone. What gets encrypted is the text as read, so comments and
        // layout of the document survive a round trip.
        Json::Value root;
        std::string why;
        if (ResourceCatalog::ReadDocument(plain.toStdString(), root, &why) != CatalogResult::Ok)
            return inv.fail(QStringLiteral("%1 is not a catalogue document (%2); --force encrypts it anyway")
                                .arg(in, QString::fromStdString(why)));
    }
    QByteArray cipher;
    const bool encrypted = ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, plain, cipher);
    if (!encrypted)
        return inv.fail(QStringLiteral("encryption failed"));
    // cipher goes out as it is, with no encoding step here, so aesOplEncryptCBCMode has to deliver
    // the Base64 text itself.
    if (!writeOutput(out, cipher, &error))
        return inv.fail(error);
    // No success message here or in decrypt: OUT can be standard output, where such a line would
    // mix with the document.
    return ExitCode::Done;
}

ExitCode CatalogCommands::decrypt(const Invocation& inv)
{
    const QString in = inv.positional().at(0);
    const QString out = inv.positional().at(1);
    SecretBytes key;
    SecretBytes iv;
    QString keyPath;
    QString error;
    QByteArray cipher;
    if (!loadKey(&key, &iv, &keyPath, &error) || !readInput(in, &cipher, &error))
        return inv.fail(error);
    QByteArray plain;
    // A failure returns before writeOutput, so an OUT from an earlier run is left as it was.
    if (!decryptWithKey(key, iv, cipher, &plain))
        return inv.fail(QStringLiteral("%1 does not decrypt with the key in %2 (another key, or not an encrypted "
                                       "catalogue)")
                            .arg(in, keyPath));
    if (!writeOutput(out, plain, &error))
        return inv.fail(error);
    return ExitCode::Done;
}

// Folds the outcomes of CatalogCipher into yes or no, with Text as the only yes. CatalogInspector
// decrypts through this method too, so the decrypt command and the inspector agree on which key
// fits.
bool CatalogCommands::decryptWithKey(const SecretBytes& key, const SecretBytes& iv, const QByteArray& cipher,
                                     QByteArray* plain)
{
    return CatalogCipher::decrypt(key, iv, cipher, plain) == CatalogCipher::Outcome::Text;
}

ExitCode CatalogCommands::keygen(const Invocation& inv)
{
    // Made absolute first, so that a bare file name also has a full folder path for
    // makePrivatePath and the messages show where the file goes.
    const QString file = QFileInfo(inv.positional().at(0)).absoluteFilePath();
    const QFileInfo existing(file);
    // exists() follows links and is false for one whose target is gone, so isSymLink() is asked as
    // well; otherwise such a link would count as a free name.
    if ((existing.exists() || existing.isSymLink()) && !inv.isSet(QStringLiteral("force")))
        return inv.fail(QStringLiteral("%1 exists; --force replaces it").arg(file));
    // With --force the test above lets a folder through, and a folder cannot be replaced by a key
    // file.
    if (existing.isDir())
        return inv.fail(QStringLiteral("%1 is a folder").arg(file));
    QString error;
    // Comes after the checks, so a refused target leaves no new folders behind.
    if (!FolderMaker::makePrivatePath(QFileInfo(file).path(), &error))
        return inv.fail(error);
    // 32 bytes are the 256 bits of the key and appear as 64 hex digits in the file; the IV is one
    // AES block of 16 bytes, or 32 digits.
    SecretBytes key(32);
    SecretBytes iv(16);
    // fillRange counts in 32-bit words, here 32 / 4 = 8 for the key and 16 / 4 = 4 for the IV. The
    // sizes have to stay multiples of 4, or the last bytes would not be filled. system() draws
    // from the operating system's random source.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), key.size() / 4);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(iv.data()), iv.size() / 4);
    const bool written = CatalogKeyFile::write(file, key, iv, &error);
    if (!written)
        return inv.fail(QStringLiteral("cannot write %1: %2").arg(file, error));
    // Both forms of output name the path only, as the help promises that the key is never printed.
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("keyFile"), file);
        Console::json(doc);
    } else {
        Console::out(QStringLiteral("wrote a new catalogue key to %1 (readable by its owner only)\n").arg(file));
    }
    return ExitCode::Done;
}
