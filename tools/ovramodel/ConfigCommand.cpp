/*
 * Builds one list of rows, each with a setting's effective value and where it came from, and
 * prints it as aligned text or as one JSON document. Values come from the same functions that
 * supply the settings elsewhere, while the sources are worked out here: by asking which option or
 * variable is set for the three paths at the top, and by finding the key's line in the host
 * settings file for the rest. The rows with their own formatting come first, then the remaining
 * keys of the repository table. The list's order is the order of output, and both forms are
 * written from the finished list.
 */
#include "ConfigCommand.h"

#include "ComponentHost.h"
#include "Console.h"
#include "Invocation.h"

#include "HostRepositorySource.h"
#include "repository/transport/RepositorySettingKeys.h"
#include "host/ZPluginsSettings.h"
#include "catalog/CatalogKeyFile.h"
#include "host/zpluginconfig.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

namespace {

// One row of the output. The fields are filled by position in the order declared here, so a new
// one belongs at the end.
struct Setting {
    QString key;
    QString value;
    QString source; // "file", "environment", "option", "default"
    // May be empty: the text form then leaves it out and JSON gives null.
    QString where;  // FILE:LINE, the variable, or the option
    // Goes to the JSON output as a mark and hides nothing by itself. Code that sets it must also
    // put something printable into `value`, such as the path of a key file instead of its content.
    bool secret = false;
};

// Where each "group/key" of an INI file is written: the line of its last
// assignment, as QSettings keeps the last one. At most 1 MiB is read; the
// settings are far smaller.
QHash<QString, int> settingLines(const QString& path)
{
    QHash<QString, int> lines;
    QFile file(path);
    // A file that is absent or cannot be opened gives no lines, and every key looked up here then
    // counts as a default.
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    const QList<QByteArray> text = file.read(1 << 20).split('\n');
    QString group;
    for (int i = 0; i < text.size(); ++i) {
        const QString line = QString::fromUtf8(text.at(i)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2).trimmed();
            // QSettings gives keys of the [General] section without a group, so the prefix has to
            // go or they would not be found under their names.
            if (group.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                group.clear();
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // Skips lines without an equals sign and those with nothing before it.
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        lines.insert(group.isEmpty() ? key : group + QLatin1Char('/') + key, i + 1);
    }
    return lines;
}

// userInfo() covers name and password, so a user name alone counts too.
bool hasCredentials(const QString& url) { return !QUrl(url).userInfo().isEmpty(); }

QString joinUrls(const QVector<QUrl>& urls)
{
    QStringList out;
    for (const QUrl& u : urls)
        out.append(u.toString());
    return out.join(QLatin1Char(' '));
}

} // namespace

// The inner braces fill CommandDescription in the order of its fields: the two empty pairs are
// arguments and options, and the two zeros let the command take no positional argument. A field
// added in the middle of that struct shifts all that follows. PluginRootUse is not among the
// flags, as the command has to run while the plug-in root's setting is refused: run() shows the
// reason in the plugins/root row.
QVector<ToolCommands::Command> ConfigCommand::commands()
{
    // One row per command, as in HostCommands::commands().
    return {
        {QStringLiteral("host"), &ConfigCommand::run,
         {QStringLiteral("config"),
          QStringLiteral("show the effective settings and where each comes from"),
          QString(),
          QStringLiteral(
              "Prints the settings the tool and the component would use now: the host settings file, the catalogue "
              "key file, the component library, the plug-in root and every [repository] setting, each with its "
              "effective value (after range limits) and where it came from: FILE:LINE of the host settings, an "
              "environment variable, an option, or the default. Secrets are never printed: a proxy with credentials "
              "shows as set, and files that hold a token, credentials or keys are named, never read. Nothing is "
              "changed; edit the host settings file to change them."),
          {},
          {},
          CommandDescription::SettingsOption | CommandDescription::KeyFileOption | CommandDescription::LibraryOption |
              CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  the settings were printed")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"), QStringLiteral("OVRA_LIBRARY"),
                      QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_DATA_HOME"), QStringLiteral("https_proxy")},
          QStringList{QStringLiteral("ovramodel config"), QStringLiteral("ovramodel config --settings ./plugins.ini --json")}}},
    };
}

// In the first three blocks the option is tested before the variable. That is also the order in
// which they apply, and --settings and --key-file set their variables for the run: asked the other
// way round, a path given by --settings would be reported as coming from OVRA_SETTINGS.
ExitCode ConfigCommand::run(const Invocation& inv)
{
    QVector<Setting> settings;
    const QString file = zrt::ZPluginsSettings::settingsFilePath(QSettings::UserScope);
    {
        Setting s{QStringLiteral("settings file"), file, QStringLiteral("default"), QString()};
        if (inv.isSet(QStringLiteral("settings"))) {
            s.source = QStringLiteral("option");
            s.where = QStringLiteral("--settings");
        } else if (!qEnvironmentVariable("OVRA_SETTINGS").isEmpty()) {
            s.source = QStringLiteral("environment");
            s.where = QStringLiteral("OVRA_SETTINGS");
        }
        // The note is added to the row alone; `file` stays a bare path for the line lookup and for
        // settingsFile in the JSON. A folder of that name counts as absent too.
        if (!QFileInfo(file).isFile())
            s.value += QStringLiteral(" (absent: every setting has its default)");
        settings.append(s);
    }
    {
        const QString key = CatalogKeyFile::path();
        Setting s{QStringLiteral("catalogue key file"), key.isEmpty() ? QStringLiteral("none found") : key,
                  QStringLiteral("default"), QStringLiteral("ovra/catalog.key in $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS")};
        // Marks the row because the file holds a key; what is shown is its path, or "none found".
        s.secret = true;
        if (inv.isSet(QStringLiteral("key-file"))) {
            s.source = QStringLiteral("option");
            s.where = QStringLiteral("--key-file");
        } else if (!qEnvironmentVariable("OVRA_CATALOG_KEY_FILE").isEmpty()) {
            s.source = QStringLiteral("environment");
            s.where = QStringLiteral("OVRA_CATALOG_KEY_FILE");
        }
        settings.append(s);
    }
    {
        // Asks for the path with the option's value, empty when not given, and does not load the
        // library, so the command works without an installed component.
        Setting s{QStringLiteral("component"), ComponentHost::libraryPath(inv.value(QStringLiteral("library"))),
                  QStringLiteral("default"), QStringLiteral("beside the tool")};
        if (inv.isSet(QStringLiteral("library"))) {
            s.source = QStringLiteral("option");
            s.where = QStringLiteral("--library");
        } else if (!qEnvironmentVariable("OVRA_LIBRARY").isEmpty()) {
            s.source = QStringLiteral("environment");
            s.where = QStringLiteral("OVRA_LIBRARY");
        }
        settings.append(s);
    }

    const QHash<QString, int> lines = settingLines(file);
    const auto fromFile = [&](const QString& key, const QString& value, const QString& defaultWhere = QString()) {
        Setting s{key, value, QStringLiteral("default"), defaultWhere};
        if (lines.contains(key)) {
            s.source = QStringLiteral("file");
            s.where = QStringLiteral("%1:%2").arg(file).arg(lines.value(key));
        }
        settings.append(s);
        return settings.size() - 1;
    };
    // A refused root has no path to show, so the reason takes its place and pluginRootPath() is
    // not called.
    const QString rootProblem = zpluginconfig::pluginRootProblem();
    fromFile(QStringLiteral("plugins/root"),
             rootProblem.isEmpty() ? zpluginconfig::pluginRootPath() : QStringLiteral("refused: ") + rootProblem,
             QStringLiteral("$XDG_DATA_HOME/ovra/plugins"));

    // Read once, so that all repository rows below come from one state of the settings, even if
    // the file changes meanwhile.
    const ovrarepo::RepositorySettings r = ovrarepo::hostRepositorySettings();
    const QString none = QStringLiteral("(none)");
    fromFile(QStringLiteral("repository/url"), r.url.isEmpty() ? none : r.url.toString());
    fromFile(QStringLiteral("repository/mirrors"), r.mirrors.isEmpty() ? none : joinUrls(r.mirrors));
    // Shows how many keys there are, "1 key" or "2 keys", not the keys.
    fromFile(QStringLiteral("repository/publicKey"),
             r.publicKeys.isEmpty() ? none : QStringLiteral("%1 key%2").arg(r.publicKeys.size()).arg(r.publicKeys.size() == 1 ? "" : "s"));
    // The numbers in this group are printed without a unit: indexMaxAge is in seconds, while the
    // timeouts, delays and caps are in milliseconds, as their fields are named.
    fromFile(QStringLiteral("repository/indexMaxAge"), QString::number(r.indexMaxAgeSeconds));
    fromFile(QStringLiteral("repository/connectTimeout"), QString::number(r.connectTimeoutMs));
    fromFile(QStringLiteral("repository/stallTimeout"), QString::number(r.stallTimeoutMs));
    fromFile(QStringLiteral("repository/minBytesPerSecond"), QString::number(r.minBytesPerSecond));
    fromFile(QStringLiteral("repository/maxBytesPerSecond"), QString::number(r.maxBytesPerSecond));
    fromFile(QStringLiteral("repository/lockTimeout"), QString::number(r.lockTimeoutMs));
    fromFile(QStringLiteral("repository/retryAttempts"), QString::number(r.maxAttempts));
    fromFile(QStringLiteral("repository/retryDelay"), QString::number(r.retryDelayMs));
    fromFile(QStringLiteral("repository/retryAfterCap"), QString::number(r.retryAfterCapMs));
    fromFile(QStringLiteral("repository/maxUnpackedBytes"), QString::number(r.maxUnpackedBytes));
    fromFile(QStringLiteral("repository/parallelConnections"), QString::number(r.parallelConnections));
    fromFile(QStringLiteral("repository/transferRetries"), QString::number(r.transferRetries));
    fromFile(QStringLiteral("repository/transferRetryDelay"), QString::number(r.transferRetryDelayMs));
    fromFile(QStringLiteral("repository/transferRetryCap"), QString::number(r.transferRetryCapMs));
    fromFile(QStringLiteral("repository/updatePolicy"),
             r.updatePolicy == ovrarepo::UpdatePolicy::KeepInstalled ? QStringLiteral("keep-installed") : QStringLiteral("latest"));
    // fromFile() returns the index of its new row, which is marked here. The value is the file's
    // path, and the mark is set even when it is "(none)".
    settings[fromFile(QStringLiteral("repository/tokenFile"), r.tokenFile.isEmpty() ? none : r.tokenFile)].secret = true;
    settings[fromFile(QStringLiteral("repository/proxyCredentialsFile"),
                      r.proxyCredentialsFile.isEmpty() ? none : r.proxyCredentialsFile)].secret = true;
    fromFile(QStringLiteral("repository/caBundle"), r.caBundle.isEmpty() ? none : r.caBundle);
    {
        // The proxy as written, unless it carries credentials.
        zrt::ZPluginsSettings raw(QSettings::UserScope);
        // Trimmed, so a value of spaces counts as no proxy and the environment is shown instead.
        const QString written = raw.value(QStringLiteral("repository/proxy")).toString().trimmed();
        const int at = fromFile(QStringLiteral("repository/proxy"),
                                written.isEmpty() ? QStringLiteral("from the environment") : written);
        // Replaces the value in the row just added and keeps its source, so the reader still
        // learns which line to edit.
        if (hasCredentials(written)) {
            settings[at].value = QStringLiteral("set (with credentials, which are refused)");
            settings[at].secret = true;
        }
        // The environment stands in when the host settings name no proxy, so these rows would
        // mislead beside a written one. Each variable that is set gets its own row in either
        // spelling; which one wins is not shown.
        if (written.isEmpty()) {
            for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
                const QString value = qEnvironmentVariable(variable);
                if (value.isEmpty())
                    continue;
                Setting s{QStringLiteral("environment/") + QLatin1String(variable), value, QStringLiteral("environment"),
                          QLatin1String(variable)};
                if (hasCredentials(value)) {
                    s.value = QStringLiteral("set (with credentials)");
                    s.secret = true;
                }
                settings.append(s);
            }
        }
    }
    // Every other key of the [repository] table, so that a key added there
    // is shown without a line here: integers and texts as read, the rest as
    // written (or the default).
    {
        // Taken after the rows above are in place: a key that already has one is skipped below, so
        // none appears twice. A row that needs its own format must be added before this block.
        QStringList shown;
        for (const Setting& s : settings)
            shown.append(s.key);
        zrt::ZPluginsSettings raw(QSettings::UserScope);
        for (const ovrarepo::RepositorySettingKey& k : ovrarepo::repositorySettingKeys()) {
            const QString key = QStringLiteral("repository/") + QLatin1String(k.key);
            if (shown.contains(key))
                continue;
            QString value;
            // The table names the field of a key by a pointer to member, null when the key has no
            // field of that type. The first one set decides, and r.*k.intField reads the field it
            // points to in r. A key with none of the three shows its text from the file, or
            // "(default)" when it is not there.
            if (k.intField != nullptr)
                value = QString::number(r.*k.intField);
            else if (k.int64Field != nullptr)
                value = QString::number(r.*k.int64Field);
            else if (k.textField != nullptr)
                value = (r.*k.textField).isEmpty() ? none : r.*k.textField;
            else
                value = raw.contains(key) ? ovrarepo::settingText(raw.value(key)).trimmed() : QStringLiteral("(default)");
            fromFile(key, value.isEmpty() ? none : value);
        }
    }
    // Reported, but not a failure of this command: the rows are still printed and the exit status
    // stays 0. The JSON document repeats the reason as repositoryProblem.
    if (!r.problem.isEmpty())
        Console::error(inv.description().name, QStringLiteral("the repository settings are unusable: %1").arg(r.problem));

    if (inv.json()) {
        QJsonArray rows;
        for (const Setting& s : settings) {
            QJsonObject o;
            o.insert(QStringLiteral("key"), s.key);
            o.insert(QStringLiteral("value"), s.value);
            o.insert(QStringLiteral("source"), s.source);
            // Null, not an empty text, tells a reader of the JSON that there is no place to name.
            o.insert(QStringLiteral("where"), s.where.isEmpty() ? QJsonValue() : QJsonValue(s.where));
            o.insert(QStringLiteral("secret"), s.secret);
            rows.append(o);
        }
        QJsonObject doc;
        doc.insert(QStringLiteral("settingsFile"), file);
        doc.insert(QStringLiteral("settings"), rows);
        doc.insert(QStringLiteral("repositoryProblem"), r.problem.isEmpty() ? QJsonValue() : QJsonValue(r.problem));
        Console::json(doc);
        return ExitCode::Done;
    }
    // The widest key has to be known before the first row is written, hence two passes.
    int width = 0;
    for (const Setting& s : settings)
        width = qMax(width, static_cast<int>(s.key.size()));
    QString out;
    for (const Setting& s : settings) {
        // The four texts go into one arg() call, which fills all places at once. With chained
        // calls, a value holding a percent sign and a digit, as an encoded URL can, would be taken
        // for a place to fill.
        out += QStringLiteral("%1  %2  [%3%4]\n")
                   .arg(s.key.leftJustified(width), s.value, s.source,
                        s.where.isEmpty() ? QString() : QStringLiteral(": ") + s.where);
    }
    Console::out(out);
    return ExitCode::Done;
}
