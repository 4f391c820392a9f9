// Which run-configuration names stay inside the runconfig folder.
#include "catalog/RunConfigName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Problem = RunConfigName::Problem;

// A name is refused when a whole component is "..", with either slash as separator. Two dots
// within a longer component, as in "..file", "file.." or "a/.../b", are accepted, and so are the
// empty name and "./file.json".
TEST(RunConfigNameTest, NamesThatCouldLeaveTheFolderAreRefusedWithTheirReason)
{
    struct Row {
        std::string name;
        Problem problem;
    };
    // A drive letter makes a name absolute even without a slash after it, as in "c:x.json". The
    // last row holds both a NUL and a ".." component and expects NulCharacter, so the NUL is
    // reported first; its length of 7 keeps the bytes after the NUL.
    const Row rows[] = {
        {"two.json", Problem::None},
        {"", Problem::None},
        {"sub/dir/file.json", Problem::None},
        {"./file.json", Problem::None},
        {"..file", Problem::None},
        {"file..", Problem::None},
        {"a/.../b", Problem::None},
        {"..", Problem::ParentComponent},
        {"../../../../etc/passwd", Problem::ParentComponent},
        {"sub/../../x", Problem::ParentComponent},
        {"sub/..", Problem::ParentComponent},
        {"..\\..\\x", Problem::ParentComponent},
        {"sub\\..\\x", Problem::ParentComponent},
        {"/etc/passwd", Problem::Absolute},
        {"\\\\server\\share\\x", Problem::Absolute},
        {"C:\\x.json", Problem::Absolute},
        {"c:x.json", Problem::Absolute},
        {std::string("a\0/../b", 7), Problem::NulCharacter},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunConfigName::check(row.name), row.problem);
        // Ties the text code to the verdict: it is empty for None and non-empty for each problem
        // in the table.
        EXPECT_EQ(RunConfigName::code(row.problem).isEmpty(), row.problem == Problem::None);
    }
}

} // namespace
