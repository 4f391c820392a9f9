/*
 * Turns the plain description of a command into its list of options and its help text, and holds
 * the tables behind environment help, completion and spelling hints. allOptions() joins the
 * command's own options with the shared ones its flags ask for, and helpText() prints that same
 * list, so the help follows the flags. Running text goes through wrap(), also used by table() for
 * the two-column sections; wrap() ends each line it gives with a line break, and the layout code
 * counts on that. Spelling hints go from didYouMean() through closest() to editDistance(). No
 * state is kept between calls.
 */
#include "CommandDescription.h"

#include <algorithm>

namespace {

// Takes one flag, not a combination: the switch compares whole values, so JsonOption | ForceOption
// would match no case. allOptions() therefore calls this once for each bit that is set. A new
// shared option needs a case here and a place in the loop there.
QCommandLineOption commonOption(CommandDescription::Common which)
{
    switch (which) {
    case CommandDescription::JsonOption:
        return QCommandLineOption(QStringLiteral("json"),
                                  QStringLiteral("Print the result as one JSON document (see the manual for its shape)."));
    // The third argument, the value name, is what makes QCommandLineOption expect a value; json
    // and force leave it out and are plain switches. optionLabel() prints the name after the
    // option, and valueKind() takes FILE and PATH as file names to complete.
    case CommandDescription::SettingsOption:
        return QCommandLineOption(QStringLiteral("settings"),
                                  QStringLiteral("Read the host settings from FILE (sets OVRA_SETTINGS for this run)."),
                                  QStringLiteral("FILE"));
    case CommandDescription::KeyFileOption:
        return QCommandLineOption(QStringLiteral("key-file"),
                                  QStringLiteral("Read the catalogue key and IV from FILE (sets OVRA_CATALOG_KEY_FILE "
                                                 "for this run)."),
                                  QStringLiteral("FILE"));
    case CommandDescription::LibraryOption:
        return QCommandLineOption(QStringLiteral("library"),
                                  QStringLiteral("Load the component from PATH (default: $OVRA_LIBRARY, else "
                                                 "the component installed beside the tool, ../" OVRA_TOOL_LIBDIR "/" OVRA_COMPONENT_SONAME ")."),
                                  QStringLiteral("PATH"));
    case CommandDescription::ForceOption:
        return QCommandLineOption(QStringLiteral("force"),
                                  QStringLiteral("Download even on a metered network or on a low battery (the "
                                                 "[repository] onMetered and minBatteryPercent settings defer it "
                                                 "otherwise)."));
    case CommandDescription::NoCommon:
    case CommandDescription::PluginRootUse: // a property of the command, not an option
        break;
    }
    // For the two values that stand for no option. allOptions() passes neither, so this name does
    // not reach a help text.
    return QCommandLineOption(QStringLiteral("unused"));
}

// The names q and quiet give "-q, --quiet"; a long-only option with a value gives "    --settings
// FILE".
QString optionLabel(const QCommandLineOption& option)
{
    QStringList names;
    for (const QString& n : option.names())
        names.append(n.size() == 1 ? QStringLiteral("-") + n : QStringLiteral("--") + n);
    QString label = names.join(QStringLiteral(", "));
    // The four spaces take the place of "-x, ". Just the first name is looked at, so an option
    // with a short name has to list it first, as allOptions() does for q and h.
    if (option.names().constFirst().size() > 1)
        label = QStringLiteral("    ") + label; // long-only options line up with "-x, --long"
    if (!option.valueName().isEmpty())
        label += QLatin1Char(' ') + option.valueName();
    return label;
}

// Two columns: labels, then their text wrapped beside them.
QString table(const QList<QPair<QString, QString>>& rows)
{
    int labelWidth = 0;
    for (const auto& row : rows)
        labelWidth = std::max(labelWidth, static_cast<int>(row.first.size()));
    // The cap keeps one long label from squeezing the text of the other rows. At the cap the text
    // starts in column 2 + 26 + 2 = 30, which leaves 49 of the 79 columns for it.
    labelWidth = std::min(labelWidth, 26);
    const int textColumn = 2 + labelWidth + 2;
    QString out;
    for (const auto& row : rows) {
        QString line = QStringLiteral("  ") + row.first;
        const QString text = CommandDescription::wrap(row.second, textColumn);
        // A label too long to leave two spaces before the text gets a line of its own. At the cap,
        // 26 letters still fit (2 + 26 + 2 = 30), while 27 make 31 and the text moves below.
        if (line.size() + 2 > textColumn) {
            out += line + QLatin1Char('\n') + text;
        } else {
            // wrap() has already put textColumn spaces before its first line; the padded label
            // takes their place and mid() drops them. A row needs a text: for an empty one wrap()
            // gives no line, and so no line break to end the row.
            line = line.leftJustified(textColumn, QLatin1Char(' '));
            out += line + text.mid(textColumn);
        }
    }
    return out;
}

} // namespace

// Compares the whole name, so a command of two words such as "catalog lint" has no alias.
QStringList CommandDescription::aliases() const
{
    // The short names people type out of habit from their shells.
    if (name == QLatin1String("list"))
        return {QStringLiteral("ls")};
    if (name == QLatin1String("remove"))
        return {QStringLiteral("rm")};
    return {};
}

QList<QCommandLineOption> CommandDescription::allOptions() const
{
    QList<QCommandLineOption> all = options;
    // This list sets the order in the help text, whatever the order of the bits. PluginRootUse is
    // left out, as it adds no option.
    for (Common c : {SettingsOption, KeyFileOption, LibraryOption, ForceOption, JsonOption}) {
        if (common & c)
            all.append(commonOption(c));
    }
    // Added without a flag, so every command has quiet and help, and a command must not define q
    // or h itself.
    all.append(QCommandLineOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                  QStringLiteral("Print no progress; results and errors only.")));
    all.append(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit.")));
    return all;
}

// Breaks text greedily at spaces: words gather in `line`, which is written out when the next one
// would pass the width. A single line break in the text counts as a space, an empty line starts a
// new paragraph, and runs of spaces shrink to one. Empty text gives an empty result, without a
// line break.
QString CommandDescription::wrap(const QString& text, int indent, int width)
{
    const QString pad(indent, QLatin1Char(' '));
    QString out;
    const QStringList paragraphs = text.split(QStringLiteral("\n\n"));
    for (int p = 0; p < paragraphs.size(); ++p) {
        // The paragraph before has ended its own last line, so one more line break makes the empty
        // line between them.
        if (p > 0)
            out += QLatin1Char('\n');
        QString line;
        for (const QString& raw : paragraphs[p].split(QLatin1Char('\n'))) {
            // Words collected so far have to go out before the kept line, or they would appear
            // after it. The kept line still gets the indent, but its length is not checked against
            // the width.
            if (raw.startsWith(QStringLiteral("  "))) {
                if (!line.isEmpty())
                    out += pad + line + QLatin1Char('\n');
                line.clear();
                out += pad + raw + QLatin1Char('\n');
                continue;
            }
            for (const QString& word : raw.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                // The 1 is the space before the word. With indent 30 and width 79, a line of 40
                // letters takes a word of 8 (30 + 40 + 1 + 8 = 79) but not one of 9. A word longer
                // than the whole line is never split; it stands alone and runs past the width.
                if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
                    out += pad + line + QLatin1Char('\n');
                    line.clear();
                }
                line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
            }
        }
        if (!line.isEmpty())
            out += pad + line + QLatin1Char('\n');
    }
    return out;
}

// Names are matched exactly, in the spelling environmentVariables() uses; an unknown name gives an
// empty text. A variable added to that list or to a command's environment needs its text here,
// because helpText() puts the answer into a table row.
QString CommandDescription::environmentHelp(const QString& variable)
{
    if (variable == QLatin1String("OVRA_SETTINGS"))
        return QStringLiteral("The host settings file (INI); else $XDG_CONFIG_HOME/ovra/plugins.ini. --settings "
                              "overrides it.");
    if (variable == QLatin1String("OVRA_CATALOG_KEY_FILE"))
        return QStringLiteral("The catalogue key file; else ovra/catalog.key in $XDG_CONFIG_HOME, then in "
                              "$XDG_CONFIG_DIRS (/etc/xdg). --key-file overrides it.");
    if (variable == QLatin1String("OVRA_LIBRARY"))
        return QStringLiteral("The component to load when --library is not given.");
    if (variable == QLatin1String("OVRA_REPOSITORY_KEY"))
        return QStringLiteral("The repository signing key (PEM) when --key is not given; else "
                              "$XDG_CONFIG_HOME/ovra/repository.pem.");
    if (variable == QLatin1String("XDG_CONFIG_HOME"))
        return QStringLiteral("Where per-user settings and keys are looked for (default ~/.config).");
    if (variable == QLatin1String("XDG_DATA_HOME"))
        return QStringLiteral("Where the default plug-in root is (default ~/.local/share; the root is "
                              "ovra/plugins below it).");
    if (variable == QLatin1String("XDG_CONFIG_DIRS"))
        return QStringLiteral("Further folders searched for ovra/catalog.key after $XDG_CONFIG_HOME (default /etc/xdg).");
    if (variable == QLatin1String("HOME"))
        return QStringLiteral("The base of the XDG defaults (~/.config, ~/.local/share).");
    if (variable == QLatin1String("TMPDIR"))
        return QStringLiteral("Where temporary folders are made (the demo's, say; default /tmp; a TMPDIR that is not "
                              "a folder this user may write is passed over for /tmp, with a note).");
    if (variable == QLatin1String("TERM"))
        return QStringLiteral("dumb: progress is printed as plain lines, not bars.");
    if (variable == QLatin1String("http_proxy") || variable == QLatin1String("https_proxy"))
        return QStringLiteral("The proxy for http or https repositories when the host settings name none "
                              "([repository] proxy=); the upper-case spelling is read too.");
    if (variable == QLatin1String("no_proxy"))
        return QStringLiteral("Hosts reached without the proxy from the environment (also NO_PROXY).");
    if (variable == QLatin1String("QT_LOGGING_RULES"))
        return QStringLiteral("Turns diagnostic logging on or off by category, as in any Qt program: "
                              "\"ovra.*.debug=true\" shows the library's and the tool's debug messages on standard "
                              "error.");
    return QString();
}

QStringList CommandDescription::environmentVariables()
{
    return {QStringLiteral("OVRA_SETTINGS"),   QStringLiteral("OVRA_CATALOG_KEY_FILE"), QStringLiteral("OVRA_LIBRARY"),
            QStringLiteral("OVRA_REPOSITORY_KEY"), QStringLiteral("XDG_CONFIG_HOME"),   QStringLiteral("XDG_CONFIG_DIRS"),
            QStringLiteral("XDG_DATA_HOME"),   QStringLiteral("HOME"),                  QStringLiteral("TMPDIR"),
            QStringLiteral("TERM"),            QStringLiteral("http_proxy"),            QStringLiteral("https_proxy"),
            QStringLiteral("no_proxy"),        QStringLiteral("QT_LOGGING_RULES")};
}

// Takes the option's name without its dashes. A non-empty answer also makes valueKind() say
// "choices", so a new fixed set needs an entry here and nothing there.
QStringList CommandDescription::optionChoices(const QString& option)
{
    if (option == QLatin1String("mode"))
        return {QStringLiteral("download"), QStringLiteral("installed-only")};
    if (option == QLatin1String("format"))
        return {QStringLiteral("tar.gz"), QStringLiteral("tar.zst"), QStringLiteral("zip")};
    return {};
}

// The option is asked before the value name, because it says more: "arch" and the fixed sets are
// known by the option whatever their value is called. The value name decides for positional
// arguments, where `option` is empty, and for the other options.
QString CommandDescription::valueKind(const QString& valueName, const QString& option)
{
    if (option == QLatin1String("arch"))
        return QStringLiteral("arch");
    if (!optionChoices(option).isEmpty())
        return QStringLiteral("choices");
    if (valueName == QLatin1String("NAME") || valueName == QLatin1String("RESOURCE"))
        return QStringLiteral("resource");
    if (valueName == QLatin1String("PACKAGE"))
        return QStringLiteral("package");
    for (const char* path : {"FILE", "DIR", "PATH", "IN", "OUT", "REPO"}) {
        if (valueName == QLatin1String(path))
            return QStringLiteral("file");
    }
    return QString();
}

namespace {

// Letters inserted, dropped, changed or swapped with their neighbour.
int editDistance(const QString& a, const QString& b)
{
    const int n = a.size();
    const int m = b.size();
    // d[i][j] is the cost of turning the first i letters of a into the first j letters of b. The
    // extra row and column stand for the empty beginning, which costs one step for each letter;
    // the answer is in the last cell. Upper and lower case count as different letters.
    QVector<QVector<int>> d(n + 1, QVector<int>(m + 1, 0));
    for (int i = 0; i <= n; ++i)
        d[i][0] = i;
    for (int j = 0; j <= m; ++j)
        d[0][j] = j;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped cost one step instead of two changes. For "lsit" and "list"
            // at i = 3, j = 3 the letters cross, so the cell becomes d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

} // namespace

QString CommandDescription::closest(const QString& word, const QStringList& candidates)
{
    // Without this, an empty word would be one step away from a candidate of a single letter, and
    // that would be offered.
    if (word.isEmpty())
        return QString();
    QString best;
    int bestDistance = 0;
    for (const QString& c : candidates) {
        // A slip is a few letters off; a prefix of at least two letters is a
        // shortened name.
        const int distance = (word.size() >= 2 && c.startsWith(word)) ? 1 : editDistance(word, c);
        // Short names allow one step, since two would turn many of them into each other: up to 5
        // letters give 1, 6 or more give 2. "down" still finds "download", as the start of a name
        // counts as one step however much is left out.
        const int allowed = std::max(1, std::min(2, static_cast<int>(c.size()) / 3));
        // The strict comparison keeps the earlier candidate on a tie, so the order of the list
        // decides between equals.
        if (distance <= allowed && (best.isEmpty() || distance < bestDistance)) {
            best = c;
            bestDistance = distance;
        }
    }
    return best;
}

QString CommandDescription::didYouMean(const QString& word, const QStringList& candidates)
{
    // The hint starts with a space and is empty when nothing is close, so a caller can append it
    // to an error message without a test.
    const QString best = closest(word, candidates);
    return best.isEmpty() ? QString() : QStringLiteral(" (did you mean '%1'?)").arg(best);
}

QString CommandDescription::manualPointer()
{
    return QStringLiteral("The manual: man ovramodel (ovramodel(1)).\n");
}

QString CommandDescription::helpText() const
{
    QString text = QStringLiteral("Usage: ovramodel ") + name + QStringLiteral(" [OPTIONS]");
    if (!synopsis.isEmpty())
        text += QLatin1Char(' ') + synopsis;
    text += QStringLiteral("\n");
    // "   or: " is as wide as "Usage: ", so the command words line up under each other.
    for (const QString& alias : aliases())
        text += QStringLiteral("   or: ovramodel ") + alias + QStringLiteral(" [OPTIONS]") +
                (synopsis.isEmpty() ? QString() : QLatin1Char(' ') + synopsis) + QLatin1Char('\n');
    // Sections begin with a line break and rely on the text before them to end with one, which
    // together make the empty line between them. Arguments, environment and examples are left out
    // when they have no rows.
    text += QStringLiteral("\n") + wrap(description, 0);

    if (!arguments.isEmpty())
        text += QStringLiteral("\nArguments:\n") + table(arguments);

    QList<QPair<QString, QString>> optionRows;
    for (const QCommandLineOption& o : allOptions())
        optionRows.append({optionLabel(o), o.description()});
    text += QStringLiteral("\nOptions:\n") + table(optionRows);

    text += QStringLiteral("\nExit status:\n");
    QStringList status = exitStatus;
    status.append(QStringLiteral("2  bad usage (unknown option, missing or extra argument); nothing was done"));
    // "N  meaning", the meaning wrapped under itself.
    for (const QString& line : status)
        text += QStringLiteral("  ") + line.left(3) + wrap(line.mid(3), 5).mid(5);

    if (!environment.isEmpty()) {
        QList<QPair<QString, QString>> rows;
        for (const QString& v : environment)
            rows.append({v, environmentHelp(v)});
        text += QStringLiteral("\nEnvironment:\n") + table(rows);
    }
    if (!examples.isEmpty()) {
        text += QStringLiteral("\nExamples:\n");
        // Examples do not go through wrap(), so a command stays on one line even when it is longer
        // than the width.
        for (const QString& e : examples)
            text += QStringLiteral("  ") + e + QLatin1Char('\n');
    }
    text += QStringLiteral("\n") + manualPointer();
    return text;
}
