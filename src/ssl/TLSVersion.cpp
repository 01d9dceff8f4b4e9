/*
 * Turns a version range text into OpenSSL version numbers by scanning it character by character:
 * each 1.d token before the first colon sets the minimum, each one after it sets the maximum, and
 * anything else is skipped.
 */
#include "ssl/TLSVersion.h"

#include <cctype>

#include "exceptions/Exception.h"

/* True when s starts a version token: the digit 1, a full stop and one digit */
static bool _isVersion(const char *s) {
    return s[0] == '1' && s[1] == '.' && isdigit((unsigned char)s[2]);
}

/* OpenSSL's number of the version token at s */
static int _map(const char *s) {
    if (s[2] == '2') return TLSVERSION_1_2;
    if (s[2] == '3') return TLSVERSION_1_3;
    if (s[2] == '0' || s[2] == '1') THROW(AssertException, "Unsupported tls version '%.3s'", s);
    THROW(AssertException, "Unknown tls version '%.3s'. See tls format string", s);
    return 0;
}

void TLSVersion_parse(const char *version, int *min, int *max) {
    ASSERT(version);
    ASSERT(min);
    ASSERT(max);
    *min = *max = 0;
    if (!*version) THROW(AssertException, "Invalid tls format string");
    bool seen = false;
    for (const char *s = version; *s;) {
        if (*s == ':') {
            // Later colons are skipped like any other character. "1.3:" leaves max 0 (no bound),
            // and ":1.3" leaves min 0.
            for (s++; *s;) {
                if (_isVersion(s)) {
                    *max = _map(s);
                    s += 3;
                } else {
                    s++;
                }
            }
            if (*max != 0 && *max < *min) THROW(AssertException, "TLS min > TLS max");
            return;
        }
        if (_isVersion(s)) {
            *min = _map(s);
            seen = true;
            s += 3;
        } else {
            s++;
        }
    }
    // Reached only without a colon: "1.2" gives min = max = 771, while "abc" throws.
    if (!seen) THROW(AssertException, "Invalid tls format string");
    *max = *min;
}
