/*
 * Builds the tool's manual page as roff text from the command descriptions, so the page follows
 * the command table. render() writes the page from top to bottom and calls commandSection() for
 * the commands of each listed group, which relies on paragraphs(), item() and optionLabel(). Plain
 * text goes through escape() once, where it is put into the page, and font marks and requests are
 * added around the result. Escaping a finished piece again would print its markup as text.
 */
#include "ManualPage.h"

#include "ToolCommands.h"

#include "repository/RepositoryMaintenance.h"

#include <QCommandLineOption>
#include <QFileInfo>
#include <QStringList>

namespace {

// Escapes first and adds the font marks afterwards, so that their backslashes survive: --json
// becomes \fB\-\-json\fR. The closing \fR returns to roman, not to the font before, so these calls
// do not nest.
QString bold(const QString& text) { return QStringLiteral("\\fB") + ManualPage::escape(text) + QStringLiteral("\\fR"); }

QString italic(const QString& text) { return QStringLiteral("\\fI") + ManualPage::escape(text) + QStringLiteral("\\fR"); }

// A description in the help's form: paragraphs split by blank lines, lines
// that open with two spaces kept as they are (examples, file formats).
QString paragraphs(const QString& text)
{
    QString out;
    for (const QString& paragraph : text.split(QStringLiteral("\n\n"))) {
        out += QStringLiteral(".PP\n");
        // Tells whether an indented block is open. Requests are written only when this changes, so
        // three indented lines in a row share one block.
        bool literal = false;
        for (const QString& line : paragraph.split(QLatin1Char('\n'))) {
            const bool keep = line.startsWith(QStringLiteral("  "));
            if (keep && !literal)
                out += QStringLiteral(".nf\n.RS 4\n");
            if (!keep && literal)
                out += QStringLiteral(".RE\n.fi\n");
            literal = keep;
            // The two marker spaces are dropped because .RS 4 supplies the indent. Deeper
            // indentation stays: a line with four leading spaces keeps two.
            out += ManualPage::escape(keep ? line.mid(2) : line) + QLatin1Char('\n');
        }
        // A paragraph can end inside an indented block; without this, no-fill mode and the indent
        // would run on into whatever follows.
        if (literal)
            out += QStringLiteral(".RE\n.fi\n");
    }
    return out;
}

// The label must arrive with its markup, as bold(), italic() or optionLabel() give it, while the
// text is plain and is escaped here. .TP takes the next line as the tag and what follows as the
// indented body, so the label has to stay on one line.
QString item(const QString& label, const QString& text)
{
    return QStringLiteral(".TP\n") + label + QLatin1Char('\n') + ManualPage::escape(text) + QLatin1Char('\n');
}

// An option with the names k and key and the value name FILE gives -k, --key FILE, with the names
// in bold and the value in italics. The length of a name decides between one dash and two.
QString optionLabel(const QCommandLineOption& option)
{
    QStringList names;
    for (const QString& n : option.names())
        names.append(bold(n.size() == 1 ? QStringLiteral("-") + n : QStringLiteral("--") + n));
    QString label = names.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        label += QLatin1Char(' ') + italic(option.valueName());
    return label;
}

// Options and exit status are written for every command; aliases, arguments, environment and
// examples only when there are some. Each .RS is closed by its own .RE, so no indent carries over
// into the next command.
QString commandSection(const CommandDescription& d)
{
    QString out = QStringLiteral(".SS \"") + ManualPage::escape(d.name) + QStringLiteral("\"\n");
    out += QStringLiteral(".B ovramodel ") + ManualPage::escape(d.name) + QStringLiteral("\n[\\fIOPTIONS\\fR]");
    if (!d.synopsis.isEmpty())
        out += QLatin1Char(' ') + ManualPage::escape(d.synopsis);
    out += QLatin1Char('\n');
    for (const QString& alias : d.aliases())
        out += QStringLiteral(".br\n.B ovramodel ") + ManualPage::escape(alias) + QStringLiteral("\n(the same command)\n");
    out += paragraphs(d.description);
    if (!d.arguments.isEmpty()) {
        out += QStringLiteral(".PP\nArguments:\n.RS 4\n");
        for (const auto& a : d.arguments)
            out += item(italic(a.first), a.second);
        out += QStringLiteral(".RE\n");
    }
    out += QStringLiteral(".PP\nOptions:\n.RS 4\n");
    for (const QCommandLineOption& o : d.allOptions())
        out += item(optionLabel(o), o.description());
    out += QStringLiteral(".RE\n.PP\nExit status:\n.RS 4\n");
    // Relies on the form of the exit status lines: one digit, two spaces, then the text. "0  no
    // errors" splits into the label 0 and the text "no errors"; a two-digit code would be cut
    // after its first digit.
    for (const QString& line : d.exitStatus)
        out += item(bold(line.left(1)), line.mid(3));
    out += QStringLiteral(".RE\n");
    if (!d.environment.isEmpty()) {
        out += QStringLiteral(".PP\nEnvironment:\n.RS 4\n");
        for (const QString& v : d.environment)
            out += item(bold(v), CommandDescription::environmentHelp(v));
        out += QStringLiteral(".RE\n");
    }
    if (!d.examples.isEmpty()) {
        out += QStringLiteral(".PP\nExamples:\n.nf\n.RS 4\n");
        for (const QString& e : d.examples)
            out += ManualPage::escape(e) + QLatin1Char('\n');
        out += QStringLiteral(".RE\n.fi\n");
    }
    return out;
}

} // namespace

// Only the start of the whole text is protected from being read as a request, so text of several
// lines must be passed line by line, as paragraphs() does.
QString ManualPage::escape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // In roff, \e prints a backslash and \- a minus sign that can be copied into a shell,
        // where a bare - may be set as a hyphen.
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\e");
        else if (c == QLatin1Char('-'))
            out += QStringLiteral("\\-");
        else
            out += c;
    }
    // A roff line that opens with a dot or an apostrophe is taken as a request and its text is
    // lost. \& has no width and prevents that: .config becomes \&.config.
    if (out.startsWith(QLatin1Char('.')) || out.startsWith(QLatin1Char('\'')))
        out.prepend(QStringLiteral("\\&"));
    return out;
}

QString ManualPage::render()
{
    // The third .TH argument is the date; leaving it empty keeps the page the same from one day to
    // the next. OVRAMODEL_VERSION has to be a string literal, since QStringLiteral() accepts
    // nothing else.
    QString out = QStringLiteral(".TH OVRAMODEL 1 \"\" \"ovramodel %1\" \"User Commands\"\n").arg(QStringLiteral(OVRAMODEL_VERSION));
    // Indexing tools such as mandb expect this section in the form name \- summary. Like the other
    // fixed requests here, it is written in roff form already and must not go through escape().
    out += QStringLiteral(".SH NAME\novramodel \\- find, fetch and inspect on\\-device AI model resources\n");
    out += QStringLiteral(".SH SYNOPSIS\n.B ovramodel\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n"
                          ".B ovramodel\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR | \\fBversion\\fR | "
                          "\\fBhelp\\fR \\fICOMMAND\\fR\n");
    out += QStringLiteral(".SH DESCRIPTION\n") + paragraphs(ToolCommands::descriptionText());
    out += paragraphs(QStringLiteral(
        "Options follow the command. Every command takes --help and --quiet; commands that print results take "
        "--json, and then print exactly one JSON document. Results go to standard output; progress, notes and "
        "errors (as \"ovramodel COMMAND: message\") go to standard error. Progress is drawn as bars on a terminal, "
        "as plain lines when standard error is a file or pipe or $TERM is dumb, and not at all with --quiet or "
        "--json."));
    // A group must match the group text in a command's row, as "publisher" does for catalog lint;
    // a command whose group is not listed here gets no section. The order of this table is the
    // order on the page.
    const struct {
        const char* group;
        const char* title;
    } groups[] = {{"host", "HOST COMMANDS"}, {"publisher", "PUBLISHER COMMANDS"}, {"demo", "DEMONSTRATION"}};
    for (const auto& g : groups) {
        out += QStringLiteral(".SH ") + QLatin1String(g.title) + QLatin1Char('\n');
        for (const ToolCommands::Command& c : ToolCommands::all()) {
            if (c.group == QLatin1String(g.group))
                out += commandSection(c.description);
        }
    }
    out += QStringLiteral(".SH EXIT STATUS\n.TP\n.B 0\ndone\n.TP\n.B 1\nthe operation failed (standard error says why)\n"
                          ".TP\n.B 2\nbad usage; nothing was done\n");
    out += QStringLiteral(".SH ENVIRONMENT\n");
    for (const QString& v : CommandDescription::environmentVariables())
        out += item(bold(v), CommandDescription::environmentHelp(v));
    out += QStringLiteral(".SH FILES\n");
    const struct {
        const char* path;
        const char* text;
    } files[] = {
        {"$XDG_CONFIG_HOME/ovra/plugins.ini",
         "The host settings (INI), unless $OVRA_SETTINGS or --settings names another file: [plugins] root= (the "
         "plug-in root) and the [repository] group (the repository, its keys, timeouts, proxy). 'ovramodel config' "
         "shows what is in effect and where each value comes from."},
        {"$XDG_CONFIG_HOME/ovra/catalog.key, $XDG_CONFIG_DIRS/ovra/catalog.key",
         "The catalogue key and IV, looked for in this order unless $OVRA_CATALOG_KEY_FILE or --key-file names the "
         "file (the system-wide default is /etc/xdg/ovra/catalog.key). Keep it readable by its owner only."},
        {"$XDG_CONFIG_HOME/ovra/repository.pem",
         "The repository signing key (PEM) that 'repo pack' uses without --key or $OVRA_REPOSITORY_KEY."},
        {"$XDG_DATA_HOME/ovra/plugins/",
         "The default plug-in root: one folder per installed package, among them zwebaideployjson/, the "
         "configuration package, with the encrypted catalogue config.json and the run configurations in runconfig/."},
    };
    for (const auto& f : files)
        out += item(italic(QLatin1String(f.path)), QLatin1String(f.text));
    // The client's own folder, named as its store names it.
    const ovrarepo::RepositoryMaintenance::Layout store =
        ovrarepo::RepositoryMaintenance::layout(QStringLiteral("ROOT"), QStringLiteral("PACKAGE"));
    // ROOT and PACKAGE are placeholders that stand in the paths as they are. The client's folder
    // is taken to be the parent of the staging folder.
    const QString meta = QFileInfo(store.staging).path();
    // Strips the client's folder by length without comparing: with meta ROOT/x (6 characters),
    // ROOT/x/tmp is cut from position 7 and gives tmp/. Each path passed in must therefore lie
    // below meta.
    const auto below = [&meta](const QString& folder) { return folder.mid(meta.size() + 1) + QLatin1Char('/'); };
    // One arg() call fills the eight markers in order, so a change to the text must keep the
    // arguments in step. Record, manifest, lock and serials are files and are shown by their
    // folder; partials, staging and trash are folders already.
    out += item(italic(meta + QLatin1Char('/')),
                QStringLiteral("The repository client's own files below the plug-in root: %1 (each installed package's "
                               "version and archive hash; %2 while an install completes), %3 (each installed file's "
                               "size and SHA-256, which 'verify' compares), %4 (downloads in progress, resumed), %5 "
                               "(archives being unpacked), %6 (removed or replaced packages being deleted), %7 (one "
                               "lock file per package, held while it is installed or removed) and %8 (the highest "
                               "index serial seen per signing key, against roll-back). Remove packages with "
                               "'ovramodel remove', not by hand.")
                    .arg(below(QFileInfo(store.record).path()),
                         QFileInfo(store.pendingRecord).fileName(),
                         below(QFileInfo(store.manifest).path()), below(store.partials),
                         below(store.staging), below(store.trash),
                         below(QFileInfo(store.lock).path()),
                         below(QFileInfo(store.serials).path())));
    out += QStringLiteral(".SH SEE ALSO\nThe embedding guide and the tool's reference, docs/embedding.md and "
                          "docs/ovramodel.md in the source tree.\n");
    return out;
}
