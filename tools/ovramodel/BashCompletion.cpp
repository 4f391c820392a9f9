/*
 * Builds the text of a bash completion script from the tool's command table, so that the script
 * knows the same commands, aliases and options as the tool. render() walks the table, writes it
 * out as case branches of small shell lookup functions, and appends fixed shell code that asks
 * those functions at completion time. Names that depend on an installation are not written in; the
 * script runs the tool itself to list them. The kinds that the lookup functions print must match
 * the patterns in _ovramodel_reply, where an unknown kind offers nothing.
 */
#include "BashCompletion.h"

#include "ToolCommands.h"

#include <QCommandLineOption>
#include <QStringList>

namespace {

QStringList optionWords(const CommandDescription& d)
{
    QStringList words;
    for (const QCommandLineOption& o : d.allOptions()) {
        for (const QString& n : o.names()) {
            // Single-letter names are left out, so the script offers only the long spelling.
            if (n.size() > 1)
                words.append(QStringLiteral("--") + n);
        }
    }
    return words;
}

// "--arch) echo arch ;;" for each option of `d` that takes a value.
QString valueCases(const CommandDescription& d)
{
    // Printing "none" and printing nothing mean different things to the script: "none" is an
    // option whose value has no suggestions, so completion stops there, while an empty answer says
    // the option takes no value, and the word after it is completed as an ordinary one. Only
    // options with a value name get a case of their own; the last case catches the rest.
    QStringList cases;
    for (const QCommandLineOption& o : d.allOptions()) {
        if (o.valueName().isEmpty())
            continue;
        // The last name is taken as the long one: names "a" and "arch" give --arch. An option must
        // list its long name last for its case to match.
        const QString name = o.names().constLast();
        QString kind = CommandDescription::valueKind(o.valueName(), name);
        // Choices x and y become "words:x y", which _ovramodel_reply offers directly.
        if (kind == QLatin1String("choices"))
            kind = QStringLiteral("words:") + CommandDescription::optionChoices(name).join(QLatin1Char(' '));
        cases.append(QStringLiteral("--%1) echo \"%2\" ;;").arg(name, kind.isEmpty() ? QStringLiteral("none") : kind));
    }
    cases.append(QStringLiteral("*) echo \"\" ;;"));
    return cases.join(QLatin1Char(' '));
}

// What the command's arguments are: the kind of its first one.
QString argumentKind(const CommandDescription& d)
{
    // The order matters: no arguments allowed gives "none"; arguments allowed but not described
    // give "file"; otherwise the first one's kind stands for all positions.
    if (d.maxPositional == 0)
        return QStringLiteral("none");
    if (d.arguments.isEmpty())
        return QStringLiteral("file");
    const QString kind = CommandDescription::valueKind(d.arguments.constFirst().first);
    return kind.isEmpty() ? QStringLiteral("none") : kind;
}

} // namespace

QString BashCompletion::render()
{
    QStringList first{QStringLiteral("help"), QStringLiteral("version"), QStringLiteral("--help"),
                      QStringLiteral("--version")};
    QStringList groups;
    QString subcommands; // one case per group
    QString commands;    // one case per command: its options, value kinds and argument kind
    QString aliases;     // one case per alias
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        const QStringList words = c.description.name.split(QLatin1Char(' '));
        if (!first.contains(words.constFirst()))
            first.append(words.constFirst());
        for (const QString& alias : c.description.aliases()) {
            first.append(alias);
            aliases += QStringLiteral("        %1) echo \"%2\" ;;\n").arg(alias, c.description.name);
        }
        if (words.size() > 1 && !groups.contains(words.constFirst()))
            groups.append(words.constFirst());
        // One arg() call with all four texts fills the placeholders in a single pass, so a %1
        // inside an inserted text is not replaced.
        commands += QStringLiteral("        \"%1\")\n"
                                   "            case \"$2\" in\n"
                                   "                options) echo \"%2\" ;;\n"
                                   "                arguments) echo \"%3\" ;;\n"
                                   "                *) case \"$2\" in %4 esac ;;\n"
                                   "            esac ;;\n")
                        .arg(c.description.name, optionWords(c.description).join(QLatin1Char(' ')),
                             argumentKind(c.description), valueCases(c.description));
    }
    for (const QString& g : groups) {
        QStringList subs;
        for (const ToolCommands::Command& c : ToolCommands::all()) {
            const QStringList words = c.description.name.split(QLatin1Char(' '));
            if (words.size() > 1 && words.constFirst() == g)
                subs.append(words.at(1));
        }
        subcommands += QStringLiteral("        %1) echo \"%2\" ;;\n").arg(g, subs.join(QLatin1Char(' ')));
    }

    QString s = QStringLiteral("# bash completion for ovramodel; generated from the tool's command table.\n\n");
    s += QStringLiteral("_ovramodel_subcommands()\n{\n    case \"$1\" in\n") + subcommands +
         QStringLiteral("    esac\n}\n\n");
    // The last case prints an unknown word unchanged, so a full command name passes through the
    // alias step.
    s += QStringLiteral("_ovramodel_alias()\n{\n    case \"$1\" in\n") + aliases +
         QStringLiteral("        *) echo \"$1\" ;;\n    esac\n}\n\n");
    s += QStringLiteral("# COMMAND options | COMMAND arguments | COMMAND --OPTION: the words or the kind\n"
                        "_ovramodel_command()\n{\n    case \"$1\" in\n") +
         commands + QStringLiteral("    esac\n}\n\n");
    // In _ovramodel, "at" is the position of the command word: 1, or 2 after help, where
    // completion ends once the command is named. For "ovramodel remove al" the cursor is at word 2
    // and "at" is 1, so remove goes through the alias step and, if it is no group, on to its
    // argument kind; for package the script runs the tool's list --names. A group first takes its
    // next word into the command name. Only %1 and %2 are filled, so other shell text here must
    // not hold a percent sign followed by a digit.
    s += QStringLiteral(
             "# Names the tool reads from the installed catalogue and plug-in root, with\n"
             "# the --settings and --key-file already on the command line.\n"
             "_ovramodel_names()\n"
             "{\n"
             "    local i tool=\"${COMP_WORDS[0]}\" settings=() key=()\n"
             "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
             "        case \"${COMP_WORDS[i]}\" in\n"
             "            --settings) settings=( --settings \"${COMP_WORDS[i+1]}\" ) ;;\n"
             "            --key-file) key=( --key-file \"${COMP_WORDS[i+1]}\" ) ;;\n"
             "        esac\n"
             "    done\n"
             "    case \"$1\" in\n"
             "        resource) \"$tool\" resources --names --quiet \"${settings[@]}\" \"${key[@]}\" 2>/dev/null ;;\n"
             "        arch) \"$tool\" resources --arches --quiet \"${settings[@]}\" \"${key[@]}\" 2>/dev/null ;;\n"
             "        package) \"$tool\" list --names --quiet \"${settings[@]}\" 2>/dev/null ;;\n"
             "    esac\n"
             "}\n\n"
             "_ovramodel_reply()\n"
             "{\n"
             "    case \"$1\" in\n"
             "        words:*) COMPREPLY=( $(compgen -W \"${1#words:}\" -- \"$cur\") ) ;;\n"
             "        file) compopt -o filenames 2>/dev/null; COMPREPLY=( $(compgen -f -- \"$cur\") ) ;;\n"
             "        resource|arch|package) COMPREPLY=( $(compgen -W \"$(_ovramodel_names \"$1\")\" -- \"$cur\") ) ;;\n"
             "        *) COMPREPLY=() ;;\n"
             "    esac\n"
             "}\n\n"
             "_ovramodel()\n"
             "{\n"
             "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
             "    local at=1 command kind\n"
             "    COMPREPLY=()\n"
             "    if [[ ${COMP_WORDS[1]} == help ]]; then at=2; fi\n"
             "    if (( COMP_CWORD == at )); then\n"
             "        COMPREPLY=( $(compgen -W \"%1\" -- \"$cur\") )\n"
             "        return\n"
             "    fi\n"
             "    command=\"$(_ovramodel_alias \"${COMP_WORDS[at]}\")\"\n"
             "    case \" %2 \" in\n"
             "        *\" $command \"*)\n"
             "            if (( COMP_CWORD == at + 1 )); then\n"
             "                COMPREPLY=( $(compgen -W \"$(_ovramodel_subcommands \"$command\")\" -- \"$cur\") )\n"
             "                return\n"
             "            fi\n"
             "            command=\"$command ${COMP_WORDS[at+1]}\" ;;\n"
             "    esac\n"
             "    (( at == 2 )) && return\n"
             "    if [[ $prev == --* ]]; then\n"
             "        kind=\"$(_ovramodel_command \"$command\" \"$prev\")\"\n"
             "        if [[ -n $kind ]]; then\n"
             "            _ovramodel_reply \"$kind\"\n"
             "            return\n"
             "        fi\n"
             "    fi\n"
             "    if [[ $cur == -* ]]; then\n"
             "        COMPREPLY=( $(compgen -W \"$(_ovramodel_command \"$command\" options)\" -- \"$cur\") )\n"
             "        return\n"
             "    fi\n"
             "    _ovramodel_reply \"$(_ovramodel_command \"$command\" arguments)\"\n"
             "}\n"
             "complete -F _ovramodel ovramodel\n")
             .arg(first.join(QLatin1Char(' ')), groups.join(QLatin1Char(' ')));
    return s;
}
