// The outcome of one fetch, update, repair, removal or import, as a host, a
// script or the journal sees it: a category with a stable number, a detail
// code (an HTTP status, an errno, a chunk number; 0 when none) and a
// sentence for people. The numbers are written to the journal and handed to
// hosts: they never change meaning, new ones only get new numbers.
// Plain value; any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QString>

namespace ovrarepo {

enum class OutcomeCategory : int {
    Installed = 1,       // the index's version was fetched and installed
    UpToDate = 2,        // the installed version is the index's
    ServedInstalled = 3, // the installed copy was served: the repository could not be used (the message says why)
    NotInIndex = 4,      // the index does not list the package
    Removed = 5,         // the package was removed
    IndexSignature = 10, // the index's signature does not verify
    IndexRollback = 11,  // the index's serial is lower than one accepted before
    IndexExpired = 12,   // the index is past its expiry time
    IndexMalformed = 13, // the signed index breaks the format
    TransferConnect = 20, // no connection, no answer in time, TLS refused
    TransferStatus = 21,  // the server answered an HTTP error (code: the status)
    TransferStall = 22,   // no data for the stall time
    TransferTooSlow = 23, // slower than the least rate
    TransferFailed = 24,  // another transfer failure (a local repository folder missing...)
    VerifyArchive = 30,  // the archive is not the size or SHA-256 the index names
    VerifyChunk = 31,    // a chunk failed its hash, also when asked again (code: the chunk)
    UnsafeArchive = 40,  // an entry would leave the package folder
    BadArchive = 41,     // the archive cannot be read
    UnpackedSize = 42,   // the archive unpacks to more than allowed
    NoSpace = 43,        // too little room on the plug-in root's file system
    WriteFailed = 44,    // writing below the plug-in root failed (disk full...)
    StoreError = 45,     // another file operation of the store failed
    LockTimeout = 46,    // another process held the package lock too long
    SettingsUnusable = 50, // the settings may not be used (the message names the key)
    Cancelled = 60,      // the fetch was stopped before its end
    Deferred = 61,       // not downloaded now: a metered network or a low battery (the message says which)
    InvalidInput = 70,   // an argument or an input file cannot be used
    KeyError = 71,       // a key could not be read or used
};

struct Outcome {
    OutcomeCategory category = OutcomeCategory::UpToDate;
    int code = 0;
    QString message;

    // A failure's category and detail; success reads as Installed.
    [[nodiscard]] OVRAREPO_API static Outcome of(const RepositoryResult& result);
    // The installed copy served because of `why`: the code is why's category.
    [[nodiscard]] OVRAREPO_API static Outcome servedInstalled(const RepositoryResult& why);
    // The category's name in the journal and in --json ("transfer-status").
    OVRAREPO_API static QString nameOf(OutcomeCategory category);
    [[nodiscard]] OVRAREPO_API static bool fromName(const QString& name, OutcomeCategory* category);
    // Whether the category means the package is there to use.
    [[nodiscard]] OVRAREPO_API static bool isSuccess(OutcomeCategory category);
};

} // namespace ovrarepo
