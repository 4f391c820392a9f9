// "catalog keygen", "catalog encrypt" and "catalog decrypt": key files and
// the config.json form, checked with the component's own key reader and AES.
#include "TestDeployment.h"
#include "ToolFixture.h"

#include "catalog/CatalogKeyFile.h"
#include "host/ZOpensslAesEncrypt.h"

#include <QFile>
#include <QFileInfo>

namespace tooltest {
namespace {

// Runs the key and catalogue commands through tool() and judges them by exit status, by the two
// output streams and by the files left in the fixture's folder. Results are checked by a second
// route: keys are read back with CatalogKeyFile and ciphertext is opened with ZOpensslAesEncrypt,
// so an encrypt and a decrypt that merely agreed with each other would not pass. The encryption
// tests make their key with keygen first, since the tool and the check must use the same key and
// IV. A refusal is exit status 1 with a reason on standard error, and the target file stays as it
// was.
class CatalogCommandsTest : public ToolFixture {
protected:
    QString path(const QString& name) const { return dir() + "/" + name; }
};

// Mode 0600 in Unix terms.
const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Group and other bits stay in the result, so a file with mode 0640 compares unequal to
// kOwnerOnly.
QFileDevice::Permissions permissionsOf(const QString& file)
{
    // Qt adds the "user" bits as copies of the owner's.
    return QFileInfo(file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

TEST_F(CatalogCommandsTest, KeygenWritesAnOwnerOnlyKeyFileAndKeepsAnExistingOne)
{
    const QString file = path("catalog.key");
    const ToolResult made = tool({"catalog", "keygen", file});
    ASSERT_EQ(made.exitCode, 0) << made.describe();
    EXPECT_EQ(permissionsOf(file), kOwnerOnly);
    SecretBytes key;
    SecretBytes iv;
    // Must stop the test on failure: an empty key would be found in any output, and the two
    // searches below would then fail for the wrong reason.
    ASSERT_TRUE(CatalogKeyFile::read(file, key, iv));
    // The key is never shown.
    EXPECT_FALSE(made.out.toLower().contains(key.bytes().toHex())) << made.describe();
    // toHex() gives lower-case digits, so the output is lowered before the search and a key
    // printed in capitals would be found too.
    EXPECT_FALSE(made.err.toLower().contains(key.bytes().toHex())) << made.describe();

    // The raw bytes serve twice: they must be unchanged after the refusal and changed after
    // --force.
    const QByteArray before = readFile(file);
    const ToolResult refused = tool({"catalog", "keygen", file});
    EXPECT_EQ(refused.exitCode, 1) << refused.describe();
    EXPECT_TRUE(refused.errText().contains("--force")) << refused.describe();
    EXPECT_EQ(readFile(file), before);

    // Loosens the mode to 0644 first, so the check after --force shows that overwriting narrows
    // the permissions of an existing file instead of keeping them.
    QFile::setPermissions(file, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const ToolResult forced = tool({"catalog", "keygen", "--force", "--json", file});
    ASSERT_EQ(forced.exitCode, 0) << forced.describe();
    EXPECT_EQ(forced.json().value("keyFile").toString(), file);
    EXPECT_NE(readFile(file), before);
    EXPECT_EQ(permissionsOf(file), kOwnerOnly);
    SecretBytes newKey;
    ASSERT_TRUE(CatalogKeyFile::read(file, newKey, iv));
    // Different file bytes could come from a new IV alone. Comparing the keys shows that the key
    // itself was replaced.
    EXPECT_NE(newKey.bytes(), key.bytes());
}

TEST_F(CatalogCommandsTest, KeygenMakesMissingFoldersForItsOwnerOnly)
{
    // Two levels are missing here, so the loop below also covers deploy, the folder made on the
    // way to the innermost one.
    const QString file = path("deploy/keys/catalog.key");
    const ToolResult made = tool({"catalog", "keygen", file});
    ASSERT_EQ(made.exitCode, 0) << made.describe();
    EXPECT_EQ(permissionsOf(file), kOwnerOnly);
    for (const QString& folder : {path("deploy"), path("deploy/keys")}) {
        SCOPED_TRACE(folder.toStdString());
        // A folder needs the execute bit to be entered, so the expected mode is 0700 where the
        // file has 0600.
        EXPECT_EQ(permissionsOf(folder), kOwnerOnly | QFileDevice::ExeOwner);
    }
    SecretBytes key;
    SecretBytes iv;
    EXPECT_TRUE(CatalogKeyFile::read(file, key, iv));
}

TEST_F(CatalogCommandsTest, KeygenThatCannotWriteSaysTheSystemsReason)
{
    // A plain file where a folder is needed makes the creation fail for root as well, which a
    // folder without write permission would not do.
    writeFile(path("plain-file"), "x");
    struct Row {
        const char* label;
        QString file;
        QString fragment;
    };
    // In the first row the folder to create lies below a plain file; in the second it is the plain
    // file itself. Both messages name the folder and not the key file, and end with the system's
    // English error text.
    const std::vector<Row> rows = {
        {"a folder on the path is a file", path("plain-file/sub/catalog.key"),
         "cannot create " + path("plain-file/sub") + ": Not a directory"},
        {"the key file's folder is a file", path("plain-file/catalog.key"),
         "cannot create " + path("plain-file") + ": Not a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ToolResult r = tool({"catalog", "keygen", row.file});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(r.errText().contains(row.fragment)) << r.describe();
        EXPECT_TRUE(r.out.isEmpty()) << r.describe();
    }
}

TEST_F(CatalogCommandsTest, EncryptAndDecryptRoundTripThroughFilesAndStandardStreams)
{
    const QString keyFile = path("catalog.key");
    ASSERT_EQ(tool({"catalog", "keygen", keyFile}).exitCode, 0);
    SecretBytes key;
    SecretBytes iv;
    ASSERT_TRUE(CatalogKeyFile::read(keyFile, key, iv));
    const QByteArray document = sampleCatalog();
    writeFile(path("catalog.json"), document);

    const ToolResult encrypted = tool({"catalog", "encrypt", path("catalog.json"), path("config.json"), "--key-file", keyFile});
    ASSERT_EQ(encrypted.exitCode, 0) << encrypted.describe();
    // With a named output file nothing may appear on standard output, which carries the document
    // when the output is "-".
    EXPECT_TRUE(encrypted.out.isEmpty());
    QByteArray plain;
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, readFile(path("config.json")), plain));
    EXPECT_EQ(plain, document);

    const ToolResult toStdout = tool({"catalog", "decrypt", path("config.json"), "-", "--key-file", keyFile});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.describe();
    EXPECT_EQ(toStdout.out, document);

    // The second argument of tool() is what the process reads from standard input, so this run
    // touches no file but the key file.
    const ToolResult streams = tool({"catalog", "encrypt", "-", "-", "--key-file", keyFile}, document);
    ASSERT_EQ(streams.exitCode, 0) << streams.describe();
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, streams.out, plain));
    EXPECT_EQ(plain, document);

    // Takes the ciphertext just as it came off standard output, which shows that the two commands
    // can be joined by a pipe.
    const ToolResult back = tool({"catalog", "decrypt", "-", path("back.json"), "--key-file", keyFile}, streams.out);
    ASSERT_EQ(back.exitCode, 0) << back.describe();
    EXPECT_EQ(readFile(path("back.json")), document);

    // The key file from the environment when no option names one.
    runner().setEnv("OVRA_CATALOG_KEY_FILE", keyFile);
    // Comes last because the variable stays set in the runner for the calls that follow.
    const ToolResult fromEnv = tool({"catalog", "decrypt", path("config.json"), "-"});
    ASSERT_EQ(fromEnv.exitCode, 0) << fromEnv.describe();
    EXPECT_EQ(fromEnv.out, document);
}

TEST_F(CatalogCommandsTest, CatalogCommandsRefuseWhatTheyCannotDoAndWriteNothing)
{
    const QString keyFile = path("catalog.key");
    const QString otherKey = path("other.key");
    // The two runs give different keys. config.json is encrypted under the first, so the row that
    // names other.key is the ordinary case of a wrong key.
    ASSERT_EQ(tool({"catalog", "keygen", keyFile}).exitCode, 0);
    ASSERT_EQ(tool({"catalog", "keygen", otherKey}).exitCode, 0);
    writeFile(path("catalog.json"), sampleCatalog());
    writeFile(path("array.json"), "[\"alpha\"]");
    // The section name is right, but the key is two bytes long and there is no iv line.
    writeFile(path("bad.key"), "[catalog]\nkey=00ff\n");
    ASSERT_EQ(tool({"catalog", "encrypt", path("catalog.json"), path("config.json"), "--key-file", keyFile}).exitCode, 0);
    // A wrong key that passes the padding check: the result is no catalogue.
    const QByteArray knownKey(32, 'a');
    // Together with the 32-byte key this gives the sizes that AES-256 in CBC mode takes; in the
    // file they become 64 and 32 hex digits.
    const QByteArray knownIv(16, 'b');
    writeFile(path("known.key"), "[catalog]\nkey=" + knownKey.toHex() + "\niv=" + knownIv.toHex() + "\n");
    // The same mode as keygen gives its files, so this row turns on the decrypted content and not
    // on the key file.
    QFile::setPermissions(path("known.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Padding alone does not reveal every wrong key: a last byte that happens to decrypt to 01 is
    // valid PKCS#7 padding, about one case in 256. This text stands for such a case, so decrypt
    // has to look at the content too.
    writeFile(path("fits.txt"),
              ovratest::TestDeployment::encryptUnderAKeyWhosePaddingFits(knownKey, knownIv, sampleCatalog()));

    struct Row {
        QStringList arguments;
        QString fragment;
    };
    // The rows share one output path, and a file that a refused command left there would also fail
    // the rows after it.
    const QString out = path("out.txt");
    // The rows go from the key file to the input and then to decryption. array.json is valid JSON,
    // but its root is an array; catalog.json given to decrypt is plain text where ciphertext is
    // expected.
    const std::vector<Row> rows = {
        {{"catalog", "encrypt", path("catalog.json"), out}, "no catalogue key file"},
        {{"catalog", "encrypt", path("catalog.json"), out, "--key-file", path("missing.key")}, "does not exist"},
        {{"catalog", "encrypt", path("catalog.json"), out, "--key-file", path("bad.key")}, "not a catalogue key file"},
        {{"catalog", "encrypt", path("missing.json"), out, "--key-file", keyFile}, "cannot read"},
        {{"catalog", "encrypt", path("array.json"), out, "--key-file", keyFile}, "not a catalogue document"},
        {{"catalog", "decrypt", path("config.json"), out, "--key-file", otherKey}, "does not decrypt"},
        {{"catalog", "decrypt", path("catalog.json"), out, "--key-file", keyFile}, "does not decrypt"},
        {{"catalog", "decrypt", path("fits.txt"), out, "--key-file", path("known.key")}, "does not decrypt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const ToolResult r = tool(row.arguments);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(r.errText().contains(row.fragment)) << r.describe();
        EXPECT_FALSE(QFileInfo::exists(out));
    }
    // --force encrypts what the component could not read, for tests of it.
    const ToolResult forced = tool({"catalog", "encrypt", "--force", path("array.json"), out, "--key-file", keyFile});
    // The same input and key were refused in the loop, so --force alone makes the difference. This
    // has to run after the loop, because it creates the file that the loop wants absent.
    EXPECT_EQ(forced.exitCode, 0) << forced.describe();
    EXPECT_TRUE(QFileInfo::exists(out));
}

} // namespace
} // namespace tooltest
