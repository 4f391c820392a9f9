/*
 * Turns a command line into one call of a command's function and an exit status. The command
 * families' tables are joined once into a single list, and help texts, spelling suggestions and
 * dispatch all read that list, so a command added to its family's table shows up in each of them.
 * run answers help and version requests first, then resolves aliases, finds the command by its
 * words, lets Invocation parse what is left, and checks the plug-in root where the command asks
 * for it. A failure at any step returns before the command's function is called.
 */
#include "ToolCommands.h"

#include "BundleCommands.h"
#include "CatalogCommands.h"
#include "ConfigCommand.h"
#include "Console.h"
#include "DemoCommand.h"
#include "HistoryCommand.h"
#include "HostCommands.h"
#include "Invocation.h"
#include "LintCommand.h"
#include "RepoCommands.h"
#include "ResourceCommands.h"
#include "StoreCommands.h"
#include "UpdateCommands.h"

#include "host/zpluginconfig.h"

namespace {

// "  name              summary", the summary wrapped beside the names.
QString commandLine(const ToolCommands::Command& c)
{
    // Two spaces of indent and a label padded to 18 fill the 20 columns that mid() cuts from the
    // summary's first line. "repo pack" has 9 characters and shares its line with the summary; a
    // label of 18 or more would leave no gap, so the summary starts on the next line.
    constexpr int column = 20;
    QString label = c.description.name;
    if (!c.description.aliases().isEmpty())
        label += QStringLiteral(" (") + c.description.aliases().join(QStringLiteral(", ")) + QLatin1Char(')');
    const QString summary = CommandDescription::wrap(c.description.summary, column);
    if (label.size() + 2 >= column)
        return QStringLiteral("  ") + label + QLatin1Char('\n') + summary;
    return QStringLiteral("  ") + label.leftJustified(column - 2) + summary.mid(column);
}

QString groupHelp(const QString& prefix)
{
    QString out;
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        // The added space keeps whole words apart: "repo" takes "repo pack" but neither a command
        // named "repo" nor one starting with "report". With no match the result stays empty, which
        // run reads as "not a group".
        if (c.description.name.startsWith(prefix + QLatin1Char(' ')))
            out += commandLine(c);
    }
    return out;
}

QStringList groupCommands(const QString& prefix)
{
    QStringList out;
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        if (c.description.name.startsWith(prefix + QLatin1Char(' ')))
            out.append(c.description.name.mid(prefix.size() + 1));
    }
    return out;
}

// Every word that may open a command line: command words, aliases and the
// top level's own.
QStringList commandWords()
{
    QStringList words{QStringLiteral("help"), QStringLiteral("version")};
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        const QString first = c.description.name.section(QLatin1Char(' '), 0, 0);
        // Commands of one group share their first word, so "catalog" is offered once however many
        // commands begin with it.
        if (!words.contains(first))
            words.append(first);
        words += c.description.aliases();
    }
    return words;
}

// Returns the status as well as printing, so that run can report and leave in one statement.
int usage(const QString& message)
{
    Console::error(QString(), message);
    Console::error(QString(), QStringLiteral("try 'ovramodel --help'"));
    return exitStatus(ExitCode::Usage);
}

} // namespace

const QVector<ToolCommands::Command>& ToolCommands::all()
{
    // Built on the first call and unchanged afterwards, so references and pointers into it, such
    // as match in run, stay valid. The commands() functions called here must not call all()
    // themselves: entering a static's initializer again while it runs is undefined behaviour.
    static const QVector<Command> commands = [] {
        QVector<Command> out;
        // The order here is the order of commands within each help section, and the earlier of two
        // equally long matches wins in run.
        for (const QVector<Command>& part : {HostCommands::commands(), ResourceCommands::commands(), StoreCommands::commands(), ConfigCommand::commands(), UpdateCommands::commands(), HistoryCommand::commands(),
                                             BundleCommands::commands(), CatalogCommands::commands(),
                                             LintCommand::commands(), RepoCommands::commands(), DemoCommand::commands()})
            out += part;
        return out;
    }();
    return commands;
}

QString ToolCommands::versionText()
{
    return QStringLiteral("ovramodel %1\n").arg(QStringLiteral(OVRAMODEL_VERSION));
}

QJsonObject ToolCommands::versionJson()
{
    QJsonObject doc;
    doc.insert(QStringLiteral("program"), QStringLiteral("ovramodel"));
    doc.insert(QStringLiteral("version"), QStringLiteral(OVRAMODEL_VERSION));
    return doc;
}

QString ToolCommands::descriptionText()
{
    return QStringLiteral(
        "Finds, fetches and inspects on-device AI model resources. The host-side commands load the "
        "ovramodelmanager component at run time, as a host application does, and drive it through its "
        "interface; the publisher-side commands prepare what a deployment is made of: the encrypted catalogue "
        "and the signed package repository.");
}

QString ToolCommands::topLevelHelp()
{
    QString text = QStringLiteral(
        "Usage: ovramodel COMMAND [OPTIONS] [ARGUMENTS]\n"
        "       ovramodel --help | --version | version | help COMMAND\n\n");
    text += CommandDescription::wrap(descriptionText(), 0);
    // These keys are compared with a command's group field, not with the first word of its name as
    // groupHelp does. A command whose group is none of the three still runs but is absent from
    // this help.
    const struct {
        const char* group;
        const char* title;
    } groups[] = {{"host", "Host side"}, {"publisher", "Publisher side"}, {"demo", "Demonstration"}};
    for (const auto& g : groups) {
        text += QStringLiteral("\n%1:\n").arg(QLatin1String(g.title));
        for (const Command& c : all()) {
            if (c.group == QLatin1String(g.group))
                text += commandLine(c);
        }
    }
    text += QStringLiteral(
        "\nOptions:\n"
        "  -h, --help      Show this help and exit.\n"
        "      --version   Show the version and exit (also: ovramodel version; --json for a JSON\n"
        "                  document).\n\n");
    text += CommandDescription::wrap(QStringLiteral(
        "Options follow the command. Every command takes --help and --quiet (no progress); commands that print "
        "results take --json. Results go to standard output; progress and errors to standard error. Host "
        "settings come from --settings FILE, else $OVRA_SETTINGS; the catalogue key from --key-file FILE, else "
        "$OVRA_CATALOG_KEY_FILE."), 0);
    text += QStringLiteral(
        "\nExit status:\n"
        "  0  done\n"
        "  1  the operation failed (the message on standard error says why)\n"
        "  2  bad usage; nothing was done\n\n"
        "Environment:\n");
    text += CommandDescription::wrap(CommandDescription::environmentVariables().join(QStringLiteral(", ")) +
                                         QStringLiteral(" (each explained in the manual)."),
                                     2);
    text += QStringLiteral(
        "\nExamples:\n"
        "  ovramodel demo\n"
        "  ovramodel resources\n"
        "  ovramodel load face-detect\n"
        "  ovramodel catalog lint --arch arm64 catalog.json\n"
        "  ovramodel repo pack packages --out repo --key keys/repository.pem\n\n");
    text += CommandDescription::manualPointer();
    return text;
}

int ToolCommands::run(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return usage(QStringLiteral("no command given"));
    const QString first = arguments.constFirst();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        Console::out(topLevelHelp());
        return exitStatus(ExitCode::Done);
    }
    if (first == QLatin1String("--version") || first == QLatin1String("version")) {
        // Both spellings take --json and nothing else.
        bool json = false;
        // The loop finishes before anything is printed, so a bad argument after --json yields only
        // the usage error. Repeating --json changes nothing.
        for (const QString& a : arguments.mid(1)) {
            if (a == QLatin1String("--json"))
                json = true;
            else if (a.startsWith(QLatin1Char('-')))
                return usage(QStringLiteral("unknown option '%1'%2").arg(a, CommandDescription::didYouMean(a, {QStringLiteral("--json")})));
            else
                return usage(QStringLiteral("unexpected argument '%1'").arg(a));
        }
        if (json)
            Console::json(versionJson());
        else
            Console::out(versionText());
        return exitStatus(ExitCode::Done);
    }
    // A copy, because "help" is dropped from it and an alias is replaced in it. From here on it
    // holds at least one word, which the constFirst() calls below rely on.
    QStringList rest = arguments;
    bool helpCommand = false;
    if (first == QLatin1String("help")) {
        rest.removeFirst();
        if (rest.isEmpty()) {
            Console::out(topLevelHelp());
            return exitStatus(ExitCode::Done);
        }
        helpCommand = true;
    }
    if (rest.constFirst().startsWith(QLatin1Char('-')))
        return usage(QStringLiteral("unknown option '%1' before the command (options follow the command)").arg(rest.constFirst()));
    // An alias stands for its command's name.
    for (const Command& c : all()) {
        // The whole name lands in a single argument, while the match below compares word by word,
        // so an alias suits a command whose name is one word.
        if (c.description.aliases().contains(rest.constFirst()))
            rest[0] = c.description.name;
    }

    // The longest command whose words open the command line.
    const Command* match = nullptr;
    int words = 0;
    for (const Command& c : all()) {
        const QStringList name = c.description.name.split(QLatin1Char(' '));
        // For "catalog lint x" the name "catalog lint" equals the first two words and sets words
        // to 2; a one-word "catalog" would lose to it wherever it stood in the table. The strict
        // comparison keeps the first of equal lengths.
        if (name.size() <= rest.size() && rest.mid(0, name.size()) == name && name.size() > words) {
            match = &c;
            words = name.size();
        }
    }
    if (!match) {
        const QString group = rest.constFirst();
        const QString list = groupHelp(group);
        if (!list.isEmpty()) {
            // A group alone ("catalog", "repo"): its commands.
            const bool wantsHelp = helpCommand || rest.contains(QStringLiteral("--help")) || rest.contains(QStringLiteral("-h"));
            const QString text = QStringLiteral("Usage: ovramodel %1 COMMAND [OPTIONS] [ARGUMENTS]\n\nCommands:\n%2\n"
                                                "Run 'ovramodel %1 COMMAND --help' for a command's options.\n")
                                     .arg(group, list);
            if (wantsHelp) {
                Console::out(text);
                return exitStatus(ExitCode::Done);
            }
            // Only the second word is in doubt here, so it is compared with the group's own
            // commands and not with the words that open a command line.
            if (rest.size() > 1)
                return usage(QStringLiteral("unknown command '%1 %2'%3")
                                 .arg(group, rest.at(1), CommandDescription::didYouMean(rest.at(1), groupCommands(group))));
            // A bare group is a usage error with the commands named in the message, whereas "help
            // repo" prints the list and returns Done.
            return usage(QStringLiteral("'%1' needs a command: %2").arg(group, groupCommands(group).join(QStringLiteral(", "))));
        }
        return usage(QStringLiteral("unknown command '%1'%2").arg(group, CommandDescription::didYouMean(group, commandWords())));
    }
    QStringList commandArguments = rest.mid(words);
    // "help load" is handled as "load --help", so a command's help has one source. Further words
    // are dropped: "help load face-detect" also parses just --help.
    if (helpCommand)
        commandArguments = QStringList(QStringLiteral("--help"));
    Invocation invocation(match->description);
    const Invocation::Parsed parsed = invocation.parse(commandArguments);
    // Any result but Run ends here, ahead of the plug-in root check, so a command line that isn't
    // going to run is answered without looking at the root.
    if (parsed != Invocation::Parsed::Run)
        return Invocation::exitFor(parsed);
    // common is a set of bits; a command without PluginRootUse runs even when the root has a
    // problem. The check comes before run, so a command that has the bit can't start on a root
    // reported as unusable.
    if (match->description.common & CommandDescription::PluginRootUse) {
        const QString problem = zpluginconfig::pluginRootProblem();
        if (!problem.isEmpty())
            return exitStatus(invocation.fail(problem));
    }
    return exitStatus(match->run(invocation));
}
