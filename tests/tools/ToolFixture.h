// The fixture of the ovramodel tests: per test a private home for the tool
// (ToolRunner), a private deployment (plug-in root, settings file, key file)
// and, on request, a signed repository published from a sample catalogue and
// its packages, which the deployment's settings then name.
//
// The sample catalogue (x86 unless said otherwise):
//   alpha   tnn       alpha-model, tnn-runtime        (arm64: alpha-model-arm64)
//   beta    ncnn      beta-model
//   vision  openvino  vision-ov;  "default" entry tflite vision-tfl
//   lonely  openvino  lonely-ov;  no "default" entry
// Thread contract: the test's thread.
#pragma once

#include "TestDeployment.h"
#include "ToolRunner.h"

#include "publisher/ArchiveWriter.h"
#include "publisher/RepositoryPublisher.h"

#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tooltest {

class ToolFixture : public ::testing::Test {
public:
    static const char* sampleCatalog();
    // Every package the sample catalogue names, and its run configurations.
    static QStringList samplePackages();
    static QStringList sampleRunConfigs();

    static void writeFile(const QString& path, const QByteArray& data);
    static QByteArray readFile(const QString& path);

    ToolFixture();
    ~ToolFixture() override;

    ovratest::TestDeployment& deployment() { return *deployment_; }
    // A new, empty deployment in place of the current one (for table rows).
    void resetDeployment();
    ToolRunner& runner() { return runner_; }
    const ToolRunner& runner() const { return runner_; }
    QString dir() const { return home_.path(); }

    // --settings and --key-file of the deployment, and the built component.
    QStringList hostOptions() const;
    ToolResult tool(const QStringList& arguments, const QByteArray& input = QByteArray(), int timeoutMs = 60000) const;

    // Installs the sample catalogue, its run configurations and packages
    // straight into the plug-in root (no repository).
    void installSample();

    // Publishes the configuration package (the sample catalogue, encrypted
    // under the deployment's key) and every sample package into a signed
    // repository, and points the deployment's settings at it. Returns the
    // repository folder.
    QString publishSample(ovrarepo::ArchiveFormat format = ovrarepo::ArchiveFormat::TarGz,
                          qint64 chunkSize = ovrarepo::RepositoryPublisher::kDefaultChunkSize);
    // Names `url` as the repository, with the published key.
    void pointAtRepository(const QString& url);

    // The repository signing key pair, made on first use.
    QString repositoryPublicKey();
    QString signingKey() const { return dir() + QStringLiteral("/keys/repository.pem"); }

private:
    QTemporaryDir home_;
    std::unique_ptr<ovratest::TestDeployment> deployment_;
    ToolRunner runner_;
    QString publicKey_;
};

} // namespace tooltest
