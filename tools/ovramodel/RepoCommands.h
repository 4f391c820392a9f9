// The publisher-side repository commands, thin wrappers over
// ovrarepo::RepositoryPublisher: "repo keygen" (signing key pair), "repo
// pack" (a folder of packages into a signed repository) and "repo verify"
// (signature, index and archives, as a client checks them).
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"

#include <QString>

class Invocation;

class RepoCommands {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode keygen(const Invocation& invocation);
    static ExitCode pack(const Invocation& invocation);
    static ExitCode verify(const Invocation& invocation);

    // File names that "repo keygen" writes in its folder.
    static QString privateKeyName() { return QStringLiteral("repository.pem"); }
    static QString publicKeyName() { return QStringLiteral("repository.pub"); }
};
