// Reads the deployed catalogue as the component does (configuration package
// below the plug-in root, key file, decryption, ResourceCatalog), to explain
// what the component only answers with true or false: why a resource's
// paths are not available, or why a load failed.
//
// Plain synchronous class; main thread (it reads the host settings).
#pragma once

#include "catalog/ResourceCatalog.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

class CatalogInspector {
public:
    // Why the catalogue could or could not be read. Codes appear in --json.
    enum class State : int {
        Ok = 0,
        ConfigPackageMissing = 1, // the configuration package is not installed
        ConfigFileMissing = 2,    // the package has no readable config.json
        NoKeyFile = 3,            // no key file found
        BadKeyFile = 4,           // the key file is unreadable or malformed
        DecryptFailed = 5,        // config.json does not decrypt with the key
        BadContent = 6,           // the decrypted text is not a catalogue document
    };

    // Why GetResourcePaths answered false.
    struct Explanation {
        QString code; // stable: see the manual
        QString message;
        QStringList packages; // for "package-missing"
    };

    explicit CatalogInspector(const std::string& architecture);
    ~CatalogInspector();

    State state() const { return state_; }
    // The reason as a sentence; empty when Ok.
    const QString& problem() const { return problem_; }
    [[nodiscard]] static QString stateCode(State state);

    // The entry FindEntry gives (openvino status as the component reads it).
    [[nodiscard]] bool findEntry(const std::string& name, ResourceEntry* entry);

    // The first reason, in the component's order of checks, why paths for
    // `name` are not available; code "available" when nothing is missing.
    [[nodiscard]] Explanation explainPaths(const std::string& name);

    // Every package any resource names for the catalogue's platform, in any
    // architecture's entry or its "default" entry, whether or not the
    // loader would take that entry (what may still be asked for); empty
    // unless Ok.
    // With `resource` set, that resource's only, and with `architecture`
    // set, that architecture's entry and the "default" entry only.
    [[nodiscard]] QStringList namedPackages(const std::string& resource = std::string(),
                                            const std::string& architecture = std::string()) const;

    // The resources with an entry for the catalogue's platform, sorted;
    // empty unless Ok.
    [[nodiscard]] QStringList resourceNames() const;
    // The architecture keys those entries use ("default" left out), sorted.
    [[nodiscard]] QStringList architectureKeys() const;

    static QString configPackageFolder();
    static QString runConfigPath(const std::string& runtimeConfig);

private:
    void read();

    std::string architecture_;
    State state_ = State::Ok;
    QString problem_;
    std::string document_; // decrypted text, for the rule explanations
    std::unique_ptr<ResourceCatalog> catalog_;
};
