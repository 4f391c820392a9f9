// Unpacking a package archive (.tar.gz, .tar.zst, .zip: libarchive picks the
// filter and format from the bytes) into a staging folder with
// ArchiveExtractor, in small steps as the client does. After every input:
// nothing was written beside the staging folder (the sandbox around it holds
// only the archive and an untouched sentinel), and nothing in the staging
// folder is, or leads through a symlink to, a place outside it. Writing is
// capped per input, so that a small archive that unpacks to a huge size ends
// the input instead of the run.
#include "ExtractSandbox.h"
#include "FuzzSupport.h"

#include "repository/unpack/ArchiveExtractor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace {

using ovrafuzz::checkSandbox;
using ovrafuzz::removeAll;
using ovrafuzz::require;
using ovrafuzz::Sandbox;
using ovrafuzz::sandbox;

constexpr qint64 kStepBytes = 16 << 10;
constexpr qint64 kCapBytes = 64 << 20;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ovrafuzz::setUpPrivateSettings();
    (void)sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Sandbox& box = sandbox();
    {
        QFile f(box.archive);
        require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the archive");
        require(f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) == static_cast<qint64>(size),
                "cannot write the archive");
    }
    removeAll(box.staging);
    require(QDir().mkpath(box.staging), "cannot create the staging folder");
    {
        ovrarepo::ArchiveExtractor extractor(box.archive, box.staging);
        qint64 written = 0;
        for (;;) {
            const ovrarepo::ArchiveExtractor::Step s = extractor.step(kStepBytes);
            if (s == ovrarepo::ArchiveExtractor::Step::Failed) {
                require(!extractor.result().ok(), "failure without a reason");
                break;
            }
            if (s == ovrarepo::ArchiveExtractor::Step::Done) {
                require(extractor.result().ok(), "success with an error");
                break;
            }
            written += kStepBytes;
            if (written > kCapBytes)
                break;
        }
    }
    checkSandbox(box);
    removeAll(box.staging);
    return 0;
}
