// The repository index parser alone, without the signature check that takes
// nearly all of the time of repository_index_fuzzer: RepositoryIndex::parse
// on the input, and the RFC 3339 time parser (the "expires" member) on the
// input as text. Guards: no crash, leak, hang or over-read (the bytes sit
// against an inaccessible page, since jsoncpp is not instrumented); an
// accepted index holds only valid names, files, versions and digests and
// reads back the same from its own JSON; an accepted index is one object
// with nothing after it; a time that parses is UTC and reads back the same
// from the form the publisher writes.
#include "FuzzSupport.h"
#include "GuardedBytes.h"
#include "IndexChecks.h"

#include "host/zpluginconfig.h"
#include "repository/trust/RepositoryIndex.h"

#include <QDateTime>

#include <cstddef>
#include <cstdint>

namespace {

using ovrafuzz::require;
using ovrarepo::RepositoryIndex;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void checkTime(const QByteArray& bytes)
{
    const QDateTime at = RepositoryIndex::parseTime(QString::fromUtf8(bytes));
    if (!at.isValid())
        return;
    require(at.timeSpec() == Qt::UTC, "a parsed time is not UTC");
    const QDateTime back = RepositoryIndex::parseTime(RepositoryIndex::timeText(at));
    // The written form keeps whole seconds.
    require(back.isValid() && back == at.addMSecs(-at.time().msec()), "a time reads back differently");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ovrafuzz::setUpPrivateSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ovrafuzz::GuardedBytes guarded(1 << 20);
    const QByteArray body = guarded.place(data, size);

    RepositoryIndex index;
    if (RepositoryIndex::parse(body, &zpluginconfig::isValidPackageName, &index).ok()) {
        ovrafuzz::checkIndex(index);
        int last = body.size() - 1;
        while (last >= 0 && isJsonSpace(body.at(last)))
            --last;
        require(last >= 0 && body.at(last) == '}', "accepted an index with text after its object");
    }
    // Times are short: the whole input when it is, else its first line.
    checkTime(size <= 64 ? body : body.left(body.indexOf('\n') < 0 ? 64 : body.indexOf('\n')));
    return 0;
}
