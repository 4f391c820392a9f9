// A second process for the store tests: changes one package of a plug-in
// root under its package lock, then prints "ok" or "fail: <reason>" and
// exits 0 or 1 (2 for bad arguments).
//
//   repository_store_child ROOT PACKAGE remove [--kill-at=STEP[:N]]
//   repository_store_child ROOT PACKAGE replace VERSION
//   repository_store_child PATH - free
//
//   remove          PackageStore::remove
//   replace         installs VERSION, a package of one file "version.txt"
//                   holding VERSION, over the installed one
//   --cut-at=STEP:N cuts the power of the power-cut simulator that holds ROOT
//                   there instead, then dies of SIGKILL
//   --kill-at=STEP:N  prints "killed at STEP N" and dies of SIGKILL the Nth
//                   time (1 when N is left out) the process reaches STEP
//                   (InstallStepHook.h)
//   free            prints "free N" (DiskSpace::freeBytes of PATH) or
//                   "fail: <reason>", then "mount table: yes" or "no" (whether
//                   QStorageInfo finds PATH's volume)
#include "repository/store/DiskSpace.h"
#include "repository/store/InstallStepHook.h"
#include "repository/store/PackageLock.h"
#include "repository/store/PackageStore.h"
#include "repository/store/TreeRemoval.h"

#include "PowerCutControl.h"

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>
#include <QStorageInfo>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[3] == "free") {
        qint64 free = 0;
        QString reason;
        QTextStream out(stdout);
        const bool told = ovrarepo::DiskSpace::freeBytes(args[1], &free, &reason);
        if (told)
            out << "free " << free << "\n";
        else
            out << "fail: " << reason << "\n";
        const QStorageInfo volume(args[1]);
        out << "mount table: " << (volume.isValid() && volume.isReady() ? "yes" : "no") << "\n";
        return told ? 0 : 1;
    }
    if (args.size() < 4 || (args[3] != "remove" && args[3] != "replace") || (args[3] == "replace" && args.size() < 5)) {
        std::fprintf(stderr, "usage: %s ROOT PACKAGE remove [--kill-at=STEP[:N]] | ROOT PACKAGE replace VERSION\n", argv[0]);
        return 2;
    }
    static std::string killAt;
    static int killAfter = 1;
    static bool cut = false;
    static QByteArray cutRoot = QFile::encodeName(args[1]);
    for (int i = 4; i < args.size(); ++i) {
        if (args[i].startsWith("--kill-at=") || args[i].startsWith("--cut-at=")) {
            cut = args[i].startsWith("--cut-at=");
            const QStringList parts = args[i].mid(args[i].indexOf('=') + 1).split(':');
            killAt = parts[0].toStdString();
            if (parts.size() > 1)
                killAfter = parts[1].toInt();
        }
    }
    if (!killAt.empty()) {
        ovrarepo::setInstallStepHook([](const char* step) {
            if (killAt == step && --killAfter == 0) {
                if (cut)
                    powercut::cutPowerAt(cutRoot.constData());
                std::printf("killed at %s\n", step);
                std::fflush(stdout);
                std::raise(SIGKILL);
            }
        });
    }
    const ovrarepo::PackageStore store(args[1]);
    const QString package = args[2];
    QTextStream out(stdout);
    const std::unique_ptr<QLockFile> lock = ovrarepo::PackageLock::lockFile(store.lockPath(package));
    if (!store.prepare().ok() || !ovrarepo::PackageLock::lockWithin(*lock, store.lockPath(package), 10000)) {
        out << "fail: cannot take the lock\n";
        return 1;
    }
    ovrarepo::RepositoryResult result;
    if (args[3] == "remove") {
        result = store.remove(package);
    } else {
        QString staging;
        result = store.makeStaging(package, &staging);
        QFile f(staging + "/version.txt");
        if (result.ok() && (!f.open(QIODevice::WriteOnly) || f.write(args[4].toUtf8()) < 0))
            result = ovrarepo::RepositoryResult::failure(ovrarepo::RepositoryError::WriteFailed, f.errorString());
        f.close();
        ovrarepo::IndexEntry entry;
        entry.version = args[4];
        entry.file = package + ".tar.gz";
        entry.sha256 = QString(64, '0');
        if (result.ok())
            result = store.install(package, staging, entry);
        // As a fetch drops its staging folder, whatever the install left there.
        (void)ovrarepo::TreeRemoval::remove(staging);
    }
    if (result.ok())
        out << "ok\n";
    else
        out << "fail: " << result.message << "\n";
    return result.ok() ? 0 : 1;
}
