// Tripwires for jsoncpp's error-message functions. The packaged jsoncpp reads
// past the end of some texts (one ending in '\r', for instance) while it
// formats an error's line and column; the library must never ask for them.
// These definitions take the place of jsoncpp's own for every call made from
// the fuzzed code (the executable's symbol wins), and stop the run if one is
// ever reached.
#include <json/reader.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void reached(const char* function)
{
    std::fprintf(stderr, "fuzz property violated: jsoncpp's %s was called\n", function);
    std::abort();
}

} // namespace

namespace Json {

#define OVRA_TRIPWIRE __attribute__((visibility("default")))

OVRA_TRIPWIRE String Reader::getFormattedErrorMessages() const { reached("getFormattedErrorMessages"); }
OVRA_TRIPWIRE String Reader::getFormatedErrorMessages() const { reached("getFormatedErrorMessages"); }
OVRA_TRIPWIRE std::vector<Reader::StructuredError> Reader::getStructuredErrors() const
{
    reached("getStructuredErrors");
}

#undef OVRA_TRIPWIRE

} // namespace Json
