// Why a load came out as it did, for a host that wants to tell its user: the
// last outcome of a resource's packages, with a category of stable number,
// a detail code and a sentence.
//
// Obtained from the resource manager with QueryInterface(IID_IOvraLoadOutcome)
// (one reference, the caller's); a manager that predates it answers
// E_NOINTERFACE, and the manager's own method table is unchanged by it. The
// method table is used by position: QueryInterface, AddRef, Release,
// GetLastOutcome. Any thread. Binary form as in IOvraResourceManager.h
// (int32_t arguments, a BSTR of UTF-16 units).
//
// Categories (the numbers never change meaning; new ones get new numbers):
//    1 installed            the repository's version was fetched and installed
//    2 up to date           the installed version is the repository's
//    3 served installed     the installed copy was served; the repository
//                           could not be used (code: the category of why)
//    4 not in index         the repository does not offer the package
//   10-13 index refused     signature, rollback, expired, malformed
//   20 transfer connect     no connection, no answer in time, TLS refused
//   21 transfer status      an HTTP error (code: the status)
//   22 transfer stall       no data for the stall time
//   23 transfer too slow    below the least rate
//   24 transfer failed      another transfer failure
//   30 verify archive       not the size or SHA-256 the index names
//   31 verify chunk         a chunk failed its hash (code: the chunk)
//   40 unsafe archive, 41 unreadable archive, 42 unpacked size too large,
//   43 no space, 44 write failed, 45 store error, 46 lock timeout
//   50 settings unusable    the message names the key, its value and why
//   60 cancelled
#pragma once

#include "IOvraResourceManager.h"

#include <cstdint>

// {9635B2B6-12E9-44AF-8279-2CB2EDF802CF}
inline constexpr IID IID_IOvraLoadOutcome = {
    0x9635B2B6, 0x12E9, 0x44AF, {0x82, 0x79, 0x2C, 0xB2, 0xED, 0xF8, 0x02, 0xCF}};

struct IOvraLoadOutcome : IUnknown {
    // The last outcome for resource `name` in this process: of the first of
    // its packages whose last fetch failed, else of the first that was served
    // as installed with a reason, else of its first package. S_OK with
    // `*category`, `*code` and `*message` (the caller frees it with
    // SysFreeString; empty when there is nothing to say); S_FALSE when no
    // package of the resource was fetched yet (0, 0 and null then); E_POINTER
    // for a null output, E_INVALIDARG for a null or empty name.
    virtual HRESULT OVRA_STDCALL GetLastOutcome(const char* name, int32_t* category, int32_t* code, BSTR* message) = 0;

protected:
    ~IOvraLoadOutcome() = default;
};
