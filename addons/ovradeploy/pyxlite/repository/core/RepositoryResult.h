// The outcome of one repository operation: an error code and a sentence for
// people. Plain value; any thread.
#pragma once

#include <QString>

namespace ovrarepo {

enum class RepositoryError : int {
    None = 0,
    InvalidSettings = 1,  // url or key missing or unusable
    Unreachable = 2,      // no connection, timeout, transfer dropped
    HttpStatus = 3,       // the server answered with an error status
    BadSignature = 4,     // index.json.sig does not verify
    RolledBack = 5,       // the index serial is lower than one accepted before
    MalformedIndex = 6,   // the signed index breaks the format
    UnknownPackage = 7,   // the index does not list the package
    SizeMismatch = 8,     // the archive is not the size the index says
    ChecksumMismatch = 9, // the archive's SHA-256 differs from the index
    UnsafeArchive = 10,   // an entry would leave the package folder
    BadArchive = 11,      // libarchive cannot read the archive
    WriteFailed = 12,     // writing below the plug-in root failed (disk full...)
    LockTimeout = 13,     // another process held the package lock too long
    Cancelled = 14,       // the source was closed before the fetch ended
    FileSystem = 15,      // a local file operation other than writing failed
    KeyError = 16,        // a key could not be read, made or used
    InvalidInput = 17,    // an argument or input folder cannot be used
    UnpackedTooLarge = 18, // the archive unpacks to more than allowed
    NoSpace = 19,         // the plug-in root's file system has too little room for the download
    Expired = 20,         // the signed index is past its expiry time
    Deferred = 21,        // the download waits for an unmetered network or more battery
};

// What exactly failed, beside the error (which decides what the fetch does
// next): the detail an outcome reports (Outcome).
enum class FaultDetail : int {
    None = 0,
    Connect = 1,  // no connection, no answer in time, TLS refused
    Status = 2,   // an HTTP error status (the code holds it)
    Stall = 3,    // no data for the stall time
    TooSlow = 4,  // less than the least rate over the stall time
    Chunk = 5,    // one chunk of the archive failed its hash (the code holds its number)
};

struct [[nodiscard]] RepositoryResult {
    RepositoryError error = RepositoryError::None;
    QString message;
    // The detail beside the error: an HTTP status or an errno, 0 when none.
    int code = 0;
    FaultDetail detail = FaultDetail::None;

    bool ok() const { return error == RepositoryError::None; }

    static RepositoryResult success() { return {}; }
    static RepositoryResult failure(RepositoryError e, const QString& why) { return {e, why}; }
    RepositoryResult withDetail(FaultDetail fault, int detailCode = 0) const
    {
        RepositoryResult r = *this;
        r.detail = fault;
        r.code = detailCode;
        return r;
    }
    // A failed system call's errno as the code.
    RepositoryResult withErrno(int err) const { return withDetail(FaultDetail::None, err); }
};

} // namespace ovrarepo
