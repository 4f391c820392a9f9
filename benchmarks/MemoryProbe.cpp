// ovra_bench_memory RESOURCES OUT.json: the peak resident memory of a manager
// that loads a catalogue of RESOURCES generated resources, beside the size of
// the decrypted JSON. The deployment is made here; the measurement runs in a child process
// of this program, so that nothing made here (the catalogue text, its
// encryption) is in the memory measured. The child warms up every library
// path the load takes on a small document first, resets the peak
// (/proc/self/clear_refs), creates the manager through the export and reads
// the peak again; it also reports the heap the manager holds afterwards.
#include "BenchDeployment.h"
#include "CatalogGenerator.h"

#include "catalog/CatalogKeyFile.h"
#include "catalog/ResourceCatalog.h"
#include "host/ZOpensslAesEncrypt.h"
#include "host/zpluginconfig.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraKitEntryPoint.h"
#include "kit/OvraResourceManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>


namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 if absent.
long long statusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size())) * 1024;
    }
    return -1;
}

long long heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

// Every code path of a catalogue load, on a document of one resource.
bool warmUp()
{
    (void)zpluginconfig::pluginRootPath();
    (void)ReadOpenvinoStatus();
    SecretBytes key;
    SecretBytes iv;
    if (!CatalogKeyFile::load(key, iv))
        return false;
    const std::string json = CatalogGenerator(1).json();
    QByteArray cipher;
    QByteArray plain;
    if (!ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, QByteArray::fromStdString(json), cipher) ||
        !ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, cipher, plain))
        return false;
    ResourceCatalog catalog;
    std::string text;
    (void)catalog.ReadConfigFile(text, QString());
    return catalog.ParseCatalog(plain.toStdString()) == CatalogResult::Ok;
}

int child()
{
    if (!warmUp()) {
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    malloc_trim(0);
    const long long rssBefore = statusBytes("VmRSS");
    const long long heapBefore = heapInUse();
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const bool peakReset = statusBytes("VmHWM") <= rssBefore + 64 * 1024;

    void* object = nullptr;
    if (PyxGetKitClassObject(&CLSID_OvraResourceManager, &object) != S_OK || !object)
        return 1;
    auto* manager = static_cast<OvraResourceManager*>(static_cast<IOvraResourceManager*>(object));
    const long long peak = statusBytes("VmHWM");
    const long long heapHeld = heapInUse() - heapBefore;
    malloc_trim(0);
    const long long rssHeld = statusBytes("VmRSS") - rssBefore;
    // The load did fill the catalogue.
    const bool loaded = manager->ReloadCatalog() == CatalogResult::Ok && !manager->catalogArchitecture().empty();
    manager->Release();
    std::printf("{\"peak_rss_increase\": %lld, \"heap_held\": %lld, \"rss_held\": %lld, \"peak_reset\": %s, "
                "\"loaded\": %s}\n",
                peak - rssBefore, heapHeld, rssHeld, peakReset ? "true" : "false", loaded ? "true" : "false");
    return loaded && peakReset ? 0 : 1;
}

int parent(int resources, const QString& out)
{
    BenchDeployment deployment;
    const std::string json = CatalogGenerator(resources).json();
    if (!deployment.isValid() || !deployment.writeCatalog(json)) {
        std::fprintf(stderr, "could not make the deployment\n");
        return 1;
    }
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    if (!probe.waitForFinished(300000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        std::fprintf(stderr, "the measuring process failed\n");
        return 1;
    }
    QByteArray result = probe.readAllStandardOutput().trimmed();
    if (!result.endsWith('}'))
        return 1;
    result.chop(1);
    result += ", \"resources\": " + QByteArray::number(resources) + ", \"json_bytes\": " +
              QByteArray::number(qulonglong(json.size())) + ", \"file_bytes\": " +
              QByteArray::number(QFileInfo(deployment.configFile()).size()) + "}\n";
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(result) != result.size())
        return 1;
    std::fwrite(result.constData(), 1, size_t(result.size()), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args[1] == QLatin1String("--child"))
        return child();
    bool isNumber = false;
    const int resources = args.size() == 3 ? args[1].toInt(&isNumber) : 0;
    if (!isNumber || resources < 1) {
        std::fprintf(stderr, "usage: %s RESOURCES OUT.json\n", argv[0]);
        return 2;
    }
    return parent(resources, args[2]);
}
