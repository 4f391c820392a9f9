#include "RunConfigName.h"

namespace ovra {

namespace {

// Both separators count: the component also runs where '\' is one, and a
// catalogue is shared between platforms.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

} // namespace

RunConfigName::Problem RunConfigName::check(const std::string& name)
{
    if (name.find('\0') != std::string::npos)
        return Problem::NulCharacter;
    if (!name.empty() && isSeparator(name.front()))
        return Problem::Absolute;
    // "C:" is a drive, relative or not, on the platforms that have drives.
    if (name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        return Problem::Absolute;
    // Looks at each piece between separators. In "a/../b" the second piece has begin 2 and end 4
    // and is refused; "a..b" and "..." pass, since a piece must be exactly two dots.
    std::string::size_type begin = 0;
    while (begin <= name.size()) {
        std::string::size_type end = begin;
        while (end < name.size() && !isSeparator(name[end]))
            ++end;
        if (end - begin == 2 && name[begin] == '.' && name[begin + 1] == '.')
            return Problem::ParentComponent;
        // Steps over the separator; after the last piece this exceeds name.size() and ends the
        // loop.
        begin = end + 1;
    }
    return Problem::None;
}

QString RunConfigName::code(Problem problem)
{
    switch (problem) {
    case Problem::None:
        return QString();
    case Problem::Absolute:
        return QStringLiteral("runtimeconfig-absolute");
    case Problem::ParentComponent:
        return QStringLiteral("runtimeconfig-parent");
    case Problem::NulCharacter:
        return QStringLiteral("runtimeconfig-nul");
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return QStringLiteral("runtimeconfig-unsafe");
}

QString RunConfigName::describe(Problem problem)
{
    switch (problem) {
    case Problem::None:
        return QString();
    case Problem::Absolute:
        return QStringLiteral("\"runtimeconfig\" is an absolute path; it must name a file inside runconfig/");
    case Problem::ParentComponent:
        return QStringLiteral("\"runtimeconfig\" has a \"..\" component and could leave runconfig/");
    case Problem::NulCharacter:
        return QStringLiteral("\"runtimeconfig\" holds a NUL character");
    }
    return QStringLiteral("\"runtimeconfig\" is not a safe file name");
}

} // namespace ovra
