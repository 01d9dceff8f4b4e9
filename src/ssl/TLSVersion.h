#ifndef TLSVERSION_INCLUDED
#define TLSVERSION_INCLUDED

/* TLS protocol version ranges written as text: a minimum, optionally followed by a colon
 * and a maximum, each version written 1.2 or 1.3 ("1.2", "1.2:1.3", "1.3:", ":1.3").
 * Versions are OpenSSL's numbers, 0 meaning no bound. */

#define TLSVERSION_1_2 771
#define TLSVERSION_1_3 772

/* Parses version into *min and *max. Without a colon the one version is both bounds; a
 * later version on the same side of the colon overrides an earlier one and any other
 * character is skipped. Raises AssertException for an empty text, a text without a
 * version or colon, an unsupported (1.0, 1.1) or unknown (1.4 to 1.9) version, and a
 * maximum below the minimum. */
void TLSVersion_parse(const char *version, int *min, int *max);

#endif
