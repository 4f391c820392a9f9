#include "Invocation.h"

#include "Console.h"

#include "host/zpluginconfig.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

Invocation::Invocation(const CommandDescription& description) : description_(description)
{
    // A long option may then be written with one dash: -json means --json, where Qt's default
    // would read it as the short options j, s, o and n.
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser_.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser_.addOptions(description_.allOptions());
}

Invocation::Parsed Invocation::parse(const QStringList& arguments)
{
    // The parser skips the first word as the program name.
    QStringList words = arguments;
    words.prepend(QStringLiteral("ovramodel"));
    if (!parser_.parse(words)) {
        (void)usageError(optionError());
        return Parsed::UsageError;
    }
    Console::setQuiet(parser_.isSet(QStringLiteral("quiet")));
    if (parser_.isSet(QStringLiteral("help"))) {
        Console::out(description_.helpText());
        return Parsed::HelpShown;
    }
    positional_ = parser_.positionalArguments();
    const int n = positional_.size();
    if (n < description_.minPositional) {
        (void)usageError(description_.minPositional == 1 && description_.maxPositional == 1
                             ? QStringLiteral("missing argument (usage: ovramodel %1 %2)").arg(description_.name, description_.synopsis)
                             : QStringLiteral("missing arguments (usage: ovramodel %1 %2)").arg(description_.name, description_.synopsis));
        return Parsed::UsageError;
    }
    if (description_.maxPositional >= 0 && n > description_.maxPositional) {
        (void)usageError(QStringLiteral("unexpected argument '%1'").arg(positional_.at(description_.maxPositional)));
        return Parsed::UsageError;
    }
    for (const QString& o : {QStringLiteral("settings"), QStringLiteral("key-file"), QStringLiteral("library")}) {
        if (parser_.optionNames().contains(o) && isSet(o) && value(o).isEmpty()) {
            (void)usageError(QStringLiteral("--%1 needs a non-empty value").arg(o));
            return Parsed::UsageError;
        }
    }
    // Named on the command line, the settings must be there: an absent file
    // would read as an empty configuration and send the command elsewhere.
    if ((description_.common & CommandDescription::SettingsOption) && isSet(QStringLiteral("settings"))) {
        const QFileInfo settings(value(QStringLiteral("settings")));
        if (!settings.isFile()) {
            (void)usageError(settings.exists()
                                 ? QStringLiteral("the settings file %1 is not a file").arg(settings.filePath())
                                 : QStringLiteral("the settings file %1 does not exist").arg(settings.filePath()));
            return Parsed::UsageError;
        }
    }
    applyEnvironment();
    return Parsed::Run;
}

bool Invocation::isSet(const QString& option) const { return parser_.isSet(option); }

QString Invocation::value(const QString& option) const { return parser_.value(option); }

QStringList Invocation::values(const QString& option) const { return parser_.values(option); }

// The flag is tested first, so the parser is not asked about an option the command never declared.
bool Invocation::json() const { return (description_.common & CommandDescription::JsonOption) && parser_.isSet(QStringLiteral("json")); }

ExitCode Invocation::usageError(const QString& message) const
{
    Console::error(description_.name, message);
    Console::error(description_.name, QStringLiteral("try 'ovramodel %1 --help'").arg(description_.name));
    return ExitCode::Usage;
}

ExitCode Invocation::fail(const QString& message) const
{
    if (json())
        Console::jsonError(description_.name, message);
    else
        Console::error(description_.name, message);
    return ExitCode::Failed;
}

ExitCode Invocation::fail(const QString& message, const ovrarepo::Outcome& outcome) const
{
    if (!json())
        return fail(message);
    Console::error(description_.name, message);
    QJsonObject document;
    document.insert(QStringLiteral("error"), message);
    document.insert(QStringLiteral("category"), ovrarepo::Outcome::nameOf(outcome.category));
    document.insert(QStringLiteral("categoryNumber"), static_cast<int>(outcome.category));
    document.insert(QStringLiteral("code"), outcome.code);
    Console::json(document);
    return ExitCode::Failed;
}

// Run would also give the usage status, so callers must handle it before coming here.
int Invocation::exitFor(Parsed parsed)
{
    return parsed == Parsed::HelpShown ? exitStatus(ExitCode::Done) : exitStatus(ExitCode::Usage);
}

QString Invocation::optionError() const
{
    // The parser's own sentences ("Unknown option 'x'.") in the tool's style,
    // with the option as it is typed and the nearest one it takes.
    QStringList known;
    for (const QCommandLineOption& o : description_.allOptions()) {
        for (const QString& n : o.names())
            known.append((n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n);
    }
    const QStringList unknown = parser_.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString& name = unknown.constFirst();
        const QString typed = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        return QStringLiteral("unknown option '%1'%2").arg(typed, CommandDescription::didYouMean(typed, known));
    }
    static const QRegularExpression missingValue(QStringLiteral("^Missing value after '(.+)'\\.?$"));
    const QRegularExpressionMatch m = missingValue.match(parser_.errorText());
    if (m.hasMatch())
        return QStringLiteral("option '%1' needs a value").arg(m.captured(1));
    QString text = parser_.errorText();
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

void Invocation::applyEnvironment() const
{
    // Absolute paths: the component and the host libraries may resolve them
    // from another working folder later.
    if ((description_.common & CommandDescription::SettingsOption) && isSet(QStringLiteral("settings")))
        qputenv("OVRA_SETTINGS", QFile::encodeName(QFileInfo(value(QStringLiteral("settings"))).absoluteFilePath()));
    // An option not given leaves any inherited variable in force. Unlike the settings file, the
    // key file is not checked for existence here.
    if ((description_.common & CommandDescription::KeyFileOption) && isSet(QStringLiteral("key-file")))
        qputenv("OVRA_CATALOG_KEY_FILE",
                QFile::encodeName(QFileInfo(value(QStringLiteral("key-file"))).absoluteFilePath()));
    // Nothing should have read them yet; a cached plug-in root would be stale.
    zpluginconfig::reloadSettings();
}
