/*
 * Decides whether an outside name can be shown as it is, and otherwise shows its first bytes
 * percent-escaped.
 */
#include "ShownName.h"

#include <QTextCodec>

namespace ovrarepo {

bool ShownName::isPrintableUtf8(const QByteArray& name)
{
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString text = utf8->toUnicode(name.constData(), name.size(), &state);
    // remainingChars catches a sequence cut off at the end, which is not counted as invalid.
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return false;
    for (QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return false;
    }
    return true;
}

QString ShownName::of(const QByteArray& name)
{
    const QByteArray head = name.left(kShownBytes);
    // A cut inside a character leaves the head invalid: escaped, as any.
    if (isPrintableUtf8(head))
        return QString::fromUtf8(head);
    // An escaped byte takes three characters, so 200 bytes give at most 600.
    return QString::fromLatin1(head.toPercentEncoding("/"));
}

} // namespace ovrarepo
