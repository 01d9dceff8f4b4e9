#ifndef FMT_INCLUDED
#define FMT_INCLUDED

#include <cstdint>

/*
 * Byte counts and durations for people, and numbers with units from the configuration
 * file.
 */

/* A number read by Fmt_value: whether a unit was recognised, and the value in base
 * units (bytes, or milliseconds for durations) */
struct Fmt_Value {
    bool unit;
    int64_t value;
};

/* Writes bytes (absolute value below 1e24) for people into s, which holds at least
 * 10 bytes: "512 B", "1.5 kB", "2 MB". Returns s */
char *Fmt_bytes2str(double bytes, char s[10]);
/* Writes milli milliseconds (absolute value below 3.14e12) for people into s, which
 * holds at least 11 bytes: "250 ms", "1.500 s", "2 h". Returns s */
char *Fmt_time2str(double milli, char s[11]);
/* Parses a number with an optional unit such as "10 MB", "2MiB", "1.5h" or "30 seconds".
 * Text before the first digit (a sign too) is skipped; only the leading letters after
 * the number decide the unit. Throws NumberFormatException "For input string %s" when
 * there is no number, "For input string null" for null or empty input */
Fmt_Value Fmt_value(const char *s);

#endif
