#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/Conditional.h"
#include "http/HttpRequest.h"

/*
 * The decisions of conditional and range requests, one table each: every row is the
 * request's header values and the representation's facts, and the decision the file
 * servlet acts on. Rows marked "as served today" record answers that differ from the
 * order or scope HTTP gives the conditions; they pin what the server does until that is
 * changed on purpose.
 */

namespace {

#define PLAIN "\"1700000000-10000\""
#define GZIP "\"1700000000-10000-gzip\""

const int64_t MODIFIED = 1700000000;
const int64_t NOW = 1700086400; // a day later
const char *const AT_MODIFIED = "Tue, 14 Nov 2023 22:13:20 GMT";
const char *const BEFORE = "Tue, 14 Nov 2023 22:13:19 GMT"; // a second earlier
const char *const AFTER = "Tue, 14 Nov 2023 22:13:21 GMT";  // a second later
const char *const AT_NOW = "Wed, 15 Nov 2023 22:13:20 GMT";
const char *const FUTURE = "Wed, 15 Nov 2023 22:13:21 GMT";   // later than now
const char *const RFC850 = "Tuesday, 14-Nov-23 22:13:20 GMT"; // the obsolete forms
const char *const ASCTIME = "Tue Nov 14 22:13:20 2023";

// The representations: a file sent as it is; one with a gzip form, to a client that
// takes gzip and to one that does not; an empty file
enum Form { Plain, Gzipped, NotGzipped, Empty };

Conditional_Entity_T entity(Form form) {
    Conditional_Entity_T e{PLAIN, nullptr, false, MODIFIED, 10000};
    if (form == Gzipped || form == NotGzipped) e.gzipEtag = GZIP;
    e.gzip = form == Gzipped;
    if (form == Empty) e.size = 0;
    return e;
}

// Header lines: none means the header is absent
using Lines = std::vector<const char *>;

// Lines as a null-terminated array, null when there are none
struct Values {
    std::vector<const char *> lines;
    explicit Values(const Lines &l) : lines(l) {
        if (!lines.empty()) lines.push_back(nullptr);
    }
    const char **get() { return lines.empty() ? nullptr : lines.data(); }
};

// A date header's lines: a value (none for nullptr) or several in braces
struct Dates {
    Lines lines;
    Dates(const char *value) {
        if (value) lines.push_back(value);
    }
    Dates(std::initializer_list<const char *> values) : lines(values) {}
};

const char *name(int method) {
    switch (method) {
    case HTTP_GET:
        return "GET";
    case HTTP_HEAD:
        return "HEAD";
    case HTTP_POST:
        return "POST";
    case HTTP_OPTIONS:
        return "OPTIONS";
    default:
        return "?";
    }
}

} // namespace

TEST(ConditionalTest, PreconditionsTable) {
    struct Row {
        int method;
        Form form;
        Lines ifMatch, ifNoneMatch;
        Dates ifModifiedSince, ifUnmodifiedSince;
        int status;       // expected
        const char *etag; // the tag the answer names
    };
    const Row rows[] = {
        // No condition
        {HTTP_GET, Plain, {}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Gzipped, {}, {}, nullptr, nullptr, 200, GZIP},
        {HTTP_GET, NotGzipped, {}, {}, nullptr, nullptr, 200, PLAIN},
        // If-Match: strong comparison, any line, "*" for any version
        {HTTP_GET, Plain, {PLAIN}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {"*"}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {" * "}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {"\"x\", " PLAIN}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {"\"x\"", PLAIN}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {"\"x\"", "*"}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {"\"other\""}, {}, nullptr, nullptr, 412, PLAIN},
        {HTTP_POST, Plain, {"\"other\""}, {}, nullptr, nullptr, 412, PLAIN},
        {HTTP_HEAD, Plain, {"\"other\""}, {}, nullptr, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {"W/" PLAIN}, {}, nullptr, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {"\"abc"}, {}, nullptr, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {"1700000000-10000"}, {}, nullptr, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {PLAIN ", junk"}, {}, nullptr, nullptr, 412, PLAIN}, // not a list of tags
        {HTTP_GET, Plain, {"*, " PLAIN}, {}, nullptr, nullptr, 412, PLAIN},
        // ... either tag of a file with a gzip form names its version; no gzip form, no tag
        {HTTP_GET, Gzipped, {GZIP}, {}, nullptr, nullptr, 200, GZIP},
        {HTTP_GET, Gzipped, {PLAIN}, {}, nullptr, nullptr, 200, GZIP},
        {HTTP_GET, NotGzipped, {GZIP}, {}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Gzipped, {"\"other\""}, {}, nullptr, nullptr, 412, GZIP},
        {HTTP_GET, Plain, {GZIP}, {}, nullptr, nullptr, 412, PLAIN},
        // If-None-Match: weak comparison; 304 for GET and HEAD, 412 for other methods
        {HTTP_GET, Plain, {}, {PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_HEAD, Plain, {}, {PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {"W/" PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {"\"x\", " PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {"\"x\"", PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {"*"}, nullptr, nullptr, 304, PLAIN},
        {HTTP_POST, Plain, {}, {PLAIN}, nullptr, nullptr, 412, PLAIN},
        {HTTP_OPTIONS, Plain, {}, {PLAIN}, nullptr, nullptr, 412, PLAIN},
        {HTTP_POST, Plain, {}, {"*"}, nullptr, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {}, {"\"other\""}, nullptr, nullptr, 200, PLAIN},
        {HTTP_POST, Plain, {}, {"\"other\""}, nullptr, nullptr, 200, PLAIN},
        // ... parts of a tag are not the tag
        {HTTP_GET, Plain, {}, {"1"}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {"\""}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {"1700000000-10000"}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {"\"abc"}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {"\"1700000000\""}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {PLAIN " junk"}, nullptr, nullptr, 200, PLAIN},
        // ... a 304 names the tag it matched: the client's form, or the plain one it holds
        {HTTP_GET, Gzipped, {}, {GZIP}, nullptr, nullptr, 304, GZIP},
        {HTTP_GET, Gzipped, {}, {PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, Gzipped, {}, {PLAIN ", " GZIP}, nullptr, nullptr, 304, GZIP},
        {HTTP_GET, Gzipped, {}, {"W/" GZIP}, nullptr, nullptr, 304, GZIP},
        {HTTP_GET, Gzipped, {}, {"*"}, nullptr, nullptr, 304, GZIP},
        {HTTP_HEAD, Gzipped, {}, {GZIP}, nullptr, nullptr, 304, GZIP},
        {HTTP_GET, NotGzipped, {}, {PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, NotGzipped, {}, {GZIP}, nullptr, nullptr, 200, PLAIN},
        {HTTP_GET, Gzipped, {}, {"\"other\""}, nullptr, nullptr, 200, GZIP},
        {HTTP_POST, Gzipped, {}, {GZIP}, nullptr, nullptr, 412, GZIP},
        // If-Modified-Since: not modified since the date, a valid HTTP date not after now
        {HTTP_GET, Plain, {}, {}, AT_MODIFIED, nullptr, 304, PLAIN},
        {HTTP_HEAD, Plain, {}, {}, AT_MODIFIED, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {}, AFTER, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {}, AT_NOW, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {}, RFC850, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {}, ASCTIME, nullptr, 304, PLAIN},
        {HTTP_GET, Gzipped, {}, {}, AT_MODIFIED, nullptr, 304, GZIP},
        {HTTP_GET, Plain, {}, {}, BEFORE, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, FUTURE, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, "Mon, 01 Nov 2100 10:00:00 GMT", nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, "not a date", nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, "", nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, "Tue, 14 Nov 2023 22:13:20 GMT junk", nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, "Tue, 14 Nov 2023 22:13:20 UTC", nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, "Tue, 99 Nov 2023 99:99:99 GMT", nullptr, 200, PLAIN},
        // ... only for GET and HEAD: other methods ignore it
        {HTTP_POST, Plain, {}, {}, AT_MODIFIED, nullptr, 200, PLAIN},
        {HTTP_OPTIONS, Plain, {}, {}, AT_MODIFIED, nullptr, 200, PLAIN},
        // ... sent with several values, it is no condition, whatever they say
        {HTTP_GET, Plain, {}, {}, {AT_MODIFIED, AT_MODIFIED}, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, {AT_MODIFIED, BEFORE}, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, {BEFORE, AT_MODIFIED}, nullptr, 200, PLAIN},
        // If-Unmodified-Since: not modified since the date
        {HTTP_GET, Plain, {}, {}, nullptr, BEFORE, 412, PLAIN},
        {HTTP_POST, Plain, {}, {}, nullptr, BEFORE, 412, PLAIN},
        {HTTP_GET, Plain, {}, {}, nullptr, AT_MODIFIED, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, nullptr, FUTURE, 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, nullptr, "Tue, 14 Nov 2023 22:13:19 GMT junk", 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, nullptr, "Tue, 14 Nov 2023 22:13:99 GMT", 200, PLAIN},
        {HTTP_GET, Plain, {}, {}, nullptr, "Feb 30 garbage", 200, PLAIN},
        // ... sent with several values, it is no condition, whatever they say
        {HTTP_GET, Plain, {}, {}, nullptr, {BEFORE, BEFORE}, 200, PLAIN},
        {HTTP_POST, Plain, {}, {}, nullptr, {AT_MODIFIED, BEFORE}, 200, PLAIN},
        // Precedence: If-Match first, If-None-Match before If-Modified-Since (which a
        // present If-None-Match turns off, matched or not, well-formed or not)
        {HTTP_GET, Plain, {"\"other\""}, {PLAIN}, nullptr, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {"\"other\""}, {}, AT_MODIFIED, nullptr, 412, PLAIN},
        {HTTP_GET, Plain, {PLAIN}, {PLAIN}, nullptr, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {"*"}, {}, AT_MODIFIED, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {PLAIN}, BEFORE, nullptr, 304, PLAIN},
        {HTTP_GET, Plain, {}, {"\"other\""}, AT_MODIFIED, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {"\"abc"}, AT_MODIFIED, nullptr, 200, PLAIN},
        {HTTP_GET, Plain, {}, {"\"other\""}, nullptr, BEFORE, 412, PLAIN},
        // ... If-Unmodified-Since only without If-Match, and before the 304s
        {HTTP_GET, Plain, {PLAIN}, {}, nullptr, BEFORE, 200, PLAIN},
        {HTTP_GET, Plain, {"*"}, {}, nullptr, BEFORE, 200, PLAIN},
        {HTTP_POST, Plain, {PLAIN}, {}, nullptr, BEFORE, 200, PLAIN},
        {HTTP_GET, Plain, {"\"other\""}, {}, nullptr, AT_MODIFIED, 412, PLAIN},
        {HTTP_GET, Plain, {}, {PLAIN}, nullptr, BEFORE, 412, PLAIN},
        {HTTP_GET, Plain, {}, {}, AT_MODIFIED, BEFORE, 412, PLAIN},
        {HTTP_HEAD, Plain, {}, {}, AT_MODIFIED, AT_MODIFIED, 304, PLAIN},
    };
    for (const Row &row : rows) {
        Values ifMatch(row.ifMatch), ifNoneMatch(row.ifNoneMatch);
        Values ifModifiedSince(row.ifModifiedSince.lines);
        Values ifUnmodifiedSince(row.ifUnmodifiedSince.lines);
        Conditional_Request_T request{};
        request.method = row.method;
        request.ifMatch = ifMatch.get();
        request.ifNoneMatch = ifNoneMatch.get();
        request.ifModifiedSince = ifModifiedSince.get();
        request.ifUnmodifiedSince = ifUnmodifiedSince.get();
        Conditional_Entity_T e = entity(row.form);
        Conditional_Decision_T decision = Conditional_preconditions(&request, &e, NOW);
        auto lines = [](const Lines &l) {
            std::string s;
            for (const char *v : l) s += std::string(s.empty() ? "" : " | ") + v;
            return s;
        };
        SCOPED_TRACE(std::string(name(row.method)) + " form " + std::to_string(row.form) +
                     " If-Match [" + lines(row.ifMatch) + "] If-None-Match [" +
                     lines(row.ifNoneMatch) + "] If-Modified-Since [" +
                     lines(row.ifModifiedSince.lines) + "] If-Unmodified-Since [" +
                     lines(row.ifUnmodifiedSince.lines) + "]");
        EXPECT_EQ(row.status, decision.status);
        ASSERT_NE(nullptr, decision.etag);
        EXPECT_STREQ(row.etag, decision.etag);
    }
}

TEST(ConditionalTest, RangesTable) {
    using Ranges = std::vector<std::pair<int64_t, int64_t>>;
    struct Row {
        int method;
        Form form;
        const char *range, *ifRange;
        int status;       // expected
        Ranges ranges;    // of a 206
        const char *etag; // the tag of the form sent; a 200 of the gzip tag is the gzip form
    };
    std::string many = "bytes=0-0", tooMany = "bytes=0-0";
    for (int i = 1; i < CONDITIONAL_MAX_RANGES; i++)
        many += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
    tooMany = many + ",9000-9000";
    Ranges manyRanges;
    for (int i = 0; i < CONDITIONAL_MAX_RANGES; i++) manyRanges.push_back({i * 2, i * 2});
    const Row rows[] = {
        // No Range: the whole representation in the client's form
        {HTTP_GET, Plain, nullptr, nullptr, 200, {}, PLAIN},
        {HTTP_GET, Gzipped, nullptr, nullptr, 200, {}, GZIP},
        // One range: from-to, open-ended, suffix, cut at the end
        {HTTP_GET, Plain, "bytes=0-99", nullptr, 206, {{0, 99}}, PLAIN},
        {HTTP_GET, Plain, "bytes=5-5", nullptr, 206, {{5, 5}}, PLAIN},
        {HTTP_GET, Plain, "bytes=100-", nullptr, 206, {{100, 9999}}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-", nullptr, 206, {{0, 9999}}, PLAIN},
        {HTTP_GET, Plain, "bytes=-500", nullptr, 206, {{9500, 9999}}, PLAIN},
        {HTTP_GET, Plain, "bytes=-20000", nullptr, 206, {{0, 9999}}, PLAIN},
        {HTTP_GET, Plain, "bytes=9990-20000", nullptr, 206, {{9990, 9999}}, PLAIN},
        {HTTP_GET,
         Plain,
         "bytes=9999-99999999999999999999999",
         nullptr,
         206,
         {{9999, 9999}},
         PLAIN},
        // ... the unit in any case, blanks and empty list elements around the ranges
        {HTTP_GET, Plain, "BYTES=0-9", nullptr, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, Plain, " bytes= 0-9 , ,", nullptr, 206, {{0, 9}}, PLAIN},
        // ... always of the plain form, for a client that takes gzip too
        {HTTP_GET, Gzipped, "bytes=0-9", nullptr, 206, {{0, 9}}, PLAIN},
        // Beyond the end: 416 when nothing asked exists, the rest when something does
        {HTTP_GET, Plain, "bytes=10000-", nullptr, 416, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=10000-10005, 20000-", nullptr, 416, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=999999999999999999999-", nullptr, 416, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=-0", nullptr, 416, {}, PLAIN},
        {HTTP_GET, Gzipped, "bytes=10000-", nullptr, 416, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9, 10000-", nullptr, 206, {{0, 9}}, PLAIN},
        // Several ranges, in the order asked; adjacent ones stay apart
        {HTTP_GET,
         Plain,
         "bytes=0-9, 200-299,-5",
         nullptr,
         206,
         {{0, 9}, {200, 299}, {9995, 9999}},
         PLAIN},
        {HTTP_GET, Plain, "bytes=200-299,0-9", nullptr, 206, {{200, 299}, {0, 9}}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9,10-19", nullptr, 206, {{0, 9}, {10, 19}}, PLAIN},
        {HTTP_GET, Plain, many.c_str(), nullptr, 206, manyRanges, PLAIN},
        // Ignored, the whole representation instead: overlapping, too many, malformed
        {HTTP_GET, Plain, "bytes=0-10,5-15", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9,0-9", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=-5,9990-", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, tooMany.c_str(), nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=abc", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=5-1", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9,5-1", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "items=0-9", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "0-9", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes = 0-9", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=,", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=-", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9x", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=1-2-3", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0 -9", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=+1-2", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Gzipped, "bytes=abc", nullptr, 200, {}, GZIP},
        {HTTP_GET, Gzipped, "bytes=0-10,5-15", nullptr, 200, {}, GZIP},
        // Only GET asks for ranges, and an empty representation has none
        {HTTP_HEAD, Plain, "bytes=0-9", nullptr, 200, {}, PLAIN},
        {HTTP_POST, Plain, "bytes=0-9", nullptr, 200, {}, PLAIN},
        {HTTP_POST, Gzipped, "bytes=0-9", nullptr, 200, {}, GZIP},
        {HTTP_GET, Empty, "bytes=0-", nullptr, 200, {}, PLAIN},
        {HTTP_GET, Empty, "bytes=-5", nullptr, 200, {}, PLAIN},
        // If-Range: the plain tag compared strongly, or exactly the modification time
        {HTTP_GET, Plain, "bytes=0-9", PLAIN, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", " " PLAIN, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", "\"1-2\"", 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", "W/" PLAIN, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", "\"abc", 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", AT_MODIFIED, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", RFC850, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", BEFORE, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", AFTER, 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", "Tue, 14 Nov 2023 22:13:20 GMT junk", 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", "Tue, 99 Nov 2023 22:13:20 GMT", 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=0-9", "1700000000-10000", 200, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=10000-", PLAIN, 416, {}, PLAIN},
        {HTTP_GET, Plain, "bytes=10000-", "\"1-2\"", 200, {}, PLAIN},
        {HTTP_GET, Plain, nullptr, "\"1-2\"", 200, {}, PLAIN},
        // ... with a gzip form: the gzip tag, or a date both forms share, does not do; the
        // whole answer is then in the client's form
        {HTTP_GET, Gzipped, "bytes=0-9", PLAIN, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, Gzipped, "bytes=0-9", GZIP, 200, {}, GZIP},
        {HTTP_GET, Gzipped, "bytes=0-9", AT_MODIFIED, 200, {}, GZIP},
        {HTTP_GET, NotGzipped, "bytes=0-9", AT_MODIFIED, 206, {{0, 9}}, PLAIN},
        {HTTP_GET, NotGzipped, "bytes=0-9", GZIP, 200, {}, PLAIN},
        // ... as served today: a list of tags is taken, where If-Range holds one tag
        {HTTP_GET, Plain, "bytes=0-9", "\"x\", " PLAIN, 206, {{0, 9}}, PLAIN},
    };
    for (const Row &row : rows) {
        Conditional_Request_T request{};
        request.method = row.method;
        request.range = row.range;
        request.ifRange = row.ifRange;
        Conditional_Entity_T e = entity(row.form);
        Conditional_Ranges_T decision = Conditional_ranges(&request, &e, NOW);
        SCOPED_TRACE(std::string(name(row.method)) + " form " + std::to_string(row.form) +
                     " Range [" + std::string(row.range ? row.range : "-").substr(0, 60) +
                     "] If-Range [" + (row.ifRange ? row.ifRange : "-") + "]");
        EXPECT_EQ(row.status, decision.status);
        ASSERT_NE(nullptr, decision.etag);
        EXPECT_STREQ(row.etag, decision.etag);
        // The gzip form goes out exactly when its tag does
        EXPECT_EQ(decision.etag == e.gzipEtag, decision.gzip);
        Ranges got;
        if (decision.status == 206)
            for (int i = 0; i < decision.count; i++)
                got.push_back({decision.ranges[i].first, decision.ranges[i].last});
        else
            EXPECT_EQ(0, decision.count);
        EXPECT_EQ(row.ranges, got);
    }
}
