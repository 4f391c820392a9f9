// The catalogue as the manager reads it: config.json read by ReadConfigFile,
// Base64 text, AES-256-CBC decryption under a fixed test key, then
// ParseCatalog. The input is tried twice: as the file config.json (reaching
// the file reading, Base64 decoding, block and padding checks), and as the
// plain catalogue, encrypted first so that the parser sees it (which also
// checks that every plain text survives the round trip). A config.json of
// ASCII must read back as its bytes without '\r'.
#include "FuzzSupport.h"

#include "catalog/ConfigPackage.h"
#include "catalog/ResourceCatalog.h"
#include "host/ZOpensslAesEncrypt.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>

namespace {

// A test key, not a secret: it protects nothing.
const QByteArray& testKey()
{
    static const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    return key;
}

const QByteArray& testIv()
{
    static const QByteArray iv = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
    return iv;
}

// A folder holding only config.json, written anew for each input.
const QString& configFolder()
{
    static const QString folder = [] {
        const QString f = ovrafuzz::setUpPrivateSettings() + QLatin1Char('/') + QLatin1String(kConfigPackageName);
        ovrafuzz::require(QDir().mkpath(f), "cannot create the configuration folder");
        return f;
    }();
    return folder;
}

bool isAscii(const QByteArray& bytes)
{
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7F)
            return false;
    }
    return true;
}

void parse(const QByteArray& plain)
{
    ResourceCatalog catalog;
    const CatalogResult result = catalog.ParseCatalog(plain.toStdString());
    ovrafuzz::require(result == CatalogResult::Ok || result == CatalogResult::BadContent, "unexpected result");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ovrafuzz::setUpPrivateSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using ovrafuzz::require;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));

    {
        QFile file(configFolder() + QStringLiteral("/config.json"));
        require(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(input) == input.size(),
                "cannot write config.json");
    }
    std::string text;
    require(ResourceCatalog().ReadConfigFile(text, configFolder()) == CatalogResult::Ok, "config.json unreadable");
    if (isAscii(input)) {
        QByteArray expected = input;
        expected.replace('\r', QByteArray());
        require(QByteArray::fromStdString(text) == expected, "ASCII config.json read back changed");
    }

    QByteArray plain;
    if (ZOpensslAesEncrypt::aesOplDecryptCBCMode(testKey(), testIv(), QByteArray::fromStdString(text), plain))
        parse(plain);
    else
        require(plain.isEmpty(), "failed decryption left output");

    QByteArray cipher;
    require(ZOpensslAesEncrypt::aesOplEncryptCBCMode(testKey(), testIv(), input, cipher), "encryption failed");
    QByteArray back;
    require(ZOpensslAesEncrypt::aesOplDecryptCBCMode(testKey(), testIv(), cipher, back), "own ciphertext refused");
    require(back == input, "round trip changed the text");
    parse(back);
    return 0;
}
