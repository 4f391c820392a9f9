// The catalogue: FindEntry under both read locks (the manager's reloadLock
// and the catalogue's own) against a bare map lookup and copy, and a whole
// ReloadCatalog against reading, Base64 decoding, decrypting and parsing the
// same file alone.
#include "BenchEnvironment.h"
#include "BenchFailures.h"
#include "InterleavedPair.h"

#include "catalog/ResourceCatalog.h"

#include "sync/OvraReadLocker.h"
#include "sync/OvraReadWriteLock.h"

#include <QFileInfo>

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every name of the catalogue, in an order that jumps about the map.
std::vector<std::string> scatteredNames(const ResourceCatalog::EntryMap& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.first);
    const size_t n = names.size();
    std::vector<std::string> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = names[(i * 7919) % n];
    return out;
}

void BM_FindEntry(benchmark::State& state)
{
    BenchEnvironment& env = BenchEnvironment::instance();
    ResourceCatalog catalog;
    if (env.failed() || catalog.ParseCatalog(env.catalogJson(1000)) != CatalogResult::Ok) {
        state.SkipWithError("no catalogue");
        return;
    }
    // The lock the manager takes for reading around every lookup: the same
    // type as its reloadLock.
    OvraReadWriteLock reloadLock;
    const ResourceCatalog::EntryMap bare = catalog.contents().archEntries;
    const std::vector<std::string> names = scatteredNames(bare);
    if (names.size() < 1000) {
        state.SkipWithError("catalogue too small");
        return;
    }
    size_t oursAt = 0;
    size_t bareAt = 0;
    InterleavedPair pair;
    for (auto _ : state) {
        pair.round(
            256,
            [&] {
                const std::string& name = names[oursAt++ % names.size()];
                OvraReadLocker lock(reloadLock);
                ResourceEntry entry;
                const bool found = catalog.FindEntry(name, entry);
                benchmark::DoNotOptimize(entry);
                // Openvino entries without a "default" are not found when the
                // per-user switch is on; both sides must agree either way.
                return found || entry.packages.empty();
            },
            [&] {
                const std::string& name = names[bareAt++ % names.size()];
                ResourceEntry entry;
                const auto it = bare.find(name);
                if (it == bare.end())
                    return false;
                entry = it->second;
                benchmark::DoNotOptimize(entry);
                return true;
            });
    }
    pair.report(state, "BM_FindEntry");
}
BENCHMARK(BM_FindEntry)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// Reading config.json, decoding its Base64, decrypting it and parsing the
// JSON, with the key already in memory and nothing kept afterwards.
class BarePipeline {
public:
    BarePipeline(const std::string& path, const QByteArray& key, const QByteArray& iv)
        : path_(path), key_(key), iv_(iv)
    {
    }

    // The number of resources in the document; 0 on any failure.
    size_t operator()() const
    {
        std::string text;
        if (!readFile(text))
            return 0;
        std::string raw((text.size() / 4 + 1) * 3, '\0');
        std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> decode(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
        EVP_DecodeInit(decode.get());
        int written = 0;
        int tail = 0;
        if (EVP_DecodeUpdate(decode.get(), bytes(raw), &written, cbytes(text), int(text.size())) < 0 ||
            EVP_DecodeFinal(decode.get(), bytes(raw) + written, &tail) != 1)
            return 0;
        raw.resize(size_t(written + tail));

        std::string plain(raw.size() + 16, '\0');
        std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key_.constData()),
                               reinterpret_cast<const unsigned char*>(iv_.constData())) != 1 ||
            EVP_DecryptUpdate(cipher.get(), bytes(plain), &written, cbytes(raw), int(raw.size())) != 1 ||
            EVP_DecryptFinal_ex(cipher.get(), bytes(plain) + written, &tail) != 1)
            return 0;
        plain.resize(size_t(written + tail));

        Json::Value root;
        Json::Reader reader;
        if (!reader.parse(plain.data(), plain.data() + plain.size(), root) || !root.isObject())
            return 0;
        return root.size();
    }

private:
    bool readFile(std::string& out) const
    {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0;
        if (ok) {
            out.resize(size_t(st.st_size));
            size_t done = 0;
            while (ok && done < out.size()) {
                const ssize_t n = ::read(fd, &out[done], out.size() - done);
                ok = n > 0;
                done += ok ? size_t(n) : 0;
            }
        }
        ::close(fd);
        return ok;
    }
    static unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }
    static const unsigned char* cbytes(const std::string& s)
    {
        return reinterpret_cast<const unsigned char*>(s.data());
    }

    std::string path_;
    QByteArray key_;
    QByteArray iv_;
};

void BM_ReloadCatalog(benchmark::State& state)
{
    const int resources = int(state.range(0));
    BenchEnvironment& env = BenchEnvironment::instance();
    if (env.failed() || !env.useCatalog(resources)) {
        state.SkipWithError("no deployment");
        return;
    }
    ManagerRef manager;
    const BenchDeployment& deployment = env.deployment();
    const BarePipeline bare(deployment.configFile().toStdString(), deployment.key(), deployment.iv());
    // The generated resources and the three installed ones.
    const size_t expected = size_t(resources) + 3;
    const BenchEnvironment::Resource& installed = env.installedResource(1);
    InterleavedPair pair;
    for (auto _ : state) {
        pair.round(
            1, [&] { return manager->ReloadCatalog() == CatalogResult::Ok; }, [&] { return bare() == expected; });
    }
    pair.report(state, "BM_ReloadCatalog");
    // The last reload filled the catalogue: a resource from it is found.
    SAFEARRAY* folders = nullptr;
    BSTR runConfig = nullptr;
    if (manager->GetResourcePaths(installed.name.c_str(), &folders, &runConfig)) {
        SafeArrayDestroy(folders);
        SysFreeString(runConfig);
    } else {
        BenchFailures::fail(state, "BM_ReloadCatalog", "the reloaded catalogue lacks a resource");
    }
    state.counters["json_bytes"] = double(env.catalogJson(resources).size());
    state.counters["file_bytes"] = double(QFileInfo(deployment.configFile()).size());
}
BENCHMARK(BM_ReloadCatalog)->ArgName("resources")->Arg(100)->Arg(1000)->Arg(10000)->MinTime(0.7)->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

} // namespace
