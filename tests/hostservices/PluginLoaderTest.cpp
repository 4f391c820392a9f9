// ZPluginLoader: installed-only loads, fetches through the package source with
// each answer timing, and safety of loaders that go away before the answer.
#include "EventLoopWait.h"
#include "ScriptedPackageSource.h"
#include "TestDeployment.h"

#include "host/ZPluginLoader.h"
#include "host/zpluginconfig.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace {

using ovratest::ScriptedPackageSource;
using Answer = ScriptedPackageSource::Answer;
using Timing = ScriptedPackageSource::Timing;

// Everything one loader emits, in order.
class Recorder {
public:
    // Must be constructed before load(), since a source that answers at once makes the loader emit
    // from inside that call. Progress is stored as text, for example "progress 120/300", so one
    // list shows its order relative to the answers.
    explicit Recorder(ZPluginLoader* loader)
    {
        QObject::connect(loader, &ZPluginLoader::pluginLoadSuccess, &context_, [this] { events << "success"; });
        QObject::connect(loader, &ZPluginLoader::pluginLoadFailed, &context_, [this] { events << "failed"; });
        QObject::connect(loader, &ZPluginLoader::downloadProgress, &context_, [this](qint64 received, qint64 total) {
            events << QString("progress %1/%2").arg(received).arg(total);
        });
    }
    // Waits for at least n answers, so a surplus one does not make it time out; tests compare the
    // whole event list afterwards to catch extras.
    bool waitForAnswers(int n) const
    {
        return ovratest::waitUntil([&] { return answers() >= n; });
    }
    // Matches whole strings, so progress entries are not counted as answers.
    int answers() const { return events.count("success") + events.count("failed"); }

    QStringList events;

private:
    // Context of the connections: when the recorder is destroyed they are cut, and the lambdas
    // that captured its this pointer cannot run any more. Declared after events, it is destroyed
    // before the list.
    QObject context_;
};

// The names become part of package names and trace messages. The final "?" is reached only by a
// value outside the three cases.
const char* timingName(Timing t)
{
    switch (t) {
    case Timing::Immediate: return "Immediate";
    case Timing::Later: return "Later";
    case Timing::Held: return "Held";
    }
    return "?";
}

class PluginLoaderTest : public testing::Test {
protected:
    // Runs after the test body's locals are gone. Queued work is drained first, so loaders that
    // are still to be released that way are not mistaken for leaks.
    void TearDown() override
    {
        ovratest::drainEvents();
        EXPECT_EQ(ZPluginLoader::instancesAlive(), aliveAtStart_) << "loaders leaked";
    }

    ovratest::TestDeployment deployment_;
    // Taken per test, before the body runs, so the check is relative: loaders alive for other
    // reasons do not count as leaked here.
    const int aliveAtStart_ = ZPluginLoader::instancesAlive();
};

TEST_F(PluginLoaderTest, InstalledOnlySucceedsOnALaterPassWithoutFetching)
{
    deployment_.installPackage("pkg");
    ScriptedPackageSource source; // no script: any fetch fails the test
    // Without a parent the loader belongs to this scope. It is declared after the source and
    // before the recorder, so it is destroyed between them.
    ZPluginLoader loader(nullptr, "pkg", "");
    Recorder rec(&loader);

    loader.load(ZPluginLoader::InstalledOnly);
    // An installed package could be answered at once, but callers may rely on load() returning
    // first, for instance to connect or store the loader.
    EXPECT_TRUE(rec.events.isEmpty()) << "answered from inside load()";
    ASSERT_TRUE(rec.waitForAnswers(1));
    // Draining after the first answer gives a wrongly repeated signal time to show up before the
    // list is compared.
    ovratest::drainEvents();
    EXPECT_EQ(rec.events, QStringList{"success"});
    EXPECT_EQ(loader.pluginDirPath(), deployment_.packageDir("pkg"));
    EXPECT_TRUE(loader.errorString().isEmpty());
    EXPECT_EQ(source.totalFetches(), 0);
}

// The title, not the package name, must appear in the message, since it is the name given for
// display. A failed load leaves pluginDirPath() empty, so callers cannot pick up a folder that is
// not there.
TEST_F(PluginLoaderTest, InstalledOnlyFailsForAMissingPackageNamingItsTitle)
{
    ScriptedPackageSource source;
    ZPluginLoader loader(nullptr, "pkg", "Speech Model");
    Recorder rec(&loader);

    loader.load(ZPluginLoader::InstalledOnly);
    EXPECT_TRUE(rec.events.isEmpty());
    ASSERT_TRUE(rec.waitForAnswers(1));
    EXPECT_EQ(rec.events, QStringList{"failed"});
    EXPECT_TRUE(loader.pluginDirPath().isEmpty());
    EXPECT_TRUE(loader.errorString().contains("Speech Model")) << loader.errorString().toStdString();
    EXPECT_TRUE(loader.errorString().contains("not installed")) << loader.errorString().toStdString();
    EXPECT_EQ(source.totalFetches(), 0);
    EXPECT_FALSE(QFileInfo::exists(deployment_.packageDir("pkg"))) << "installed-only must not create the folder";
}

TEST_F(PluginLoaderTest, FetchModeWithoutSourceBehavesAsInstalledOnly)
{
    // A precondition for the rows below: a source left in place by an earlier test would be asked
    // to fetch "absent" and change the outcome.
    ASSERT_EQ(zpluginconfig::packageSource(), nullptr);
    deployment_.installPackage("here");
    struct Row {
        QString package;
        bool installed;
    };
    for (const Row& row : {Row{"here", true}, Row{"absent", false}}) {
        SCOPED_TRACE(row.package.toStdString());
        ZPluginLoader loader(nullptr, row.package, "");
        Recorder rec(&loader);
        loader.load(ZPluginLoader::FetchWhenMissing);
        EXPECT_TRUE(rec.events.isEmpty());
        ASSERT_TRUE(rec.waitForAnswers(1));
        EXPECT_EQ(rec.events, QStringList{row.installed ? "success" : "failed"});
        // Folder and error text exclude each other after an answer: success sets the first and
        // leaves the second empty, failure does the reverse.
        EXPECT_EQ(loader.pluginDirPath(), row.installed ? deployment_.packageDir(row.package) : QString());
        EXPECT_EQ(loader.errorString().isEmpty(), row.installed);
    }
}

// Name checks come before the source is consulted, even in fetch mode. The source has no script,
// so a request for one of these names would fail the test by itself. The failure still arrives on
// a later pass, as for a missing package.
TEST_F(PluginLoaderTest, InvalidNameFailsOnALaterPassWithoutFetching)
{
    ScriptedPackageSource source;
    for (const QString& name : {QString(), QString(".."), QString(".hidden"), QString("a/b"),
                                QString("a") + QChar(0) + "b"}) {
        SCOPED_TRACE(name.toStdString());
        ZPluginLoader loader(nullptr, name, "");
        Recorder rec(&loader);
        loader.load(ZPluginLoader::FetchWhenMissing);
        EXPECT_TRUE(rec.events.isEmpty());
        ASSERT_TRUE(rec.waitForAnswers(1));
        EXPECT_EQ(rec.events, QStringList{"failed"});
        EXPECT_FALSE(loader.errorString().isEmpty());
        EXPECT_TRUE(loader.pluginDirPath().isEmpty());
    }
    EXPECT_EQ(source.totalFetches(), 0);
}

TEST_F(PluginLoaderTest, FetchAnswerArrivesWhenTheSourceGivesIt)
{
    ScriptedPackageSource source;
    QStringList expectedOrder;
    // Three timings times two answers give six fetches. Immediate answers from within fetch, Later
    // needs the event loop, and Held waits for release().
    for (Timing timing : {Timing::Immediate, Timing::Later, Timing::Held}) {
        for (Answer answer : {Answer::Success, Answer::Failure}) {
            const bool ok = answer == Answer::Success;
            // A name of its own for each combination, such as "pkg-Held-fail", lets fetchCount()
            // expect 1 in every round although the source is shared.
            const QString package = QString("pkg-%1-%2").arg(timingName(timing)).arg(ok ? "ok" : "fail");
            SCOPED_TRACE(package.toStdString());
            source.script(package, answer, timing);
            ZPluginLoader loader(nullptr, package, "");
            Recorder rec(&loader);

            loader.load(ZPluginLoader::FetchWhenMissing);
            expectedOrder << package;
            // Checked straight after load(), so the request reaches the source inside that call
            // whatever the answer's timing; only the answer may come later.
            EXPECT_EQ(source.fetchCount(package), 1);
            if (timing == Timing::Immediate) {
                EXPECT_EQ(rec.answers(), 1) << "a synchronous done must be forwarded at once";
            } else {
                EXPECT_EQ(rec.answers(), 0);
                if (timing == Timing::Held) {
                    // Running the event loop must not bring an answer while the source holds it;
                    // the loader may not finish on its own.
                    ovratest::drainEvents();
                    EXPECT_EQ(rec.answers(), 0) << "answered before the source did";
                    EXPECT_EQ(source.pending(), QStringList{package});
                    EXPECT_EQ(source.release(package), 1);
                    EXPECT_TRUE(source.pending().isEmpty());
                }
                ASSERT_TRUE(rec.waitForAnswers(1));
            }
            ovratest::drainEvents();
            EXPECT_EQ(rec.events, QStringList{ok ? "success" : "failed"});
            EXPECT_EQ(loader.pluginDirPath(), ok ? deployment_.packageDir(package) : QString());
            // The source's own error text is passed on unchanged, without a prefix or title.
            EXPECT_EQ(loader.errorString(), ok ? QString() : QString("scripted failure"));
        }
    }
    // Compares the order of requests as well, which the per-package counts cannot show.
    EXPECT_EQ(source.fetchOrder(), expectedOrder);
    EXPECT_EQ(source.totalFetches(), expectedOrder.size());
}

// The source's success is passed on with the package's folder, also when the
// source broke its word and made none: the caller's folder test after the
// answer turns that into a failure (the download's own test shows it).
TEST_F(PluginLoaderTest, FetchSuccessIsPassedOnWithThePackageFolderForTheCallerToTest)
{
    ScriptedPackageSource source;
    ScriptedPackageSource::Script script;
    // Makes the source report success without creating the package's folder, so the path the
    // loader gives afterwards points to nothing.
    script.createFolder = false;
    source.script("pkg", script);
    ZPluginLoader loader(nullptr, "pkg", "");
    Recorder rec(&loader);

    loader.load(ZPluginLoader::FetchWhenMissing);
    // No wait is needed: with the script's default timing the answer arrives inside load().
    EXPECT_EQ(rec.events, QStringList{"success"});
    EXPECT_EQ(loader.pluginDirPath(), deployment_.packageDir("pkg"));
    EXPECT_FALSE(QDir(loader.pluginDirPath()).exists());
    EXPECT_TRUE(loader.errorString().isEmpty());
}

TEST_F(PluginLoaderTest, SourceAnsweringTwiceIsForwardedBothTimes)
{
    ScriptedPackageSource source;
    for (Timing timing : {Timing::Immediate, Timing::Later}) {
        SCOPED_TRACE(timingName(timing));
        const QString package = QString("twice-%1").arg(timingName(timing));
        ScriptedPackageSource::Script script;
        script.timing = timing;
        script.twice = true;
        source.script(package, script);
        ZPluginLoader loader(nullptr, package, "");
        Recorder rec(&loader);
        // The folder has to be read while the success signal is being delivered, because the
        // failure that follows clears it before the test regains control.
        QStringList dirAtSuccess;
        QObject::connect(&loader, &ZPluginLoader::pluginLoadSuccess, [&] { dirAtSuccess << loader.pluginDirPath(); });

        loader.load(ZPluginLoader::FetchWhenMissing);
        // Waiting for two answers matters for Later, where the second could otherwise still be
        // outstanding when the list is compared.
        ASSERT_TRUE(rec.waitForAnswers(2));
        EXPECT_EQ(rec.events, (QStringList{"success", "failed"}));
        EXPECT_EQ(dirAtSuccess, QStringList{deployment_.packageDir(package)});
        EXPECT_TRUE(loader.pluginDirPath().isEmpty()) << "the last answer wins";
        // The second answer replaces the whole outcome, error text included, so the loader never
        // shows a folder from one answer and an error from the other.
        EXPECT_EQ(loader.errorString(), "scripted failure");
    }
}

// Received and total are passed on as given, including the first 0 and the final 300 of 300, and
// none of the three reports is merged or dropped.
TEST_F(PluginLoaderTest, ProgressIsForwardedBeforeTheAnswer)
{
    ScriptedPackageSource source;
    ScriptedPackageSource::Script script;
    script.timing = Timing::Later;
    script.progress = {{0, 300}, {120, 300}, {300, 300}};
    source.script("pkg", script);
    ZPluginLoader loader(nullptr, "pkg", "");
    Recorder rec(&loader);

    loader.load(ZPluginLoader::FetchWhenMissing);
    ASSERT_TRUE(rec.waitForAnswers(1));
    EXPECT_EQ(rec.events, (QStringList{"progress 0/300", "progress 120/300", "progress 300/300", "success"}));
}

// The loader sets no outcome by itself: with both the folder and the error text empty, a caller
// sees neither success nor failure. Deleting it in this state, at the end of the test, must not
// leak.
TEST_F(PluginLoaderTest, NeverAnsweringSourceLeavesTheLoadRunning)
{
    ScriptedPackageSource source;
    source.script("pkg", Answer::Never);
    ZPluginLoader loader(nullptr, "pkg", "");
    Recorder rec(&loader);

    loader.load(ZPluginLoader::FetchWhenMissing);
    ovratest::drainEvents();
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_TRUE(loader.pluginDirPath().isEmpty());
    EXPECT_TRUE(loader.errorString().isEmpty());
}

TEST_F(PluginLoaderTest, LoadWhileRunningIsIgnoredAndAFinishedLoaderLoadsAgain)
{
    ScriptedPackageSource source;
    // Held keeps the first load open across the next two calls, which an immediate answer would
    // not.
    source.script("pkg", Answer::Success, Timing::Held);
    ZPluginLoader loader(nullptr, "pkg", "");
    Recorder rec(&loader);

    loader.load(ZPluginLoader::FetchWhenMissing);
    loader.load(ZPluginLoader::FetchWhenMissing);
    // Ignored although the mode differs: a running load is neither restarted nor switched, and no
    // additional answer is queued for the extra calls. One release therefore yields exactly one
    // "success".
    loader.load(ZPluginLoader::InstalledOnly);
    EXPECT_EQ(source.fetchCount("pkg"), 1);
    EXPECT_EQ(source.releaseAll(), 1);
    ovratest::drainEvents();
    EXPECT_EQ(rec.events, QStringList{"success"});

    // The earlier answer has ended the load, so this call starts afresh and asks the source again;
    // the fetch count rises from 1 to 2.
    loader.load(ZPluginLoader::FetchWhenMissing);
    EXPECT_EQ(source.fetchCount("pkg"), 2);
    EXPECT_EQ(source.releaseAll(), 1);
    // Compared without draining, so the answer must reach the recorder from within releaseAll().
    EXPECT_EQ(rec.events, (QStringList{"success", "success"}));
}

TEST_F(PluginLoaderTest, UnknownModeValueFetches)
{
    ScriptedPackageSource source;
    source.script("pkg", Answer::Success);
    ZPluginLoader loader(nullptr, "pkg", "");
    Recorder rec(&loader);

    // 7 matches no LoadMode used here. It must take the fetching path, not the installed-only one,
    // and since the script answers at once the result is there when load() returns.
    loader.load(static_cast<ZPluginLoader::LoadMode>(7));
    EXPECT_EQ(source.fetchCount("pkg"), 1);
    EXPECT_EQ(rec.events, QStringList{"success"});
}

// The source answers after the loader is gone: the answer must not reach it
// (under ASan a stray access is reported; otherwise it usually crashes).
TEST_F(PluginLoaderTest, DeletedLoaderIsNeverTouchedByALateAnswer)
{
    ScriptedPackageSource source;
    ScriptedPackageSource::Script held;
    held.timing = Timing::Held;
    held.progress = {{1, 2}};
    source.script("held", held);
    ScriptedPackageSource::Script later = held;
    later.timing = Timing::Later;
    source.script("later", later);
    deployment_.installPackage("installed");

    // Counts signals of any kind, so a late progress report would break the test just as a late
    // answer would.
    int emitted = 0;
    auto watch = [&](ZPluginLoader* l) {
        // No context object: the connection lives as long as the loader.
        QObject::connect(l, &ZPluginLoader::pluginLoadSuccess, [&] { ++emitted; });
        QObject::connect(l, &ZPluginLoader::pluginLoadFailed, [&] { ++emitted; });
        QObject::connect(l, &ZPluginLoader::downloadProgress, [&] { ++emitted; });
    };
    // The three packages cover different pending work at deletion: an answer held by the source,
    // one it has scheduled, and the installed-only answer that the loader itself has put off.
    for (const char* package : {"held", "later", "installed"}) {
        auto* loader = new ZPluginLoader(nullptr, package, "");
        watch(loader);
        loader->load(QString(package) == "installed" ? ZPluginLoader::InstalledOnly : ZPluginLoader::FetchWhenMissing);
        // Deleted right after load(), before the event loop has run, so nothing has been delivered
        // yet.
        delete loader;
    }
    ovratest::drainEvents();
    // The held request outlives its loader, so the release below really does send an answer for a
    // loader that no longer exists.
    EXPECT_EQ(source.pending(), QStringList{"held"});
    EXPECT_EQ(source.releaseAll(), 1);
    ovratest::drainEvents();
    EXPECT_EQ(emitted, 0);
    // These counts show that both fetches had started; otherwise zero signals would prove nothing.
    EXPECT_EQ(source.fetchCount("held"), 1);
    EXPECT_EQ(source.fetchCount("later"), 1);
}

TEST_F(PluginLoaderTest, InstanceCountersTrackCreationAndDeletion)
{
    const int createdAtStart = ZPluginLoader::instancesCreated();
    {
        // Owns the first two loaders and deletes them at the end of the block, which is why they
        // are created without keeping a pointer.
        QObject parent;
        new ZPluginLoader(&parent, "a", "");
        new ZPluginLoader(&parent, "b", "");
        ZPluginLoader own(nullptr, "c", "Title C");
        EXPECT_EQ(own.title(), "Title C");
        EXPECT_EQ(own.packageName(), "c");
        // This loader is a temporary, destroyed at the end of the statement. It therefore counts
        // as created but not as alive: 4 created, 3 alive. An empty title falls back to the
        // package name.
        EXPECT_EQ(ZPluginLoader(nullptr, "d", "").title(), "d");
        EXPECT_EQ(ZPluginLoader::instancesAlive(), aliveAtStart_ + 3);
    }
    // The creation counter does not go down on deletion, whereas instancesAlive() returns to its
    // starting value.
    EXPECT_EQ(ZPluginLoader::instancesCreated(), createdAtStart + 4);
    EXPECT_EQ(ZPluginLoader::instancesAlive(), aliveAtStart_);
}

} // namespace
