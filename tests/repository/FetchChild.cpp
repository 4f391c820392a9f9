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
//   --lock-timeout=MS    how long to wait for another installer (60000)
#include "host/zpluginconfig.h"
#include "repository/Ed25519.h"
#include "repository/InstallStepHook.h"
#include "repository/RepositoryPackageSource.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: %s ROOT URL PUBLIC_KEY PACKAGE [--file-size-limit=N] [--kill-at=STEP] [--lock-timeout=MS]\n",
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
        } else if (a.startsWith("--lock-timeout=")) {
            settings.lockTimeoutMs = a.mid(15).toInt();
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    if (!killAt.empty()) {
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
    {
        ovrarepo::RepositoryPackageSource source(args[1], settings);
        source.fetch(args[4], nullptr, [&](bool success, const QString& why) {
            ++dones;
            ok = success;
            error = why;
            QCoreApplication::quit();
        });
        if (dones == 0)
            app.exec();
        // A second answer would come from events already posted.
        for (int i = 0; i < 8; ++i)
            QCoreApplication::processEvents();
    }
    QTextStream out(stdout);
    if (dones != 1)
        out << "fail: " << dones << " done calls\n";
    else if (ok)
        out << "ok\n";
    else
        out << "fail: " << error << "\n";
    out.flush();
    return dones == 1 && ok ? 0 : 1;
}
