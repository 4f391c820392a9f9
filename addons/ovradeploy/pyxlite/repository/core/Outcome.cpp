/*
 * Turns the result of a repository operation into the stable category that hosts and the journal
 * see, and maps categories to text names and back. Both factories go through categoryOf, which
 * switches on the error and consults the fault detail only for transfer, size and checksum errors.
 * One constant table serves both directions of name lookup, so what nameOf writes for a listed
 * category is what fromName reads back.
 */
#include "Outcome.h"


namespace ovrarepo {
namespace {

struct Named {
    OutcomeCategory category;
    const char* name;
};

// Has a row for each category of the enum. Both lookups scan it from the top, so names must stay
// unique: of two equal ones fromName would find only the first. A category without a row is shown
// as its bare number.
const Named kNames[] = {
    {OutcomeCategory::Installed, "installed"},
    {OutcomeCategory::UpToDate, "up-to-date"},
    {OutcomeCategory::ServedInstalled, "served-installed"},
    {OutcomeCategory::NotInIndex, "not-in-index"},
    {OutcomeCategory::Removed, "removed"},
    {OutcomeCategory::IndexSignature, "index-signature"},
    {OutcomeCategory::IndexRollback, "index-rollback"},
    {OutcomeCategory::IndexExpired, "index-expired"},
    {OutcomeCategory::IndexMalformed, "index-malformed"},
    {OutcomeCategory::TransferConnect, "transfer-connect"},
    {OutcomeCategory::TransferStatus, "transfer-status"},
    {OutcomeCategory::TransferStall, "transfer-stall"},
    {OutcomeCategory::TransferTooSlow, "transfer-too-slow"},
    {OutcomeCategory::TransferFailed, "transfer-failed"},
    {OutcomeCategory::VerifyArchive, "verify-archive"},
    {OutcomeCategory::VerifyChunk, "verify-chunk"},
    {OutcomeCategory::UnsafeArchive, "unsafe-archive"},
    {OutcomeCategory::BadArchive, "bad-archive"},
    {OutcomeCategory::UnpackedSize, "unpacked-size"},
    {OutcomeCategory::NoSpace, "no-space"},
    {OutcomeCategory::WriteFailed, "write-failed"},
    {OutcomeCategory::StoreError, "store-error"},
    {OutcomeCategory::LockTimeout, "lock-timeout"},
    {OutcomeCategory::SettingsUnusable, "settings-unusable"},
    {OutcomeCategory::Cancelled, "cancelled"},
    {OutcomeCategory::Deferred, "deferred"},
    {OutcomeCategory::InvalidInput, "invalid-input"},
    {OutcomeCategory::KeyError, "key-error"},
};

OutcomeCategory transferCategory(FaultDetail detail)
{
    switch (detail) {
    case FaultDetail::Connect:
        return OutcomeCategory::TransferConnect;
    case FaultDetail::Status:
        return OutcomeCategory::TransferStatus;
    case FaultDetail::Stall:
        return OutcomeCategory::TransferStall;
    case FaultDetail::TooSlow:
        return OutcomeCategory::TransferTooSlow;
    // Neither value describes a transfer fault, so both fall through to the general
    // TransferFailed.
    case FaultDetail::None:
    case FaultDetail::Chunk:
        break;
    }
    return OutcomeCategory::TransferFailed;
}

OutcomeCategory categoryOf(const RepositoryResult& r)
{
    switch (r.error) {
    case RepositoryError::None:
        return OutcomeCategory::Installed;
    case RepositoryError::InvalidSettings:
        return OutcomeCategory::SettingsUnusable;
    case RepositoryError::Unreachable:
    case RepositoryError::HttpStatus:
        // The detail alone decides here: an HttpStatus error that carries no detail becomes
        // TransferFailed, not TransferStatus.
        return transferCategory(r.detail);
    case RepositoryError::BadSignature:
        return OutcomeCategory::IndexSignature;
    case RepositoryError::RolledBack:
        return OutcomeCategory::IndexRollback;
    case RepositoryError::MalformedIndex:
        return OutcomeCategory::IndexMalformed;
    case RepositoryError::Expired:
        return OutcomeCategory::IndexExpired;
    case RepositoryError::UnknownPackage:
        return OutcomeCategory::NotInIndex;
    case RepositoryError::SizeMismatch:
    case RepositoryError::ChecksumMismatch:
        // A Chunk detail wins for either error; with any other detail the archive as a whole is
        // reported.
        return r.detail == FaultDetail::Chunk ? OutcomeCategory::VerifyChunk : OutcomeCategory::VerifyArchive;
    case RepositoryError::UnsafeArchive:
        return OutcomeCategory::UnsafeArchive;
    case RepositoryError::BadArchive:
        return OutcomeCategory::BadArchive;
    case RepositoryError::WriteFailed:
        return OutcomeCategory::WriteFailed;
    case RepositoryError::LockTimeout:
        return OutcomeCategory::LockTimeout;
    case RepositoryError::Cancelled:
        return OutcomeCategory::Cancelled;
    case RepositoryError::Deferred:
        return OutcomeCategory::Deferred;
    case RepositoryError::FileSystem:
        return OutcomeCategory::StoreError;
    case RepositoryError::KeyError:
        return OutcomeCategory::KeyError;
    case RepositoryError::InvalidInput:
        return OutcomeCategory::InvalidInput;
    case RepositoryError::UnpackedTooLarge:
        return OutcomeCategory::UnpackedSize;
    case RepositoryError::NoSpace:
        return OutcomeCategory::NoSpace;
    }
    // Every enumerator returns above, so only a value outside the enum gets here.
    return OutcomeCategory::StoreError;
}

} // namespace

// UpToDate, ServedInstalled and Removed never come out of this mapping, as no error value stands
// for them.
Outcome Outcome::of(const RepositoryResult& result)
{
    return Outcome{categoryOf(result), result.code, result.message};
}

// The reason's own code is not kept: an HttpStatus error with detail Status and code 503 gives
// category 3 with code 21 (TransferStatus), and the 503 remains only if the message mentions it.
Outcome Outcome::servedInstalled(const RepositoryResult& why)
{
    return Outcome{OutcomeCategory::ServedInstalled, static_cast<int>(categoryOf(why)), why.message};
}

QString Outcome::nameOf(OutcomeCategory category)
{
    for (const Named& n : kNames) {
        if (n.category == category)
            return QLatin1String(n.name);
    }
    // A category cast from an unlisted number still gets a printable name: 99 gives "99".
    return QString::number(static_cast<int>(category));
}

// The match is exact and case-sensitive. On false *category is left as it was; the bare numbers
// nameOf falls back to are not accepted.
bool Outcome::fromName(const QString& name, OutcomeCategory* category)
{
    for (const Named& n : kNames) {
        if (name == QLatin1String(n.name)) {
            *category = n.category;
            return true;
        }
    }
    return false;
}

// Removed counts as success too, so true does not by itself show that a package is installed.
bool Outcome::isSuccess(OutcomeCategory category)
{
    return category == OutcomeCategory::Installed || category == OutcomeCategory::UpToDate
        || category == OutcomeCategory::ServedInstalled || category == OutcomeCategory::Removed;
}

} // namespace ovrarepo
