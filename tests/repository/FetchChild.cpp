// A second process for the repository tests: fetches one package into a
// plug-in root with its own RepositoryPackageSource, then prints "ok" or
// "fail: <reason>" and exits 0 or 1 (2 for bad arguments or set-up).
//
//   repository_fetch_child ROOT URL PUBLIC_KEY_BASE64 PACKAGE [OPTION...]
//
//   --file-size-limit=N  no file it writes may grow beyond N bytes
//                        (RLIMIT_FSIZE, SIGXFSZ ignored so that writes fail
//                        with EFBIG): a full disk where no small file system
//                        can be mounted
//   --kill-at=STEP       prints "killed at STEP" and dies of SIGKILL when the
//                        install reaches STEP (see InstallStepHook.h)
//   --cut-at=STEP[:N]    cuts the power of the power-cut simulator that holds
//                        ROOT the Nth time (1 when N is left out) the process
//                        reaches STEP, then dies of SIGKILL, as the machine
//                        would stop
//   --lock-timeout=MS    how long to wait for another installer (60000)
//   --parallel=N         N connections, for archives of any size
//   --with-application   the source is a child of the application, as the
//                        host's own is, and the process ends right after the
//                        answer: the source goes with the application object.
//                        Prints "network still open" if the source's network
//                        access manager is still there after the application
//                        object's clean-up routines ran: from then on no
//                        event reaches Qt's transfer thread.

#include "host/zpluginconfig.h"
#include "repository/trust/Ed25519.h"
#include "repository/store/InstallStepHook.h"
#include "repository/RepositoryPackageSource.h"

#include "PowerCutControl.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

QPointer<QObject> g_applicationsSource;

// Registered before the source exists, so that it runs after the source's own.
void checkNetworkClosed()
{
    if (g_applicationsSource && g_applicationsSource->findChild<QNetworkAccessManager*>() != nullptr) {
        std::printf("network still open\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr,
                     "usage: %s ROOT URL PUBLIC_KEY PACKAGE [--file-size-limit=N] [--kill-at=STEP] [--lock-timeout=MS] "
                     "[--parallel=N] [--with-application]\n",
                     argv[0]);
        return 2;
    }
    ovrarepo::RepositorySettings settings;
    settings.url = QUrl(args[2]);
    settings.publicKeys = {ovrarepo::Ed25519::decodeBase64(args[3].toLatin1(), ovrarepo::Ed25519::kPublicKeySize)};
    settings.isValidPackageName = &zpluginconfig::isValidPackageName;
    settings.connectTimeoutMs = 5000;
    settings.stallTimeoutMs = 10000;
    settings.lockTimeoutMs = 60000;
    settings.retryDelayMs = 50;
    settings.retryAfterCapMs = 300;
    static std::string killAt;
    static std::string cutAt;
    static int cutAfter = 1;
    static QByteArray cutRoot = QFile::encodeName(args[1]);
    bool withApplication = false;
    for (int i = 5; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a.startsWith("--file-size-limit=")) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = a.mid(18).toULongLong();
            const rlimit rl{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
                std::fprintf(stderr, "setrlimit failed\n");
                return 2;
            }
        } else if (a.startsWith("--kill-at=")) {
            killAt = a.mid(10).toStdString();
        } else if (a.startsWith("--cut-at=")) {
            const QStringList parts = a.mid(9).split(':');
            cutAt = parts[0].toStdString();
            if (parts.size() > 1)
                cutAfter = parts[1].toInt();
        } else if (a == QLatin1String("--with-application")) {
            withApplication = true;
        } else if (a.startsWith("--lock-timeout=")) {
            settings.lockTimeoutMs = a.mid(15).toInt();
        } else if (a.startsWith("--parallel=")) {
            // Several connections however small the archive.
            settings.parallelConnections = a.mid(11).toInt();
            settings.parallelMinBytes = 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    if (!cutAt.empty()) {
        ovrarepo::setInstallStepHook([](const char* step) {
            if (cutAt == step && --cutAfter == 0) {
                powercut::cutPowerAt(cutRoot.constData());
                std::printf("cut at %s\n", step);
                std::fflush(stdout);
                std::raise(SIGKILL);
            }
        });
    } else if (!killAt.empty()) {
        ovrarepo::setInstallStepHook([](const char* step) {
            if (killAt == step) {
                std::printf("killed at %s\n", step);
                std::fflush(stdout);
                std::raise(SIGKILL);
            }
        });
    }
    int dones = 0;
    bool ok = false;
    QString error;
    const auto report = [&] {
        QTextStream out(stdout);
        if (dones != 1)
            out << "fail: " << dones << " done calls\n";
        else if (ok)
            out << "ok\n";
        else
            out << "fail: " << error << "\n";
        out.flush();
        return dones == 1 && ok ? 0 : 1;
    };
    const auto answer = [&](bool success, const QString& why) {
        ++dones;
        ok = success;
        error = why;
        QCoreApplication::quit();
    };
    if (withApplication) {
        qAddPostRoutine(checkNetworkClosed);
        auto* source = new ovrarepo::RepositoryPackageSource(args[1], settings, &app);
        g_applicationsSource = source;
        source->fetch(args[4], nullptr, answer);
        if (dones == 0)
            app.exec();
        return report();
    }
    {
        ovrarepo::RepositoryPackageSource source(args[1], settings);
        source.fetch(args[4], nullptr, answer);
        if (dones == 0)
            app.exec();
        // A second answer would come from events already posted.
        for (int i = 0; i < 8; ++i)
            QCoreApplication::processEvents();
    }
    return report();
}
