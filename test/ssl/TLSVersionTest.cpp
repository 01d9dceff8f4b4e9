/*
 * Checks TLSVersion_parse against tables of accepted and refused texts. It turns a single version
 * or a min:max range into two integers through out-pointers. Every call goes through CAUGHT, which
 * gives an empty string when nothing is thrown and otherwise the exception's name and message, so
 * successes and failures are checked the same way.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "ssl/TLSVersion.h"

TEST(TLSVersionTest, RangesParseIntoOpenSSLNumbers) {
    struct {
        const char *text;
        // An omitted side of the colon yields 0, and ':' alone yields 0 for both sides.
        int min, max;
    } cases[] = {
        {"1.2", 771, 771},         {"1.3", 772, 772},
        {"1.2:1.3", 771, 772},     {"1.3:", 772, 0},
        {":1.3", 0, 772},          {":", 0, 0},
        {"1.2:1.2", 771, 771},     {" TLS1.2 : TLS1.3 ", 771, 772}, // other characters are skipped
        {"1.2 1.3", 772, 772},     // a later minimum overrides an earlier one
        {"1.2:1.2 1.3", 771, 772}, // the last maximum wins
        {"1.3:1.3", 772, 772},
    };
    for (auto &c : cases) {
        // Starting both at -1 shows that the parse wrote each side, since every expected value is
        // 0 or more.
        int min = -1, max = -1;
        EXPECT_EQ("", CAUGHT(TLSVersion_parse(c.text, &min, &max))) << c.text;
        EXPECT_EQ(c.min, min) << c.text;
        EXPECT_EQ(c.max, max) << c.text;
    }
}

// "1.2:1.1" reports the unsupported version rather than min > max, so each version is checked
// before the order of the pair.
TEST(TLSVersionTest, BadTextsFailWithTheirMessages) {
    struct {
        const char *text, *message;
    } cases[] = {
        {"", "AssertException: Invalid tls format string"},
        {"tls", "AssertException: Invalid tls format string"},
        {"1.", "AssertException: Invalid tls format string"},
        {"1.3:1.2", "AssertException: TLS min > TLS max"},
        {"1.1", "AssertException: Unsupported tls version '1.1'"},
        {"1.0:1.3", "AssertException: Unsupported tls version '1.0'"},
        {"1.2:1.1", "AssertException: Unsupported tls version '1.1'"},
        {"1.4", "AssertException: Unknown tls version '1.4'. See tls format string"},
        {"1.2:1.9", "AssertException: Unknown tls version '1.9'. See tls format string"},
    };
    for (auto &c : cases) {
        int min, max;
        EXPECT_EQ(c.message, CAUGHT(TLSVersion_parse(c.text, &min, &max))) << c.text;
    }
    int min, max;
    // A null text is refused by an assertion, not parsed, so its message differs from the format
    // error that an empty text gets.
    EXPECT_EQ("AssertException: version", CAUGHT(TLSVersion_parse(nullptr, &min, &max)));
}
