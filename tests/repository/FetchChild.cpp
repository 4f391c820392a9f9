// A second process for the repository tests: fetches one package into a
// plug-in root with its own RepositoryPackageSource, then prints "ok" or
// "fail: <reason>" and exits 0 or 1.
//
//   repository_fetch_child ROOT URL PUBLIC_KEY_BASE64 PACKAGE [FILE_SIZE_LIMIT]
//
// With FILE_SIZE_LIMIT, no file it writes may grow beyond that many bytes
// (RLIMIT_FSIZE, SIGXFSZ ignored so that writes fail with EFBIG): a full
// disk where no small file system can be mounted.
#include "repository/Ed25519.h"
#include "repository/RepositoryPackageSource.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6) {
        std::fprintf(stderr, "usage: %s ROOT URL PUBLIC_KEY PACKAGE [FILE_SIZE_LIMIT]\n", argv[0]);
        return 2;
    }
    if (args.size() == 6) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = args[5].toULongLong();
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
            std::fprintf(stderr, "setrlimit failed\n");
            return 2;
        }
    }
    ovrarepo::RepositorySettings settings;
    settings.url = QUrl(args[2]);
    settings.publicKey = ovrarepo::Ed25519::decodeBase64(args[3].toLatin1(), ovrarepo::Ed25519::kPublicKeySize);
    settings.connectTimeoutMs = 5000;
    settings.stallTimeoutMs = 10000;
    settings.lockTimeoutMs = 60000;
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
