// How names that come from outside (archive entries, package names of a
// signed index) are written into messages: as they are when they are
// printable UTF-8, else %-escaped, so that no message carries a control
// character or an invalid byte to a terminal or a log. Inside the library
// only (not part of its face). Stateless; any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class ShownName {
public:
    // Strict UTF-8 (no overlong forms, no surrogates) without C0, DEL or C1
    // control characters: names that every tool can show and remove.
    [[nodiscard]] static bool isPrintableUtf8(const QByteArray& name);
    // The first 200 bytes of `name` as text, %-escaped (but '/') unless
    // they are printable UTF-8.
    [[nodiscard]] static QString of(const QByteArray& name);
    [[nodiscard]] static QString of(const QString& name) { return of(name.toUtf8()); }

private:
    static constexpr int kShownBytes = 200;
};

} // namespace ovrarepo
