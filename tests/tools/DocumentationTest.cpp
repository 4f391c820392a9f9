// The manual page and the bash completion script that the build writes from
// the command table: complete, valid, and what the tool itself would write.
#include "BashCompletion.h"
#include "ManualPage.h"
#include "ToolCommands.h"
#include "ToolFixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace tooltest {
namespace {

class DocumentationTest : public ToolFixture {
protected:
    // COMPREPLY after completing `words` at their last word, in a bash that
    // sourced the built script.
    QStringList complete(const QStringList& words, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        QStringList quoted;
        for (const QString& w : words)
            quoted.append("'" + w + "'");
        const QString script = QString("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; _ovramodel; "
                                       "printf '%s\\n' \"${COMPREPLY[@]}\"")
                                   .arg(OVRAMODEL_BASH_COMPLETION, quoted.join(' '))
                                   .arg(words.size() - 1);
        QProcess bash;
        bash.setProcessEnvironment(env);
        bash.setWorkingDirectory(dir());
        bash.start("bash", {"--norc", "-c", script});
        EXPECT_TRUE(bash.waitForFinished(20000));
        EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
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
            const QString name = o.names().constLast();
            EXPECT_TRUE(page.contains("\\fB\\-\\-" + ManualPage::escape(name) + "\\fR")) << name.toStdString();
        }
        if (!c.description.examples.isEmpty()) {
            EXPECT_TRUE(page.contains(ManualPage::escape(c.description.examples.constFirst())));
        }
    }

    // groff renders it for a terminal without a warning.
    QProcess groff;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    groff.setProcessEnvironment(env);
    groff.start("groff", {"-man", "-Tutf8", "-ww", OVRAMODEL_MANUAL_PAGE});
    ASSERT_TRUE(groff.waitForFinished(20000));
    EXPECT_EQ(groff.exitCode(), 0);
    EXPECT_EQ(groff.readAllStandardError(), QByteArray());
    EXPECT_FALSE(groff.readAllStandardOutput().isEmpty());
}

TEST_F(DocumentationTest, ManualPageNamesItsFilesEveryVariableAndTheAliases)
{
    const QString page = QString::fromUtf8(readFile(OVRAMODEL_MANUAL_PAGE));
    const int environment = page.indexOf(".SH ENVIRONMENT\n");
    const int files = page.indexOf(".SH FILES\n");
    ASSERT_GE(environment, 0);
    ASSERT_GT(files, environment);
    const QString environmentSection = page.mid(environment, files - environment);
    for (const QString& v : CommandDescription::environmentVariables()) {
        SCOPED_TRACE(v.toStdString());
        EXPECT_TRUE(environmentSection.contains(".TP\n\\fB" + ManualPage::escape(v) + "\\fR\n"));
        EXPECT_FALSE(CommandDescription::environmentHelp(v).isEmpty());
    }
    // Every variable a command's help names is one the manual explains.
    for (const ToolCommands::Command& c : ToolCommands::all()) {
        for (const QString& v : c.description.environment)
            EXPECT_TRUE(CommandDescription::environmentVariables().contains(v)) << v.toStdString();
    }
    const QString filesSection = page.mid(files);
    for (const char* path : {"plugins.ini", "catalog.key", "repository.pem", "ovra/plugins/", "ROOT/.ovra/", "records/",
                             "manifests/", "partial/", "staging/", "trash/", "locks/", "serial/"})
        EXPECT_TRUE(filesSection.contains(ManualPage::escape(path))) << path;
    EXPECT_TRUE(page.contains(".B ovramodel ls\n")) << "the list alias";
    EXPECT_TRUE(page.contains(".B ovramodel rm\n")) << "the remove alias";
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

TEST_F(DocumentationTest, BashCompletionOffersOptionValuesAndNamesFromTheInstalledCatalogue)
{
    installSample();
    writeFile(dir() + "/catalog.json", "{}");
    // The script asks the tool on PATH, with the deployment of the
    // environment or of the --settings and --key-file already typed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", QFileInfo(ToolRunner::executable()).absolutePath() + ":" + env.value("PATH"));
    // A home of its own, so that only what is named finds the deployment.
    env.insert("HOME", dir() + "/elsewhere");
    env.insert("XDG_CONFIG_HOME", dir() + "/elsewhere/config");
    env.insert("XDG_DATA_HOME", dir() + "/elsewhere/data");
    for (const char* variable : {"OVRA_SETTINGS", "OVRA_CATALOG_KEY_FILE", "OVRA_LIBRARY", "XDG_CONFIG_DIRS"})
        env.remove(variable);
    QProcessEnvironment withDeployment = env;
    withDeployment.insert("OVRA_SETTINGS", deployment().settingsFile());
    withDeployment.insert("OVRA_CATALOG_KEY_FILE", deployment().keyFile());
    struct Row {
        QStringList words;
        QStringList expected;
        bool fromEnvironment;
    };
    const QString settings = deployment().settingsFile();
    const QString key = deployment().keyFile();
    const std::vector<Row> rows = {
        {{"ovramodel", "load", "--arch", ""}, {"arm64", "x86"}, true},
        {{"ovramodel", "paths", "--arch", "ar"}, {"arm64"}, true},
        {{"ovramodel", "load", "al"}, {"alpha"}, true},
        {{"ovramodel", "load", "alpha", "v"}, {"vision"}, true},
        {{"ovramodel", "update", "b"}, {"beta"}, true},
        {{"ovramodel", "load", "--settings", settings, "--key-file", key, "l"}, {"lonely"}, false},
        {{"ovramodel", "load", "l"}, {}, false}, // no deployment: nothing to offer
        {{"ovramodel", "remove", "vision-"}, {"vision-ov", "vision-tfl"}, true},
        {{"ovramodel", "rm", "--settings", settings, "tnn"}, {"tnn-runtime"}, false},
        {{"ovramodel", "verify", "beta"}, {"beta-model"}, true},
        {{"ovramodel", "load", "--mode", ""}, {"download", "installed-only"}, true},
        {{"ovramodel", "repo", "pack", "--format", "tar"}, {"tar.gz", "tar.zst"}, true},
        {{"ovramodel", "load", "--timeout", ""}, {}, true},
        {{"ovramodel", "l"}, {"load", "list", "ls"}, true},
        {{"ovramodel", "ls", "--n"}, {"--names"}, true},
        {{"ovramodel", "resources", "--a"}, {"--arch", "--arches"}, true},
        {{"ovramodel", "paths", "--settings", "cat"}, {"catalog.json"}, true},
        {{"ovramodel", "catalog", "lint", "--arch", "x"}, {"x86"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words.join(' ').toStdString());
        EXPECT_EQ(complete(row.words, row.fromEnvironment ? withDeployment : env), row.expected);
    }
}

} // namespace
} // namespace tooltest
