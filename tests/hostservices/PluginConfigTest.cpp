// zpluginconfig: the plug-in root (setting, default, cache) and the rules
// that keep package paths inside it.
#include "ScopedEnv.h"
#include "EventLoopWait.h"
#include "QtMessageGuard.h"
#include "TestDeployment.h"

#include "host/zpluginconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using zpluginconfig::getPluginResourcePath;
using zpluginconfig::isValidPackageName;
using zpluginconfig::pluginRootPath;

// A TestDeployment gives each test its own settings file and plug-in root. Its setSetting() takes
// effect on the next query without an explicit reload; tests that write through their own
// QSettings must call reloadSettings() themselves.
TEST(PluginRootTest, ComesFromTheSettingMadeAbsoluteAndClean)
{
    ovratest::TestDeployment deployment;
    EXPECT_EQ(pluginRootPath(), QDir::cleanPath(deployment.pluginRoot()));

    // The root need not exist, as cleaning works on the text alone: "a/.." cancels out, the
    // doubled slash shrinks to one and the trailing slash goes, which leaves "/b/c".
    deployment.setSetting("plugins/root", deployment.dir() + "/a/../b//c/");
    EXPECT_EQ(pluginRootPath(), deployment.dir() + "/b/c");
    EXPECT_EQ(zpluginconfig::pluginRootProblem(), QString());
}

// A root that is not absolute would be resolved against the host's working
// folder, a different one on each start: it is refused, by name, and nothing
// can be found or made below it.
TEST(PluginRootTest, RootThatIsNotAbsoluteIsRefusedNamingTheSetting)
{
    struct Row {
        const char* root;
        const char* extra; // what the reason adds, or nullptr
    };
    const Row rows[] = {
        {"relative/root", nullptr}, {"./here", nullptr}, {"../up", nullptr},
        {"~/x", "~ is not expanded"}, {"~", "~ is not expanded"},
    };
    ovratest::TestDeployment deployment;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root);
        // Must be in place before the setting changes, so that the warning is caught whichever
        // later call raises it.
        ovratest::QtMessageGuard::Expected warning("ovra.host.config", "is not an absolute path");
        deployment.setSetting("plugins/root", row.root);
        const QString root = pluginRootPath();
        const QString problem = zpluginconfig::pluginRootProblem();
        // Two queries have run by now, one for the root and one for the problem, yet they share a
        // single warning.
        EXPECT_EQ(warning.seen(), 1);
        // The space after %1 pins down the whole value: for the row "~", a reason quoting
        // "root=~/x" would not match.
        EXPECT_TRUE(problem.contains(QStringLiteral("[plugins] root=%1 ").arg(row.root))) << problem.toStdString();
        EXPECT_TRUE(problem.contains(deployment.settingsFile())) << problem.toStdString();
        if (row.extra != nullptr) {
            EXPECT_TRUE(problem.contains(row.extra)) << problem.toStdString();
        }
        EXPECT_FALSE(root.startsWith(QDir::currentPath())) << root.toStdString();
        const QString package = getPluginResourcePath("pkg", "");
        // mkpath creates missing parents too, so a failure here means that no part of the refused
        // root lets an installer make a package folder.
        EXPECT_FALSE(QDir().mkpath(package)) << package.toStdString();
        EXPECT_FALSE(QFileInfo(package).exists());
        // Asking again neither reads nor warns again.
        EXPECT_EQ(pluginRootPath(), root);
        EXPECT_EQ(warning.seen(), 1);
    }
    // The reason belongs to the setting in force: a valid root clears it.
    deployment.setSetting("plugins/root", deployment.pluginRoot());
    EXPECT_EQ(zpluginconfig::pluginRootProblem(), QString());
}

TEST(PluginRootTest, DefaultsToDataHomeWhenTheSettingIsEmptyOrMissing)
{
    ovratest::TestDeployment deployment;
    // Set before the setting is emptied, so that the default is worked out from this folder and
    // not from the user's real data folder.
    ScopedEnv dataHome("XDG_DATA_HOME", QFile::encodeName(deployment.dir() + "/data"));
    const QString expected = deployment.dir() + "/data/ovra/plugins";

    // An empty value leaves the key in the file, while the block below removes the key; both must
    // lead to the same default.
    deployment.setSetting("plugins/root", "");
    EXPECT_EQ(pluginRootPath(), expected);

    {
        // The inner scope matters: the QSettings destructor writes pending changes to the file,
        // which has to happen before reloadSettings() reads it.
        QSettings s(deployment.settingsFile(), QSettings::IniFormat);
        s.remove("plugins/root");
    }
    zpluginconfig::reloadSettings();
    EXPECT_EQ(pluginRootPath(), expected);
    EXPECT_EQ(getPluginResourcePath("pkg", ""), expected + "/pkg");
}

TEST(PluginRootTest, IsCachedUntilReloadSettings)
{
    ovratest::TestDeployment deployment;
    const QString before = pluginRootPath();
    {
        // Written directly, not with setSetting(), because the cached root has to survive a change
        // of the file.
        QSettings s(deployment.settingsFile(), QSettings::IniFormat);
        s.setValue("plugins/root", deployment.dir() + "/elsewhere");
    }
    EXPECT_EQ(pluginRootPath(), before);
    EXPECT_EQ(getPluginResourcePath("pkg", ""), before + "/pkg");

    zpluginconfig::reloadSettings();
    EXPECT_EQ(pluginRootPath(), deployment.dir() + "/elsewhere");
    EXPECT_EQ(getPluginResourcePath("pkg", ""), deployment.dir() + "/elsewhere/pkg");
}

// Every thread keeps its own copy of the root: after each reload every thread
// must see the new root, and no query may ever see a torn or foreign value.
// The settings are rewritten only once all readers have caught up, so the
// test's own QSettings use never overlaps theirs.
TEST(PluginRootTest, EveryThreadSeesTheNewRootAfterEachReload)
{
    ovratest::TestDeployment deployment;
    const QString paths[2] = {deployment.dir() + "/a/pkg/x", deployment.dir() + "/b/pkg/x"};
    const QString roots[2] = {deployment.dir() + "/a", deployment.dir() + "/b"};
    deployment.setSetting("plugins/root", roots[0]);

    constexpr int kThreads = 4;
    constexpr int kReloads = 40;
    std::atomic<int> phase{0};     // the root in force is roots[phase % 2]
    // Cumulative, never reset: after phase i it stands at kThreads * (i + 1), so 4 after phase 0
    // and 164 after phase 40.
    std::atomic<int> caughtUp{0};  // one count per thread and phase
    std::atomic<int> foreign{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            // No phase is -1, so the starting root is counted as well.
            int seenPhase = -1;
            while (!stop.load()) {
                const int p = phase.load();
                const QString path = getPluginResourcePath("pkg", "x");
                // Either root may be seen while a switch is under way; anything else is a mixed or
                // damaged value.
                if (path != paths[0] && path != paths[1])
                    foreign.fetch_add(1);
                // Counts a phase once per thread, and only when the path matches that phase's
                // root. A thread stuck on its old copy never counts, and the main thread's wait
                // then fails.
                if (p != seenPhase && path == paths[p % 2]) {
                    seenPhase = p;
                    caughtUp.fetch_add(1);
                }
            }
        });
    }
    bool allCaughtUp = ovratest::waitUntil([&] { return caughtUp.load() == kThreads; });
    for (int i = 1; i <= kReloads && allCaughtUp; ++i) {
        deployment.setSetting("plugins/root", roots[i % 2]);
        // Published after the new root is in place, so a reader that sees phase i can expect
        // roots[i % 2]. The wait below keeps that root in force until all four readers have
        // counted it.
        phase.store(i);
        allCaughtUp = ovratest::waitUntil([&] { return caughtUp.load() == kThreads * (i + 1); });
    }
    // Reached after a failed wait too, since the loop ends without returning: the readers use this
    // function's locals, and destroying a thread that is not joined ends the process.
    stop.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_TRUE(allCaughtUp) << "a thread kept an old root after reloadSettings(); phase " << phase.load();
    EXPECT_EQ(foreign.load(), 0);
}

TEST(PackageNameTest, AcceptsOrRejectsAsTheRulesSay)
{
    struct Row {
        const char* what;
        QString name;
        bool valid;
    };
    // Built from pieces because a QString made from a C string ends at the first NUL.
    const QString nulInside = QString("ab") + QChar(0) + "cd";
    // The length limit counts UTF-8 bytes, not characters: 127 two-byte letters plus "a" make 255
    // and pass, 128 such letters make 256 and fail. A dot is refused at the start only. The emoji
    // is the pair D83D DE00, and each half alone is refused.
    const Row rows[] = {
        {"plain", "zwebaideployjson", true},
        {"upper case, digits, dash, underscore", "Model_2-B", true},
        {"spaces and non-ASCII letters", QString::fromUtf8("Modèle 1"), true},
        {"dot inside", "pkg.v2", true},
        {"trailing dot", "pkg.", true},
        {"255 UTF-8 bytes", QString(255, 'a'), true},
        {"255 UTF-8 bytes in two-byte letters plus one", QString(127, QChar(0xE9)) + "a", true},
        {"emoji (surrogate pair)", QString::fromUtf8("pkg\xF0\x9F\x98\x80"), true},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"hidden", ".hidden", false},
        {"partial download", ".pkg.part", false},
        {"slash", "a/b", false},
        {"leading slash", "/etc", false},
        {"backslash", "a\\b", false},
        {"NUL in the middle", nulInside, false},
        {"newline", "a\nb", false},
        {"tab", "a\tb", false},
        {"unit separator", QString("a") + QChar(0x1F), false},
        {"DEL", QString("a") + QChar(0x7F), false},
        {"256 UTF-8 bytes", QString(256, 'a'), false},
        {"256 UTF-8 bytes in two-byte letters", QString(128, QChar(0xE9)), false},
        {"unpaired high surrogate", QString("a") + QChar(0xD83D), false},
        {"unpaired low surrogate", QString("a") + QChar(0xDE00) + "b", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(isValidPackageName(row.name), row.valid);
    }
}

TEST(PluginResourcePathTest, ValidNamesGiveTheFolderBelowTheRoot)
{
    ovratest::TestDeployment deployment;
    const QString root = pluginRootPath();
    struct Row {
        QString package;
        QString subPath;
        QString expected;
    };
    // An empty sub-path gives the package folder itself, with no trailing slash.
    const Row rows[] = {
        {"pkg", "", root + "/pkg"},
        {"pkg", "config.json", root + "/pkg/config.json"},
        {"pkg", "runconfig/a b.json", root + "/pkg/runconfig/a b.json"},
        {QString::fromUtf8("Modèle 1"), QString::fromUtf8("données/x"), root + QString::fromUtf8("/Modèle 1/données/x")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.package + " | " + row.subPath).toStdString());
        EXPECT_EQ(getPluginResourcePath(row.package, row.subPath), row.expected);
    }
}

TEST(PluginResourcePathTest, RootSlashGivesSingleSeparator)
{
    ovratest::TestDeployment deployment;
    // Joining root, "/" and name blindly would give "//pkg" here.
    deployment.setSetting("plugins/root", "/");
    EXPECT_EQ(pluginRootPath(), "/");
    EXPECT_EQ(getPluginResourcePath("pkg", ""), "/pkg");
    EXPECT_EQ(getPluginResourcePath("pkg", "a"), "/pkg/a");
}

TEST(PluginResourcePathTest, InvalidNamesGiveAPathThatNeverExistsAsAFolder)
{
    ovratest::TestDeployment deployment;
    struct Row {
        QString package;
        QString subPath;
    };
    // The first eight rows have a bad package name; the others pair a good name with a bad
    // sub-path. Each part between slashes has to pass: "a/../../x" fails on "..", "a//b" and "a/"
    // on an empty part.
    const Row rows[] = {
        {"", ""},
        {"..", ""},
        {".", "x"},
        {".staging", ""},
        {"a/b", ""},
        {"../escape", ""},
        {QString("a") + QChar(0) + "b", ""},
        {QString(256, 'a'), ""},
        {"pkg", ".."},
        {"pkg", "../other"},
        {"pkg", "a/../../x"},
        {"pkg", "./a"},
        {"pkg", "a/.hidden"},
        {"pkg", "/etc/passwd"},
        {"pkg", "a//b"},
        {"pkg", "a/"},
        {"pkg", "a\\..\\..\\x"},
        {"pkg", QString("a/b") + QChar(0)},
    };
    const QString root = pluginRootPath();
    for (const Row& row : rows) {
        SCOPED_TRACE((row.package + " | " + row.subPath).toStdString());
        const QString path = getPluginResourcePath(row.package, row.subPath);
        // Stops the test at once, because appending "/child" to an empty path would aim the mkpath
        // below at the top of the file system.
        ASSERT_FALSE(path.isEmpty());
        EXPECT_FALSE(path.startsWith(root));
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_FALSE(QDir().mkpath(path));
        // Would create the path itself as a parent, a different way in from the call above.
        EXPECT_FALSE(QDir().mkpath(path + "/child"));
        EXPECT_FALSE(QDir().mkdir(path));
        EXPECT_FALSE(QFileInfo(path).isDir());
        // Checked again, in case one of the attempts left something behind although it reported
        // failure.
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    // Nothing was created in the root either.
    EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
