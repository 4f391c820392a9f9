// OvraRef: every way a reference is taken, handed on or given back leaves
// the object's count where the holder's contract says.
#include "kit/OvraRef.h"

#include "RecordingCallback.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using ovratest::RecordingCallback;
using Ref = OvraRef<IOvraResourceManagerCallback>;

// Passes references to recording callbacks through OvraRef holders and reads extraRefs() after
// each step to see who owns what. The first test covers copies and moves, where each non-empty
// holder accounts for one reference. The others cover reset, which counts the new object, and
// adopt, attach and detach, which transfer a reference without counting. Inner blocks end the
// holders' lives before the final count is read.
TEST(OvraRefTest, CopiesCountAndEveryHolderGivesItsReferenceBack)
{
    RecordingCallback object;
    {
        Ref first(&object);
        EXPECT_EQ(object.extraRefs(), 1) << "taking a reference";
        Ref copy(first);
        EXPECT_EQ(object.extraRefs(), 2) << "a copy holds its own";
        Ref assigned;
        assigned = copy;
        EXPECT_EQ(object.extraRefs(), 3) << "so does an assigned copy";
        Ref moved(std::move(first));
        EXPECT_EQ(object.extraRefs(), 3) << "a move hands the reference on";
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.get(), &object);
        assigned = std::move(moved);
        EXPECT_EQ(object.extraRefs(), 2) << "moving onto a holder releases what it held";
        Ref& same = copy;
        copy = same;
        EXPECT_EQ(object.extraRefs(), 2) << "self-assignment changes nothing";
    }
    EXPECT_EQ(object.extraRefs(), 0);
}

TEST(OvraRefTest, ResetReplacesTheReferenceTakingOneOnTheNewObject)
{
    RecordingCallback a;
    RecordingCallback b;
    Ref ref(&a);
    // Whatever is added for the new pointer is matched by a release of the old one, so the count
    // stays at 1.
    ref.reset(&a);
    EXPECT_EQ(a.extraRefs(), 1) << "holding the same object again";
    ref.reset(&b);
    EXPECT_EQ(a.extraRefs(), 0);
    EXPECT_EQ(b.extraRefs(), 1);
    ref.reset();
    EXPECT_EQ(b.extraRefs(), 0);
    EXPECT_FALSE(ref);
}

TEST(OvraRefTest, AdoptAttachAndDetachHandOverWithoutCounting)
{
    RecordingCallback object;
    // Without this reference, adopt would later release one that nobody had taken.
    object.AddRef(); // the reference a creator hands out
    {
        Ref adopted = Ref::adopt(&object);
        EXPECT_EQ(object.extraRefs(), 1) << "adopt takes over the handed-out reference";
        IOvraResourceManagerCallback* handedOn = adopted.detach();
        EXPECT_EQ(handedOn, &object);
        EXPECT_FALSE(adopted);
        EXPECT_EQ(object.extraRefs(), 1) << "detach gives it away unreleased";
        Ref attached;
        // The reference taken by AddRef at the top now sits in this holder, so the count has not
        // moved.
        attached.attach(handedOn);
        EXPECT_EQ(object.extraRefs(), 1);
        RecordingCallback other;
        other.AddRef();
        // Drops the one reference on object, 1 to 0, and takes over the one just added to other.
        attached.attach(&other);
        EXPECT_EQ(object.extraRefs(), 0) << "attach releases what was held before";
        EXPECT_EQ(other.extraRefs(), 1);
        // Needed before the block ends: other was declared after attached and is destroyed first,
        // so attached must not still point to it.
        attached.reset();
        EXPECT_EQ(other.extraRefs(), 0);
    }
    EXPECT_EQ(object.extraRefs(), 0);
}

} // namespace
