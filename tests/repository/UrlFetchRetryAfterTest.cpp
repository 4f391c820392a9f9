// The Retry-After header as the URL fetch reads it.
#include "RepoTestKit.h"

#include "repository/transport/UrlFetch.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace repotest;

TEST(UrlFetchRetryAfter, ReadsSecondsAndDatesAndRefusesTheRest)
{
    const QDateTime now(QDate(1994, 11, 6), QTime(8, 49, 30), Qt::UTC);
    struct Row {
        const char* value;
        qint64 ms;
    };
    const Row rows[] = {
        {"0", 0},
        {"1", 1000},
        {" 120 ", 120000},
        {"99999999999", 86400000}, // a day is as long as it gets; the cap comes after
        {"Sun, 06 Nov 1994 08:49:37 GMT", 7000},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0}, // already past
        {"", -1},
        {"-1", -1},
        {"1.5", -1},
        {"soon", -1},
        {"Sun, 06 Nov 1994 08:49:37 PST", -1},
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(ovrarepo::UrlFetch::parseRetryAfter(row.value, now), row.ms);
    }
}
