/*
 * Implements the three publisher commands: making a key pair, packing a folder into a signed
 * repository, and checking such a repository. The command table ties each name to a handler, which
 * turns the options into a call of RepositoryPublisher and its result into text or JSON and an
 * exit code. Packing and signing are the publisher's work; the handlers check input, choose
 * defaults and report. pack and verify read index.json again after the publisher has finished,
 * only to list its packages, so a failed read shortens the report without changing the exit code.
 */
#include "RepoCommands.h"

#include "Console.h"
#include "FolderMaker.h"
#include "Invocation.h"
#include "StagedText.h"

#include "HostRepositorySource.h"
#include "host/zpluginconfig.h"
#include "publisher/RepositoryPublisher.h"
#include "repository/core/Outcome.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/transport/RepositorySettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace {

// `thisMachine`: whether each staged release says if this machine takes it
// (verify does; pack, run where packages are published, leaves the plug-in
// root of that machine alone).
QJsonArray packagesJson(const ovrarepo::RepositoryIndex& index, bool thisMachine)
{
    QJsonArray array;
    for (auto it = index.packages().constBegin(); it != index.packages().constEnd(); ++it) {
        QJsonObject o;
        o.insert(QStringLiteral("package"), it.key());
        o.insert(QStringLiteral("version"), it->version);
        o.insert(QStringLiteral("file"), it->file);
        // Passed as a double, which is exact for whole numbers up to 2^53.
        o.insert(QStringLiteral("size"), static_cast<double>(it->size));
        o.insert(QStringLiteral("sha256"), it->sha256);
        // Staged releases are looked up apart from the main entries, so the "staged" field appears
        // only for packages that have one.
        const ovrarepo::StagedRelease* staged = index.findStaged(it.key());
        if (staged != nullptr)
            o.insert(QStringLiteral("staged"), StagedText::json(*staged, thisMachine));
        array.append(o);
    }
    return array;
}

// Reads at most 16 MiB and returns false both when the file cannot be opened and when it does not
// parse. No signature is checked here, so callers use it only after the publisher has reported
// success.
bool readIndex(const QString& repo, ovrarepo::RepositoryIndex* index)
{
    QFile f(repo + QStringLiteral("/index.json"));
    return f.open(QIODevice::ReadOnly) && ovrarepo::RepositoryIndex::parse(f.read(16 << 20), &zpluginconfig::isValidPackageName, index).ok();
}

// A folder given as a path or a file:// url.
bool localFolder(const QString& text, QString* folder)
{
    // Goes through QUrl so that percent escapes are decoded: a file url ending in my%20repo names
    // the folder "my repo". Text with any other scheme is refused below, and everything else is
    // taken as a path, whether or not it exists.
    if (text.startsWith(QLatin1String("file:"))) {
        *folder = QUrl(text).toLocalFile();
        // A file url without a path would otherwise pass as an empty folder name.
        return !folder->isEmpty();
    }
    if (text.contains(QLatin1String("://")))
        return false;
    *folder = text;
    return true;
}

// A variable that is set but empty counts as not set. The path is only composed here; pack()
// checks that the file exists.
QString defaultSigningKey()
{
    const QString fromEnv = qEnvironmentVariable("OVRA_REPOSITORY_KEY");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/ovra/") +
           RepoCommands::privateKeyName();
}

} // namespace

// The option names are the strings the handlers look up through the Invocation, so a renamed
// option must change in both places. pack() parses format, expires-in and align-from without
// asking whether they were given and relies on the defaults in this table, which must therefore
// pass its own checks. --out has no default, so the handlers test for it themselves.
QVector<ToolCommands::Command> RepoCommands::commands()
{
    // One row per command: its group, its handler and its description, whose
    // fields come in CommandDescription's order (name, summary, synopsis,
    // description, arguments, options, shared options, least and most
    // positional arguments, exit status, environment, examples).
    return {
        {QStringLiteral("publisher"), &RepoCommands::keygen,
         {QStringLiteral("repo keygen"),
          QStringLiteral("make a new repository signing key pair"),
          {},
          QStringLiteral(
              "Makes a new Ed25519 key pair for signing a repository's index. The private key goes to "
              "DIR/repository.pem (PKCS#8 PEM, mode 0600; an existing one is never replaced) and is never printed; "
              "the public key, Base64 of its 32 bytes, goes to DIR/repository.pub and is printed, ready for the host "
              "settings ([repository] publicKey=). Keep the private key off the server."),
          {},
          {QCommandLineOption(QStringLiteral("out"), QStringLiteral("The folder for the two key files (made if "
                                                                    "missing)."),
                              QStringLiteral("DIR"))},
          CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  the key pair was written"),
                      QStringLiteral("1  DIR/repository.pem exists already, or the files cannot be written")},
          {},
          QStringList{QStringLiteral("ovramodel repo keygen --out ~/.config/ovra"),
                      QStringLiteral("ovramodel repo keygen --out keys --json")}}},
        {QStringLiteral("publisher"), &RepoCommands::pack,
         {QStringLiteral("repo pack"),
          QStringLiteral("publish a folder of packages as a signed repository"),
          QStringLiteral("DIR"),
          QStringLiteral(
              "Packs every subfolder of DIR as a package archive into the repository folder REPO and writes a signed "
              "index.json there with the serial of the index already in REPO plus one. Versions come from "
              "DIR/manifest.json ({\"versions\": {\"<package>\": \"<version>\"}}) where it names the package, else "
              "from a hash of the content. Archives are reproducible: unchanged content keeps its bytes, and clients "
              "that have it download nothing. Archives of earlier publications stay in REPO. The index is signed with "
              "every --key given (to move to a new key, sign with both until every client trusts the new one) and "
              "expires after --expires-in days: clients refuse it after that, so publish again before then."),
          {{QStringLiteral("DIR"), QStringLiteral("A folder whose subfolders are the packages.")}},
          {QCommandLineOption(QStringLiteral("out"), QStringLiteral("The repository folder to write (made if "
                                                                    "missing)."),
                              QStringLiteral("REPO")),
           QCommandLineOption(QStringLiteral("key"),
                              QStringLiteral("A private signing key; give it several times to sign with several "
                                             "keys (default: $OVRA_REPOSITORY_KEY, else "
                                             "$XDG_CONFIG_HOME/ovra/repository.pem)."),
                              QStringLiteral("FILE")),
           QCommandLineOption(QStringLiteral("expires-in"),
                              QStringLiteral("Days until clients refuse the index, 1 to %1 (default 30).")
                                  .arg(ovrarepo::RepositoryPublisher::kMaxExpiresInDays),
                              QStringLiteral("DAYS"), QStringLiteral("30")),
           QCommandLineOption(QStringLiteral("format"),
                              QStringLiteral("Archive format: tar.gz (default), tar.zst or zip."),
                              QStringLiteral("FORMAT"), QStringLiteral("tar.gz")),
           QCommandLineOption(QStringLiteral("align-from"),
                              QStringLiteral("In a tar.zst, files of at least this many bytes get chunks of their own, "
                                             "so that an update that leaves them unchanged does not fetch them again "
                                             "(default 8388608; 0: none)."),
                              QStringLiteral("BYTES"), QString::number(ovrarepo::ArchiveWriter::kDefaultAlignFrom)),
           QCommandLineOption(QStringLiteral("stage"),
                              QStringLiteral("Publish PACKAGE's new version as a staged release offered to FRACTION "
                                             "(0 to 1) of the machines, keeping the version REPO's index lists as the "
                                             "main one. Raise FRACTION by packing again with the same salt (the "
                                             "default, PACKAGE-VERSION, is kept); 0 halts the release; packing "
                                             "without --stage makes the new version the main one. May be given for "
                                             "several packages."),
                              QStringLiteral("PACKAGE=FRACTION[,salt=SALT]"))},
          CommandDescription::JsonOption,
          1,
          1,
          QStringList{QStringLiteral("0  the repository was written"),
                      QStringLiteral("1  DIR, the key or REPO's existing index cannot be used, or writing failed")},
          QStringList{QStringLiteral("OVRA_REPOSITORY_KEY"), QStringLiteral("XDG_CONFIG_HOME")},
          QStringList{QStringLiteral("ovramodel repo pack packages --out /srv/www/ovra --key keys/repository.pem"),
                      QStringLiteral("ovramodel repo pack packages --out repo --format tar.zst --json"),
                      QStringLiteral("ovramodel repo pack packages --out repo --stage ovra-asr-small=0.05")}}},
        {QStringLiteral("publisher"), &RepoCommands::verify,
         {QStringLiteral("repo verify"),
          QStringLiteral("check a repository's signature, index and archives"),
          QStringLiteral("[REPO]"),
          QStringLiteral(
              "Checks the repository folder REPO as a client would: index.json.sig against the public keys (sound "
              "when one of them signed; the output says which did), the index format and expiry, and every "
              "archive's presence, size and SHA-256. Without REPO, the host settings' [repository] url is checked "
              "when it is a file:// url."),
          {{QStringLiteral("REPO"), QStringLiteral("A repository folder or file:// url.")}},
          {QCommandLineOption(QStringLiteral("public-key"),
                              QStringLiteral("The public keys: Base64 text (several separated by commas or "
                                             "spaces), or a file holding them (default: the host settings' "
                                             "[repository] publicKey)."),
                              QStringLiteral("KEY"))},
          CommandDescription::SettingsOption | CommandDescription::JsonOption,
          0,
          1,
          QStringList{QStringLiteral("0  the repository is sound"),
                      QStringLiteral("1  a signature, index or archive problem was found, or no repository or key "
                                     "is known")},
          QStringList{QStringLiteral("OVRA_SETTINGS")},
          QStringList{QStringLiteral("ovramodel repo verify ./repo --public-key keys/repository.pub"),
                      QStringLiteral("ovramodel repo verify --settings ./plugins.ini --json")}}},
    };
}

// The publisher writes the private key itself and hands back only the public one, so the secret
// never passes through this method and only its path is printed. The public key file is written
// here afterwards.
ExitCode RepoCommands::keygen(const Invocation& inv)
{
    if (!inv.isSet(QStringLiteral("out")))
        return inv.usageError(QStringLiteral("--out DIR is required"));
    // Made absolute so that the paths in the output hold from any working directory.
    const QString dir = QFileInfo(inv.value(QStringLiteral("out"))).absoluteFilePath();
    QString error;
    // The folder has to exist before the publisher can put the private key in it.
    if (!FolderMaker::makePrivatePath(dir, &error))
        return inv.fail(error);
    const QString privatePath = dir + QLatin1Char('/') + privateKeyName();
    const QString publicPath = dir + QLatin1Char('/') + publicKeyName();
    QString publicKey;
    const ovrarepo::RepositoryResult r = ovrarepo::RepositoryPublisher::keygen(privatePath, &publicKey);
    if (!r.ok())
        return inv.fail(r.message);
    // QSaveFile writes to a temporary file and puts it in place on commit(), so an existing public
    // key file stays whole if writing fails.
    QSaveFile pub(publicPath);
    const QByteArray line = publicKey.toLatin1() + '\n';
    // The three steps run in order and stop at the first failure; the byte count also catches a
    // short write.
    if (!pub.open(QIODevice::WriteOnly) || pub.write(line) != line.size() || !pub.commit())
        return inv.fail(QStringLiteral("cannot write %1: %2").arg(publicPath, pub.errorString()));
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("privateKeyFile"), privatePath);
        doc.insert(QStringLiteral("publicKeyFile"), publicPath);
        doc.insert(QStringLiteral("publicKey"), publicKey);
        Console::json(doc);
    } else {
        Console::out(QStringLiteral("private key: %1 (keep it secret)\npublic key:  %2\n\nFor the host settings:\n"
                                    "[repository]\npublicKey=%3\n")
                         .arg(privatePath, publicPath, publicKey));
    }
    return ExitCode::Done;
}

// Checks the option values first, then the key files, and calls the publisher last, so a mistyped
// option or a missing key ends the command before anything is published. Wrong option values are
// usage errors; a missing key or a failure in the publisher is an ordinary failure.
ExitCode RepoCommands::pack(const Invocation& inv)
{
    if (!inv.isSet(QStringLiteral("out")))
        return inv.usageError(QStringLiteral("--out REPO is required"));
    const QString formatName = inv.value(QStringLiteral("format"));
    ovrarepo::ArchiveFormat format = ovrarepo::ArchiveFormat::TarGz;
    // The comparison is exact, so "TAR.GZ" is refused. The accepted text is used again as the
    // "format" field of the JSON report.
    if (formatName == QLatin1String("tar.gz"))
        format = ovrarepo::ArchiveFormat::TarGz;
    else if (formatName == QLatin1String("tar.zst"))
        format = ovrarepo::ArchiveFormat::TarZst;
    else if (formatName == QLatin1String("zip"))
        format = ovrarepo::ArchiveFormat::Zip;
    else
        return inv.usageError(QStringLiteral("--format must be tar.gz, tar.zst or zip, not '%1'").arg(formatName));
    // Absolute paths: the publisher names archive entries relative to them.
    const QString dir = QFileInfo(inv.positional().at(0)).absoluteFilePath();
    // The folder need not exist yet, as making the path absolute does not touch the disk.
    const QString repo = QFileInfo(inv.value(QStringLiteral("out"))).absoluteFilePath();
    bool daysOk = false;
    // toInt() clears daysOk for text that is no whole number, such as "3.5" or "30d", and for
    // numbers too large for an int. The range is a separate test: 0 parses well and is still
    // refused.
    const int days = inv.value(QStringLiteral("expires-in")).toInt(&daysOk);
    if (!daysOk || days < 1 || days > ovrarepo::RepositoryPublisher::kMaxExpiresInDays)
        return inv.usageError(QStringLiteral("--expires-in must be a number of days from 1 to %1")
                                  .arg(ovrarepo::RepositoryPublisher::kMaxExpiresInDays));
    bool alignOk = false;
    // 0 is accepted and turns the alignment off. A unit suffix such as "8M" does not parse and is
    // refused.
    const qint64 alignFrom = inv.value(QStringLiteral("align-from")).toLongLong(&alignOk);
    if (!alignOk || alignFrom < 0)
        return inv.usageError(QStringLiteral("--align-from must be a number of bytes, 0 or more"));
    ovrarepo::RepositoryPublisher::PackOptions options;
    options.format = format;
    options.expiresInDays = days;
    options.alignFrom = alignFrom;
    // Each value has the form of ovra-asr-small=0.05, optionally followed by a salt. The first one
    // that does not parse ends the command with the reason parseStage() gave.
    for (const QString& text : inv.values(QStringLiteral("stage"))) {
        QString package, why;
        ovrarepo::RepositoryPublisher::Stage stage;
        if (!ovrarepo::RepositoryPublisher::parseStage(text, &package, &stage, &why))
            return inv.usageError(why);
        options.stages.insert(package, stage);
    }
    // Any --key replaces the default key instead of adding to it. To sign with the default key and
    // a new one, both must be given.
    const QStringList keys = inv.isSet(QStringLiteral("key")) ? inv.values(QStringLiteral("key")) : QStringList{defaultSigningKey()};
    for (const QString& given : keys) {
        const QString key = QFileInfo(given).absoluteFilePath();
        // Every key is looked for before the publisher runs, so a missing second key cannot lead
        // to an index signed with the first alone.
        if (!QFileInfo::exists(key))
            return inv.fail(QStringLiteral("the signing key %1 does not exist (give --key FILE, or make one with "
                                           "'ovramodel repo keygen')")
                                .arg(key));
        options.privateKeyPaths.append(key);
    }
    const ovrarepo::RepositoryPublisher::PackResult r = ovrarepo::RepositoryPublisher::pack(dir, repo, options);
    if (!r.result.ok())
        return inv.fail(r.result.message);
    ovrarepo::RepositoryIndex index;
    // The versions, files, sizes and expiry in the report come from the index on disk. By now the
    // repository has been published, so a failed read does not fail the command: the expiry
    // becomes null or "?" and the package details are left out.
    const bool readBack = readIndex(repo, &index);
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("repository"), repo);
        doc.insert(QStringLiteral("serial"), static_cast<double>(r.serial));
        doc.insert(QStringLiteral("format"), formatName);
        // The field is kept with a null value when the index could not be read, so readers of the
        // JSON find the same keys in both cases.
        doc.insert(QStringLiteral("expires"), readBack ? QJsonValue(ovrarepo::RepositoryIndex::timeText(index.expires())) : QJsonValue());
        // Counts the key files handed to the publisher; the signature file is not read for it.
        doc.insert(QStringLiteral("signatures"), options.privateKeyPaths.size());
        doc.insert(QStringLiteral("packages"), readBack ? packagesJson(index, false) : QJsonArray());
        Console::json(doc);
    } else {
        QString out = QStringLiteral("published %1 package(s) to %2, serial %3, expires %4, signed with %5 key(s)\n")
                          .arg(r.packages.size())
                          .arg(repo)
                          .arg(r.serial)
                          .arg(readBack ? ovrarepo::RepositoryIndex::timeText(index.expires()) : QStringLiteral("?"))
                          .arg(options.privateKeyPaths.size());
        for (const QString& p : r.packages) {
            const ovrarepo::IndexEntry* e = readBack ? index.find(p) : nullptr;
            // The first arg() call fills %1 to %3 together, and the size then takes the one place
            // left, %4. Without an entry only the name is printed.
            out += e ? QStringLiteral("  %1 %2 (%3, %4 bytes)\n").arg(p, e->version, e->file).arg(e->size)
                     : QStringLiteral("  %1\n").arg(p);
            // A staged release is printed below the main version of its package, since both are on
            // offer at the same time.
            const ovrarepo::StagedRelease* staged = readBack ? index.findStaged(p) : nullptr;
            if (staged != nullptr)
                out += QStringLiteral("    staged %1 (%2, %3 bytes) for %4 of the machines, salt %5\n")
                           .arg(staged->entry.version, staged->entry.file)
                           .arg(staged->entry.size)
                           .arg(StagedText::fraction(staged->fraction), staged->salt);
        }
        Console::out(out);
    }
    return ExitCode::Done;
}

// Settles which folder and which public keys to use, lets the publisher check the one against the
// other, and reports every problem it found. Folder and keys are chosen independently: either may
// come from the command line while the other comes from the host settings.
ExitCode RepoCommands::verify(const Invocation& inv)
{
    QString repo;
    if (!inv.positional().isEmpty()) {
        if (!localFolder(inv.positional().at(0), &repo))
            return inv.usageError(QStringLiteral("REPO must be a folder or a file:// url"));
    } else {
        const ovrarepo::RepositorySettings settings = ovrarepo::hostRepositorySettings();
        // Any problem in the settings ends the command here, because the folder itself is to be
        // taken from them.
        if (!settings.problem.isEmpty())
            return inv.fail(settings.problem);
        // This also covers settings with no url at all, as an empty url is not a local file.
        if (!settings.url.isLocalFile())
            return inv.fail(QStringLiteral("no REPO given, and the host settings name no file:// repository"));
        repo = settings.url.toLocalFile();
    }
    QString publicKey;
    if (inv.isSet(QStringLiteral("public-key"))) {
        publicKey = inv.value(QStringLiteral("public-key"));
        // The value is taken as a file if one of that name exists, and as the key text itself
        // otherwise.
        if (QFileInfo(publicKey).isFile()) {
            QFile f(publicKey);
            if (!f.open(QIODevice::ReadOnly))
                return inv.fail(QStringLiteral("cannot read %1").arg(publicKey));
            // Trimming removes the newline that keygen() puts after the key. Latin-1 is enough
            // because Base64 is plain ASCII.
            publicKey = QString::fromLatin1(f.read(16384)).trimmed();
        }
    } else {
        const ovrarepo::RepositorySettings settings = ovrarepo::hostRepositorySettings();
        // Narrower than the test for the folder: a problem counts only if it concerns publicKey or
        // is tied to no single setting. With REPO given on the command line, a bad url in the
        // settings therefore does not stop the check.
        if (!settings.problem.isEmpty() && (settings.problemKey.isEmpty() || settings.problemKey == QLatin1String("publicKey")))
            return inv.fail(settings.problem);
        if (settings.publicKeys.isEmpty())
            return inv.fail(QStringLiteral("no --public-key given, and the host settings have no usable [repository] "
                                           "publicKey"));
        QStringList keys;
        // The settings hold the keys as raw bytes, while verify() takes text, so they are encoded
        // again and joined with spaces as --public-key allows.
        for (const QByteArray& key : settings.publicKeys)
            keys.append(QString::fromLatin1(key.toBase64()));
        publicKey = keys.join(QLatin1Char(' '));
    }
    // Done after both ways of choosing the folder, so that a relative REPO such as "." is checked
    // and reported by its full path.
    repo = QFileInfo(repo).absoluteFilePath();
    if (!QFileInfo(repo).isDir())
        return inv.fail(QStringLiteral("%1 is not a folder").arg(repo));
    const ovrarepo::RepositoryPublisher::VerifyResult r = ovrarepo::RepositoryPublisher::verify(repo, publicKey);
    QStringList problems = r.problems;
    // Makes sure that a failed check has at least one line to show, even if the publisher listed
    // no single problem.
    if (!r.result.ok() && problems.isEmpty())
        problems.append(r.result.message);
    ovrarepo::RepositoryIndex index;
    // The index is read only after the check has passed, so the contents of a repository that
    // failed are never listed.
    const bool listed = r.result.ok() && readIndex(repo, &index);
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("repository"), QFileInfo(repo).absoluteFilePath());
        doc.insert(QStringLiteral("ok"), r.result.ok());
        // A serial of 0 is reported as null, not as a number.
        doc.insert(QStringLiteral("serial"), r.serial > 0 ? QJsonValue(static_cast<double>(r.serial)) : QJsonValue());
        doc.insert(QStringLiteral("packages"), listed ? packagesJson(index, true) : QJsonArray());
        doc.insert(QStringLiteral("problems"), QJsonArray::fromStringList(problems));
        doc.insert(QStringLiteral("signedBy"), QJsonArray::fromStringList(r.signedBy));
        doc.insert(QStringLiteral("notSignedBy"), QJsonArray::fromStringList(r.notSignedBy));
        doc.insert(QStringLiteral("expires"),
                   r.expires.isValid() ? QJsonValue(ovrarepo::RepositoryIndex::timeText(r.expires)) : QJsonValue());
        // These three fields exist only when the check failed, so their presence alone tells a
        // reader of the JSON that it did.
        if (!r.result.ok()) {
            const ovrarepo::Outcome outcome = ovrarepo::Outcome::of(r.result);
            doc.insert(QStringLiteral("category"), ovrarepo::Outcome::nameOf(outcome.category));
            doc.insert(QStringLiteral("categoryNumber"), static_cast<int>(outcome.category));
            doc.insert(QStringLiteral("code"), outcome.code);
        }
        Console::json(doc);
        // Status 1 always says why on standard error, --json or not.
        for (const QString& p : problems)
            Console::error(inv.description().name, p);
    } else if (r.result.ok()) {
        // The expiry reads "never" when the result holds no valid date; the JSON report gives null
        // for the same case. The archive count comes from the index read above and is 0 if that
        // read failed.
        QString out = QStringLiteral("%1: signature, index and %2 archive(s) verified, serial %3, expires %4\n")
                          .arg(QFileInfo(repo).absoluteFilePath())
                          .arg(listed ? index.packages().size() : 0)
                          .arg(r.serial)
                          .arg(r.expires.isValid() ? ovrarepo::RepositoryIndex::timeText(r.expires) : QStringLiteral("never"));
        for (const QString& key : r.signedBy)
            out += QStringLiteral("signed by %1\n").arg(key);
        for (const QString& key : r.notSignedBy)
            out += QStringLiteral("not signed by %1\n").arg(key);
        // Each package is shown with its main version, and a staged release, if there is one, on
        // an indented line below it.
        if (listed) {
            for (auto it = index.packages().constBegin(); it != index.packages().constEnd(); ++it) {
                out += QStringLiteral("  %1 %2\n").arg(it.key(), it->version);
                const ovrarepo::StagedRelease* staged = index.findStaged(it.key());
                if (staged != nullptr)
                    out += QStringLiteral("    %1\n").arg(StagedText::line(*staged));
            }
        }
        Console::out(out);
    } else {
        // A failed check without --json prints nothing to standard output, so a script reading it
        // gets no partial report.
        for (const QString& p : problems)
            Console::error(inv.description().name, p);
    }
    // Depends on the publisher's result alone: an index that could not be listed afterwards still
    // ends with Done.
    return r.result.ok() ? ExitCode::Done : ExitCode::Failed;
}
