// "repo keygen", "repo pack" and "repo verify" over the publisher library.
#include "ToolFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace tooltest {
namespace {

// Runs the `repo` commands one after another as a publisher would, and checks exit status, JSON
// and text against the files left on disk. The fixture only lays out paths: content() writes the
// packages, and keys() names a folder that keygen has to fill first. Each test therefore goes from
// keygen to pack and, where it needs to, to verify, handing the key files along. Status 1 marks a
// command that failed at its work, status 2 an option value that is refused.
class RepoCommandsTest : public ToolFixture {
protected:
    // Two small packages to publish.
    QString content()
    {
        // Called anew for each pack. The files get the same bytes every time, so a second pack
        // publishes unchanged content and only the index moves on.
        const QString c = dir() + "/content";
        writeFile(c + "/pkg-a/a.txt", "alpha\n");
        writeFile(c + "/pkg-a/sub/b.bin", QByteArray(4096, 'b'));
        writeFile(c + "/pkg-b/c.txt", "gamma\n");
        return c;
    }
    QString keys() const { return dir() + "/keys"; }
};

TEST_F(RepoCommandsTest, KeygenPackAndVerifyMakeASoundRepository)
{
    const ToolResult keygen = tool({"repo", "keygen", "--out", keys(), "--json"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.describe();
    const QJsonObject k = keygen.json();
    const QString pem = k.value("privateKeyFile").toString();
    EXPECT_EQ(pem, keys() + "/repository.pem");
    // The mask takes out the group's and others' read and write bits, and none may be set. The
    // owner's own bits are not looked at.
    EXPECT_EQ(QFileInfo(pem).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                              QFileDevice::WriteOther),
              QFileDevice::Permissions());
    // The file may end in a newline, hence the trim. Otherwise it must hold the very text that the
    // JSON gives.
    EXPECT_EQ(readFile(k.value("publicKeyFile").toString()).trimmed(), k.value("publicKey").toString().toLatin1());
    // Looks through the raw output, not one JSON field, so the private key may not turn up
    // anywhere in it.
    EXPECT_FALSE(keygen.out.contains("PRIVATE KEY")) << keygen.describe();

    const QString repo = dir() + "/repo";
    const ToolResult pack = tool({"repo", "pack", content(), "--out", repo, "--key", pem, "--format", "tar.zst", "--json"});
    ASSERT_EQ(pack.exitCode, 0) << pack.describe();
    const QJsonObject p = pack.json();
    // A folder without an earlier index starts at serial 1.
    EXPECT_EQ(p.value("serial").toInt(), 1);
    EXPECT_EQ(p.value("format").toString(), "tar.zst");
    QStringList names;
    for (const QJsonValue& v : p.value("packages").toArray()) {
        names.append(v.toObject().value("package").toString());
        EXPECT_TRUE(QFileInfo(repo + "/" + v.toObject().value("file").toString()).isFile());
        EXPECT_TRUE(v.toObject().value("file").toString().endsWith(".tar.zst"));
    }
    // Compared as a list, so the order counts as well as the names.
    EXPECT_EQ(names, QStringList({"pkg-a", "pkg-b"}));

    const ToolResult verify = tool({"repo", "verify", repo, "--public-key", keys() + "/repository.pub", "--json"});
    ASSERT_EQ(verify.exitCode, 0) << verify.describe();
    EXPECT_TRUE(verify.json().value("ok").toBool());
    EXPECT_EQ(verify.json().value("packages").toArray().size(), 2);

    // The key from the environment, and the serial counting on.
    runner().setEnv("OVRA_REPOSITORY_KEY", pem);
    // No --key here, so the path must come from the variable set above. The same folder still
    // holds the first index, and its serial 1 makes this one 2.
    const ToolResult again = tool({"repo", "pack", content(), "--out", repo, "--json"});
    ASSERT_EQ(again.exitCode, 0) << again.describe();
    EXPECT_EQ(again.json().value("serial").toInt(), 2);

    // The public key as text, and a repository named by the settings.
    const QString publicKey = k.value("publicKey").toString();
    EXPECT_EQ(tool({"repo", "verify", "file://" + repo, "--public-key", publicKey}).exitCode, 0);
    deployment().setSetting("repository/url", "file://" + repo);
    deployment().setSetting("repository/publicKey", publicKey);
    const ToolResult fromSettings = tool({"repo", "verify", "--settings", deployment().settingsFile()});
    EXPECT_EQ(fromSettings.exitCode, 0) << fromSettings.describe();
    // Serial 2 shows that the settings led to the folder packed twice above.
    EXPECT_TRUE(fromSettings.outText().contains("serial 2")) << fromSettings.describe();
}

TEST_F(RepoCommandsTest, VerifyReportsTamperingAndForeignKeys)
{
    ASSERT_EQ(tool({"repo", "keygen", "--out", keys()}).exitCode, 0);
    ASSERT_EQ(tool({"repo", "keygen", "--out", dir() + "/other"}).exitCode, 0);
    const QString repo = dir() + "/repo";
    ASSERT_EQ(tool({"repo", "pack", content(), "--out", repo, "--key", keys() + "/repository.pem"}).exitCode, 0);

    // A well-formed key that did not sign this index: the refusal must come from the signature,
    // not from reading the key.
    const ToolResult foreign = tool({"repo", "verify", repo, "--public-key", dir() + "/other/repository.pub"});
    EXPECT_EQ(foreign.exitCode, 1) << foreign.describe();
    EXPECT_TRUE(foreign.errText().contains("does not verify")) << foreign.describe();

    const QStringList archives = QDir(repo).entryList({"pkg-b-*"}, QDir::Files);
    ASSERT_EQ(archives.size(), 1);
    {
        // The inner block closes the file, so the added byte is on disk before the tool reads it.
        QFile f(repo + "/" + archives.first());
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    const ToolResult tampered = tool({"repo", "verify", repo, "--public-key", keys() + "/repository.pub", "--json"});
    EXPECT_EQ(tampered.exitCode, 1) << tampered.describe();
    const QJsonArray problems = tampered.json().value("problems").toArray();
    // Exactly one problem: the archive of pkg-a is untouched and must not be reported along with
    // pkg-b.
    ASSERT_EQ(problems.size(), 1) << tampered.describe();
    EXPECT_TRUE(problems.at(0).toString().startsWith("pkg-b:")) << tampered.describe();
    // Status 1 names its reason on standard error under --json too.
    EXPECT_TRUE(tampered.errText().contains("pkg-b:")) << tampered.describe();
    EXPECT_EQ(tampered.json().value("category").toString(), "verify-archive") << tampered.describe();
    // Text that is neither a key nor a key file gets a category of its own, key-error, so scripts
    // can tell it from a damaged repository.
    const ToolResult badKey = tool({"repo", "verify", repo, "--public-key", "not-base64", "--json"});
    EXPECT_EQ(badKey.exitCode, 1) << badKey.describe();
    EXPECT_FALSE(badKey.errText().trimmed().isEmpty()) << badKey.describe();
    EXPECT_EQ(badKey.json().value("category").toString(), "key-error") << badKey.describe();

    // A second keygen into the same folder keeps the first key.
    const QByteArray pem = readFile(keys() + "/repository.pem");
    const ToolResult twice = tool({"repo", "keygen", "--out", keys()});
    EXPECT_EQ(twice.exitCode, 1) << twice.describe();
    // The status alone would not show that the file was left as it was, so its bytes are compared.
    EXPECT_EQ(readFile(keys() + "/repository.pem"), pem);
    EXPECT_NE(tool({"repo", "verify", repo, "--public-key", "not-base64"}).exitCode, 0);
    EXPECT_EQ(tool({"repo", "pack", content(), "--out", repo, "--key", dir() + "/none.pem"}).exitCode, 1);
}

TEST_F(RepoCommandsTest, PackSignsWithEveryKeyAndVerifySaysWhichKeysSigned)
{
    ASSERT_EQ(tool({"repo", "keygen", "--out", dir() + "/old"}).exitCode, 0);
    ASSERT_EQ(tool({"repo", "keygen", "--out", dir() + "/new"}).exitCode, 0);
    ASSERT_EQ(tool({"repo", "keygen", "--out", dir() + "/stranger"}).exitCode, 0);
    // Trimmed because the keys are joined into one argument below and compared with the JSON,
    // where a newline would get in the way.
    const QString oldPub = readFile(dir() + "/old/repository.pub").trimmed();
    const QString newPub = readFile(dir() + "/new/repository.pub").trimmed();
    const QString strangerPub = readFile(dir() + "/stranger/repository.pub").trimmed();
    const QString repo = dir() + "/repo";
    // --key is given twice, and the index gets one signature for each key.
    const ToolResult pack = tool({"repo", "pack", content(), "--out", repo, "--key", dir() + "/old/repository.pem", "--key",
                                  dir() + "/new/repository.pem", "--expires-in", "3", "--json"});
    ASSERT_EQ(pack.exitCode, 0) << pack.describe();
    EXPECT_EQ(pack.json().value("signatures").toInt(), 2) << pack.describe();
    const QDateTime expires = QDateTime::fromString(pack.json().value("expires").toString(), Qt::ISODate);
    // Three days are 3 * 86400 = 259200 seconds. The 120 seconds allow for the time between
    // packing and this check.
    EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(expires), 3 * 86400, 120) << pack.describe();

    // The stranger stands between the two signers, so a check that stopped at the first key
    // without a signature would lose the new one. The JSON lists keep the order given here.
    const ToolResult verify = tool({"repo", "verify", repo, "--public-key", oldPub + "," + strangerPub + "," + newPub, "--json"});
    ASSERT_EQ(verify.exitCode, 0) << verify.describe();
    EXPECT_EQ(verify.json().value("signedBy").toArray(), QJsonArray({oldPub, newPub})) << verify.describe();
    EXPECT_EQ(verify.json().value("notSignedBy").toArray(), QJsonArray({strangerPub})) << verify.describe();
    // Separated by a space this time, where the command above used commas. One key that signed is
    // enough for status 0; with the stranger alone it is 1.
    const ToolResult text = tool({"repo", "verify", repo, "--public-key", newPub + " " + strangerPub});
    EXPECT_EQ(text.exitCode, 0) << text.describe();
    EXPECT_TRUE(text.outText().contains("signed by " + newPub + "\n")) << text.describe();
    EXPECT_TRUE(text.outText().contains("not signed by " + strangerPub + "\n")) << text.describe();
    EXPECT_EQ(tool({"repo", "verify", repo, "--public-key", strangerPub}).exitCode, 1);

    // Zero, a negative number, one that is too large and a word: each is refused as usage, with
    // status 2 and the option named.
    for (const char* days : {"0", "-2", "3651", "soon"}) {
        SCOPED_TRACE(days);
        const ToolResult bad = tool({"repo", "pack", content(), "--out", repo, "--key", dir() + "/old/repository.pem",
                                     "--expires-in", days});
        EXPECT_EQ(bad.exitCode, 2) << bad.describe();
        EXPECT_TRUE(bad.errText().contains("--expires-in")) << bad.describe();
    }
}

TEST_F(RepoCommandsTest, PackRefusesASerialThatLeavesNoRoomForALaterOne)
{
    ASSERT_EQ(tool({"repo", "keygen", "--out", keys()}).exitCode, 0);
    const QString repo = dir() + "/repo";
    struct Row {
        // Text, because it is pasted into the JSON as it stands; numbers this large would lose
        // digits in a double.
        const char* previous;
        bool packs;
    };
    const Row rows[] = {
        {"18446744073709551615", false}, // 2^64 - 1: the next would wrap to 0
        {"18446744073709551614", false}, // the next would be 2^64 - 1, the last ever
        {"18446744073709551613", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.previous);
        // Each row starts with no archive or index from the row before.
        QDir(repo).removeRecursively();
        // Written by hand and without a signature: pack takes the previous serial from the index
        // file alone.
        writeFile(repo + "/index.json", QByteArray(R"({"format": 2, "serial": )") + row.previous + R"(, "packages": {}})");
        const QByteArray before = readFile(repo + "/index.json");
        const ToolResult r = tool({"repo", "pack", content(), "--out", repo, "--key", keys() + "/repository.pem"});
        if (row.packs) {
            EXPECT_EQ(r.exitCode, 0) << r.describe();
            // 18446744073709551613 + 1, told to the last digit. A detour through a double would
            // round it to 2^64 and the text would not match.
            EXPECT_TRUE(r.outText().contains("serial 18446744073709551614")) << r.describe();
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.describe();
            EXPECT_TRUE(r.errText().contains("would refuse every later index")) << r.describe();
            // A refusal must come before anything is written, so the old index is still there byte
            // for byte.
            EXPECT_EQ(readFile(repo + "/index.json"), before) << "the index was replaced";
        }
    }
}

TEST_F(RepoCommandsTest, WritesThatFailSayTheSystemsReason)
{
    ASSERT_EQ(tool({"repo", "keygen", "--out", keys()}).exitCode, 0);
    // A plain file where a folder is needed makes creating one below it fail with "Not a
    // directory", even for root, whom missing permissions would not stop.
    writeFile(dir() + "/plain-file", "x");
    struct Row {
        const char* label;
        QStringList arguments;
        // Compared with case: keygen writes "cannot create" and pack "Cannot create". The end is
        // the system's own wording for the error.
        QString fragment;
    };
    const std::vector<Row> rows = {
        {"key folder below a file", {"repo", "keygen", "--out", dir() + "/plain-file/keys"},
         "cannot create " + dir() + "/plain-file/keys: Not a directory"},
        {"repository folder below a file",
         {"repo", "pack", content(), "--out", dir() + "/plain-file/repo", "--key", keys() + "/repository.pem"},
         "Cannot create " + dir() + "/plain-file/repo: Not a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ToolResult r = tool(row.arguments);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        // The path and the reason must stand together in one message, so that a user sees which
        // folder failed and why.
        EXPECT_TRUE(r.errText().contains(row.fragment)) << r.describe();
    }
}

} // namespace
} // namespace tooltest
