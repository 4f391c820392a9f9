// The manual page and the bash completion script that the build writes from
// the command table: complete, valid, and what the tool itself would write.
#include "BashCompletion.h"
#include "ManualPage.h"
#include "ToolCommands.h"
#include "ToolFixture.h"

#include <QProcess>

namespace tooltest {
namespace {

// Compares the built manual page and completion script with what ManualPage::render() and
// BashCompletion::render() give now, then tries them in the programs that read them. The page goes
// through groff with warnings on; the script is sourced by a real bash through complete(). Both
// programs must therefore be installed where the tests run. The names to look for in the page come
// from ToolCommands::all(), so a new command or option is covered without a change here.
class DocumentationTest : public ToolFixture {
protected:
    // COMPREPLY after completing `words` at their last word, in a bash that
    // sourced the built script.
    QStringList complete(const QStringList& words)
    {
        QStringList quoted;
        for (const QString& w : words)
            quoted.append("'" + w + "'");
        // Sets the variables that bash hands to a completion function and calls the function
        // directly. For "ovramodel catalog k" COMP_WORDS has three entries and COMP_CWORD is 2,
        // the index of the word being completed.
        const QString script = QString("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; _ovramodel; "
                                       "printf '%s\\n' \"${COMPREPLY[@]}\"")
                                   .arg(OVRAMODEL_BASH_COMPLETION, quoted.join(' '))
                                   .arg(words.size() - 1);
        QProcess bash;
        // File names are completed relative to the working directory, so bash has to start where
        // the test writes its files.
        bash.setWorkingDirectory(dir());
        bash.start("bash", {"--norc", "-c", script});
        EXPECT_TRUE(bash.waitForFinished(20000));
        EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
        // With no candidates printf still writes one empty line; skipping empty parts turns that
        // into an empty list.
        return QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
};

TEST_F(DocumentationTest, ManualPageIsTheBuiltOneAndNamesEveryCommandAndOption)
{
    const QByteArray built = readFile(OVRAMODEL_MANUAL_PAGE);
    EXPECT_EQ(QString::fromUtf8(built), ManualPage::render()) << "the installed page is stale";
    const QString page = QString::fromUtf8(built);
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        SCOPED_TRACE(c.description.name.toStdString());
        EXPECT_TRUE(page.contains(".SS \"" + ManualPage::escape(c.description.name) + "\"\n"));
        for (const QCommandLineOption& o : c.description.allOptions()) {
            // Takes the last of an option's names as the long one, which the page shows in bold
            // after two escaped hyphens.
            const QString name = o.names().constLast();
            EXPECT_TRUE(page.contains("\\fB\\-\\-" + ManualPage::escape(name) + "\\fR")) << name.toStdString();
        }
        if (!c.description.examples.isEmpty()) {
            EXPECT_TRUE(page.contains(ManualPage::escape(c.description.examples.constFirst())));
        }
    }

    // groff reads it without a warning.
    QProcess groff;
    // -z suppresses the formatted page and -ww turns on the warnings, so text on standard error is
    // a complaint about the page.
    groff.start("groff", {"-man", "-ww", "-z", OVRAMODEL_MANUAL_PAGE});
    ASSERT_TRUE(groff.waitForFinished(20000));
    EXPECT_EQ(groff.exitCode(), 0);
    EXPECT_TRUE(groff.readAllStandardError().isEmpty());
}

TEST_F(DocumentationTest, EscapingKeepsTextFromReadingAsRequests)
{
    struct Row {
        QString text;
        QString escaped;
    };
    // To groff a line that opens with a dot or an apostrophe is a request; the zero-width \&
    // before it makes it text. A backslash starts an escape and so becomes \e. The C++ literals
    // double each backslash: the first result is the eight characters \-\-json.
    const std::vector<Row> rows = {
        {"--json", "\\-\\-json"},
        {".hidden request", "\\&.hidden request"},
        {"'quoted", "\\&'quoted"},
        {"a\\b", "a\\eb"},
        {"plain text", "plain text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        EXPECT_EQ(ManualPage::escape(row.text), row.escaped);
    }
}

TEST_F(DocumentationTest, BashCompletionOffersCommandsThenOptionsThenFiles)
{
    // The last two rows complete "cat" to this file, once as an argument and once as the value of
    // --settings.
    writeFile(dir() + "/catalog.json", "{}");
    EXPECT_EQ(readFile(OVRAMODEL_BASH_COMPLETION), BashCompletion::render().toUtf8()) << "the installed script is stale";
    struct Row {
        QStringList words;
        QStringList expected;
    };
    // Lists are compared in order, so version has to come before verify. After a group name such
    // as catalog the group's own commands are offered, and after help the commands that it can
    // explain.
    const std::vector<Row> rows = {
        {{"ovramodel", "pa"}, {"paths"}},
        {{"ovramodel", "ver"}, {"version", "verify"}},
        {{"ovramodel", "catalog", "k"}, {"keygen"}},
        {{"ovramodel", "repo", "p"}, {"pack"}},
        {{"ovramodel", "help", "lo"}, {"load"}},
        {{"ovramodel", "catalog", "keygen", "--f"}, {"--force"}},
        {{"ovramodel", "load", "--mo"}, {"--mode"}},
        {{"ovramodel", "paths", "--q"}, {"--quiet"}},
        {{"ovramodel", "catalog", "lint", "cat"}, {"catalog.json"}},
        {{"ovramodel", "paths", "--settings", "cat"}, {"catalog.json"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words.join(' ').toStdString());
        EXPECT_EQ(complete(row.words), row.expected);
    }
}

} // namespace
} // namespace tooltest
