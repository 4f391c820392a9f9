// What every command shares: help texts, the version, and bad usage
// answered with exit status 2 before anything is done.
#include "ToolCommands.h"
#include "ToolFixture.h"

#include <QFileInfo>

namespace tooltest {
namespace {

class CliConventionsTest : public ToolFixture {};

TEST_F(CliConventionsTest, EveryCommandHasACompleteHelp)
{
    const ToolResult top = tool({"--help"});
    ASSERT_EQ(top.exitCode, 0) << top.describe();
    EXPECT_TRUE(top.outText().startsWith("Usage: ovramodel COMMAND")) << top.describe();
    for (const char* section : {"Exit status:", "Environment:", "Examples:", "man ovramodel"})
        EXPECT_TRUE(top.outText().contains(section)) << section;

    // Walks the tool's own command table, so a command added there is held to these rules without
    // a change here.
    for (const ToolCommands::Command& command : ToolCommands::all()) {
        // A name may have two words, such as "catalog encrypt", which the tool expects as separate
        // arguments.
        const QStringList words = command.description.name.split(' ');
        SCOPED_TRACE(command.description.name.toStdString());
        // The spaces around the name keep it from matching inside a longer word: "  load " is not
        // found in "  loading".
        EXPECT_TRUE(top.outText().contains("  " + command.description.name + " ")) << "not in the command list";

        const ToolResult help = tool(words + QStringList{"--help"});
        EXPECT_EQ(help.exitCode, 0) << help.describe();
        // Help that was asked for is regular output, so nothing may appear on standard error.
        EXPECT_TRUE(help.err.isEmpty()) << help.describe();
        const QString text = help.outText();
        EXPECT_TRUE(text.startsWith("Usage: ovramodel " + command.description.name + " [OPTIONS]")) << help.describe();
        // The leading newlines tie each heading to the start of a line, so a mention in running
        // text does not count.
        for (const char* section : {"\nOptions:\n", "  -h, --help", "  -q, --quiet", "\nExit status:\n  0  ",
                                    "\n  2  bad usage", "\nExamples:\n  ovramodel ", "man ovramodel"})
            EXPECT_TRUE(text.contains(section)) << section << "\n" << help.describe();
        if (command.description.common & CommandDescription::JsonOption) {
            EXPECT_TRUE(text.contains("--json")) << help.describe();
        }
        // "help COMMAND" says the same.
        const ToolResult viaHelp = tool(QStringList{"help"} + words);
        EXPECT_EQ(viaHelp.out, help.out);
    }
}

TEST_F(CliConventionsTest, VersionNamesTheProjectVersion)
{
    for (const char* spelling : {"--version", "version"}) {
        SCOPED_TRACE(spelling);
        const ToolResult r = tool({spelling});
        EXPECT_EQ(r.exitCode, 0);
        // The macro must expand to a plain string literal, because it is joined with its
        // neighbours at compile time.
        EXPECT_EQ(r.outText(), QStringLiteral("ovramodel " OVRA_PROJECT_VERSION "\n"));
        EXPECT_TRUE(r.err.isEmpty()) << r.describe();
    }
}

TEST_F(CliConventionsTest, BadUsageExitsTwoWithAMessageAndDoesNothing)
{
    // Passed as the output folder by the keygen and pack rows below, each of which has one other
    // mistake. If a command began its work before it had checked all its arguments, this path
    // would appear.
    const QString out = dir() + "/should-not-exist";
    struct Row {
        QStringList arguments;
        QString fragment;
    };
    // Each row holds a fragment of the message, so the wording around it may change. Some rows
    // also fix which complaint wins: with "--settings x.ini list" it is the position of the
    // option, not whether x.ini exists.
    const std::vector<Row> rows = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"catalog"}, "'catalog' needs a command: encrypt, decrypt, keygen, lint"},
        {{"repo", "publish"}, "unknown command 'repo publish'"},
        {{"--settings", "x.ini", "list"}, "options follow the command"},
        {{"paths"}, "missing argument"},
        {{"paths", "--frob", "alpha"}, "unknown option '--frob'"},
        {{"paths", "alpha", "--settings"}, "option '--settings' needs a value"},
        {{"list", "--settings="}, "--settings needs a non-empty value"},
        {{"list", "--settings", dir() + "/no-such.ini"}, "the settings file " + dir() + "/no-such.ini does not exist"},
        {{"paths", "alpha", "--settings", dir()}, "is not a file"},
        {{"version", "extra"}, "unexpected argument 'extra'"},
        {{"remove"}, "missing argument"},
        {{"remove", "a", "--lock-timeout", "soon"}, "--lock-timeout"},
        {{"load", "alpha", "--mode", "sometimes"}, "--mode must be download or installed-only"},
        {{"load", "alpha", "--timeout", "0"}, "--timeout must be"},
        {{"catalog", "encrypt", "in.json"}, "missing arguments"},
        {{"catalog", "keygen", out, "--key", "00"}, "unknown option '--key'"},
        {{"catalog", "lint", "x.json", "--arch="}, "--arch needs a non-empty key"},
        {{"repo", "keygen"}, "--out DIR is required"},
        {{"repo", "pack", "content", "--out", out, "--format", "rar"}, "--format must be tar.gz, tar.zst or zip"},
        {{"demo", "extra"}, "unexpected argument 'extra'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const ToolResult r = tool(row.arguments);
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        // A script that reads standard output must not take an error for a result, so the message
        // goes to standard error alone, together with a pointer to the help.
        EXPECT_TRUE(r.out.isEmpty()) << r.describe();
        EXPECT_TRUE(r.errText().contains(row.fragment)) << r.describe();
        EXPECT_TRUE(r.errText().contains("--help'")) << r.describe();
    }
    // Looked at once, after all the rows, since none of them may create it.
    EXPECT_FALSE(QFileInfo::exists(out));
}

} // namespace
} // namespace tooltest
