// The repository index as the client checks it: the Ed25519 signature over
// the body, then RepositoryIndex::parse on the verified bytes. The input is
// the body, signed here with a test key so that the parser sees every input
// (the client parses only verified bytes); the input is also tried as the
// text of a signature file. Guards: no crash, leak, hang or over-read (the
// body sits against an inaccessible page, since jsoncpp is not instrumented);
// a signature made for other bytes, or altered in one bit, never verifies; an
// accepted index holds only valid names, files, versions and digests, and
// reads back the same from its own JSON.
#include "FuzzSupport.h"
#include "GuardedBytes.h"
#include "IndexChecks.h"

#include "host/zpluginconfig.h"
#include "repository/trust/Ed25519.h"
#include "repository/trust/RepositoryIndex.h"

#include <cstddef>
#include <cstdint>

namespace {

using ovrarepo::Ed25519;
using ovrarepo::RepositoryIndex;
using ovrafuzz::checkIndex;
using ovrafuzz::require;

struct TestKey {
    QByteArray privatePem;
    QByteArray publicRaw;
};

// A key made for this process only; it protects nothing.
const TestKey& testKey()
{
    static const TestKey key = [] {
        TestKey k;
        require(Ed25519::generate(&k.privatePem, &k.publicRaw).ok(), "cannot make a test key");
        return k;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ovrafuzz::setUpPrivateSettings();
    (void)testKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ovrafuzz::GuardedBytes guarded(1 << 20);
    const QByteArray body = guarded.place(data, size);
    const TestKey& key = testKey();

    QByteArray signature;
    require(Ed25519::sign(key.privatePem, body, &signature).ok(), "signing failed");
    require(signature.size() == Ed25519::kSignatureSize, "signature of the wrong size");
    require(Ed25519::verify(key.publicRaw, body, signature), "own signature refused");
    QByteArray altered = signature;
    altered[static_cast<int>(size % 64)] = static_cast<char>(altered[static_cast<int>(size % 64)] ^ (1 << (size % 8)));
    require(!Ed25519::verify(key.publicRaw, body, altered), "altered signature accepted");

    // The input as the text of index.json.sig, over the input as body.
    const QByteArray decoded = Ed25519::decodeBase64(body, Ed25519::kSignatureSize);
    require(decoded.isEmpty() || decoded.size() == Ed25519::kSignatureSize, "decoded signature of the wrong size");
    if (!decoded.isEmpty())
        require(!Ed25519::verify(key.publicRaw, body, decoded), "signature from the input accepted");
    const QByteArray decodedKey = Ed25519::decodeBase64(body, Ed25519::kPublicKeySize);
    require(decodedKey.isEmpty() || decodedKey.size() == Ed25519::kPublicKeySize, "decoded key of the wrong size");
    if (!decodedKey.isEmpty())
        require(!Ed25519::verify(decodedKey, body, signature), "signature verified under another key");

    RepositoryIndex index;
    if (RepositoryIndex::parse(body, &zpluginconfig::isValidPackageName, &index).ok())
        checkIndex(index);
    return 0;
}
