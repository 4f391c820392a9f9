// Package names and sub-paths through isValidPackageName and
// getPluginResourcePath. Input: one mode byte (bit 0 set: the rest is raw
// UTF-16 code units, little-endian, so unpaired surrogates occur; clear: the
// rest is UTF-8), then the package name, optionally followed by a TAB and the
// sub-path. Guards: the answer never leaves the plug-in root; it is either
// below <root>/<package> or the unreachable path below /dev/null/; a name the
// validation accepts, asked without a sub-path, gets exactly <root>/<name>.
#include "FuzzSupport.h"

#include "host/zpluginconfig.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

QString decode(const uint8_t* data, size_t size, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.append(QChar(static_cast<ushort>(data[i] | (data[i + 1] << 8))));
    return text;
}

// A component that names one entry inside its folder and can be a file name.
bool isPlainComponent(const QString& component)
{
    if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
        return false;
    for (const QChar c : component) {
        if (c.unicode() < 0x20 || c == QLatin1Char('\\'))
            return false;
    }
    // Valid UTF-16 (no lone surrogate), within the file-name limit.
    for (int i = 0; i < component.size(); ++i) {
        if (component[i].isHighSurrogate() && i + 1 < component.size() && component[i + 1].isLowSurrogate())
            ++i;
        else if (component[i].isSurrogate())
            return false;
    }
    return component.toUtf8().size() <= 255;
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
    if (size == 0)
        return 0;
    const QString text = decode(data + 1, size - 1, (data[0] & 1) != 0);
    const int tab = text.indexOf(QLatin1Char('\t'));
    const QString package = tab < 0 ? text : text.left(tab);
    const QString subPath = tab < 0 ? QString() : text.mid(tab + 1);

    static const QString root = ovrafuzz::privatePluginRoot();
    require(zpluginconfig::pluginRootPath() == root, "plug-in root changed");

    const bool valid = zpluginconfig::isValidPackageName(package);
    const QString path = zpluginconfig::getPluginResourcePath(package, subPath);
    require(!path.isEmpty(), "empty path");

    if (!path.startsWith(root + QLatin1Char('/'))) {
        // The only other answer: a path below a character device.
        require(path.startsWith(QLatin1String("/dev/null/")), "path outside the root");
        require(!valid || !subPath.isEmpty(), "valid name refused");
        return 0;
    }
    require(valid, "invalid name given a path in the root");
    require(QDir::cleanPath(path) == path, "path not clean");
    const QStringList components = path.mid(root.size() + 1).split(QLatin1Char('/'));
    require(components.first() == package, "path names another package");
    // Names starting with '.' are the loader's own files in the root.
    require(!package.startsWith(QLatin1Char('.')), "reserved name given a path in the root");
    for (const QString& component : components)
        require(isPlainComponent(component), "path component that could leave its folder");
    if (subPath.isEmpty())
        require(path == root + QLatin1Char('/') + package, "package path not <root>/<name>");
    else
        require(path == root + QLatin1Char('/') + package + QLatin1Char('/') + subPath, "sub-path changed");
    return 0;
}
