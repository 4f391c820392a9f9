// The folder list of an answer as the callback interface takes it: an array
// of pointers to NUL-terminated UTF-16 texts, one per folder, in order. Kept
// on the stack for the usual few folders; never a null array, also for none.
//
// A view: the texts belong to the list it was made from, which must outlive
// it. Thread contract: one thread.
#pragma once

#include <QString>
#include <QVarLengthArray>

#include <vector>

namespace ovra {

class PathPointers {
public:
    explicit PathPointers(const std::vector<QString>& paths)
    {
        pointers_.reserve(int(paths.size()) + 1);
        for (const QString& path : paths)
            pointers_.append(path.utf16());
        // One slot more than needed, so that the array is never empty.
        pointers_.append(nullptr);
    }

    const unsigned short* const* data() const { return pointers_.constData(); }
    int count() const { return pointers_.size() - 1; }

private:
    QVarLengthArray<const unsigned short*, 8> pointers_;
};

} // namespace ovra

// Callers name it unqualified.
using ovra::PathPointers;
