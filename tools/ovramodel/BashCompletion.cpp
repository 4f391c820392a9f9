/*
 * Builds the completion script as one string from the command table. render() walks the table once
 * for the first words, the groups (commands of two words) and the options, then again per group
 * for its second words. The results become two shell lookup functions and the lists filled into
 * the main function, which calls those lookups while the user types.
 */
#include "BashCompletion.h"

#include "ToolCommands.h"

#include <QCommandLineOption>
#include <QStringList>

namespace {

// Returns the long options of one command and adds those that take a value to `takingValues`,
// which is shared by all commands and therefore kept free of duplicates. An option named "s" and
// "settings" with a value name gives only "--settings", in both lists.
QStringList optionWords(const CommandDescription& d, QStringList* takingValues)
{
    QStringList words;
    for (const QCommandLineOption& o : d.allOptions()) {
        for (const QString& n : o.names()) {
            if (n.size() == 1)
                continue;
            words.append(QStringLiteral("--") + n);
            if (!o.valueName().isEmpty() && !takingValues->contains(QStringLiteral("--") + n))
                takingValues->append(QStringLiteral("--") + n);
        }
    }
    return words;
}

} // namespace

QString BashCompletion::render()
{
    // These words are not taken from the table; the check in the loop keeps a table command of the
    // same name from appearing twice.
    QStringList first{QStringLiteral("help"), QStringLiteral("version"), QStringLiteral("--help"),
                      QStringLiteral("--version")};
    QStringList groups;
    QString subcommands; // one case per group
    QString options;     // one case per command
    QStringList takingValues;
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        const QStringList words = c.description.name.split(QLatin1Char(' '));
        if (!first.contains(words.constFirst()))
            first.append(words.constFirst());
        if (words.size() > 1 && !groups.contains(words.constFirst()))
            groups.append(words.constFirst());
        // The command name is quoted because it may hold a space: a group and its second word form
        // one case label.
        options += QStringLiteral("        \"%1\") echo \"%2\" ;;\n")
                       .arg(c.description.name, optionWords(c.description, &takingValues).join(QLatin1Char(' ')));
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
    s += QStringLiteral("_ovramodel_options()\n{\n    case \"$1\" in\n") + options + QStringLiteral("    esac\n}\n\n");
    // `at` is the position of the command word: 1, or 2 after "help". For a group the command
    // becomes both words, the label that _ovramodel_options expects. After "help" nothing follows
    // the command, so the function returns before options and file names. The value check comes
    // before the option check, so the word after "--settings" is completed as a file name.
    s += QStringLiteral(
             "_ovramodel()\n"
             "{\n"
             "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
             "    local at=1 command\n"
             "    COMPREPLY=()\n"
             "    if [[ ${COMP_WORDS[1]} == help ]]; then at=2; fi\n"
             "    if (( COMP_CWORD == at )); then\n"
             "        COMPREPLY=( $(compgen -W \"%1\" -- \"$cur\") )\n"
             "        return\n"
             "    fi\n"
             "    command=\"${COMP_WORDS[at]}\"\n"
             "    case \" %2 \" in\n"
             "        *\" $command \"*)\n"
             "            if (( COMP_CWORD == at + 1 )); then\n"
             "                COMPREPLY=( $(compgen -W \"$(_ovramodel_subcommands \"$command\")\" -- \"$cur\") )\n"
             "                return\n"
             "            fi\n"
             "            command=\"$command ${COMP_WORDS[at+1]}\" ;;\n"
             "    esac\n"
             "    (( at == 2 )) && return\n"
             "    case \"$prev\" in\n"
             "        %3) COMPREPLY=( $(compgen -f -- \"$cur\") ); return ;;\n"
             "    esac\n"
             "    if [[ $cur == -* ]]; then\n"
             "        COMPREPLY=( $(compgen -W \"$(_ovramodel_options \"$command\")\" -- \"$cur\") )\n"
             "        return\n"
             "    fi\n"
             "    COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
             "}\n"
             "complete -o filenames -F _ovramodel ovramodel\n")
             .arg(first.join(QLatin1Char(' ')), groups.join(QLatin1Char(' ')), takingValues.join(QLatin1Char('|')));
    return s;
}
