// Which run-configuration names a catalogue entry may give: the name is
// joined below the configuration package's "runconfig" folder, so it must
// stay inside that folder. The path query refuses the others (as for a
// missing file) and the lint command flags them; both ask this class.
// Plain functions on values; any thread.
#pragma once

#include "CatalogGlobal.h"

#include <QString>

#include <string>

namespace ovra {

class OVRA_CATALOG_API RunConfigName {
public:
    enum class Problem : int {
        None = 0,
        Absolute = 1,        // starts at a root or drive ("/x", "\\x", "C:x")
        ParentComponent = 2, // a ".." component, with either separator
        NulCharacter = 3,    // the file system would cut the name there
    };

    // An empty name is allowed: it names the folder itself.
    [[nodiscard]] static Problem check(const std::string& name);

    // A stable code for reports ("runtimeconfig-absolute", ...); empty for None.
    [[nodiscard]] static QString code(Problem problem);
    // The same for people.
    [[nodiscard]] static QString describe(Problem problem);
};

} // namespace ovra

// Callers name these unqualified.
using ovra::RunConfigName;
