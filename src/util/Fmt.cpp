#include "util/Fmt.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "exceptions/Exception.h"
#include "util/Str.h"

// Sign, number and unit, the number whole when it is within 1e-6 of one
static char *_render(double value, const char *unit, const char *fraction, char *s, size_t size) {
    double n = fabs(value);
    const char *sign = value < 0 ? "-" : "";
    if (fabs(n - round(n)) < 1e-6)
        snprintf(s, size, "%s%.0lf %s", sign, n, unit);
    else
        snprintf(s, size, fraction, sign, n, unit);
    return s;
}

char *Fmt_bytes2str(double value, char s[10]) {
    static const char *units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    double bytes = fabs(value);
    ASSERT(bytes < 1e+24);
    int i = 0;
    while (bytes >= 1024 && i < 7) {
        bytes /= 1024;
        i++;
    }
    return _render(value < 0 ? -bytes : bytes, units[i], "%s%.1lf %s", s, 10);
}

char *Fmt_time2str(double value, char s[11]) {
    static const struct {
        const char *unit;
        double divisor;
    } units[] = {{"ms", 1000}, {"s", 60}, {"m", 60}, {"h", 24}, {"d", 365}, {"y", 0}};
    double milli = fabs(value);
    ASSERT(milli < 3.14e+12);
    int i = 0;
    while (units[i].divisor && milli >= units[i].divisor) milli /= units[i++].divisor;
    return _render(value < 0 ? -milli : milli, units[i].unit, "%s%.3lf %s", s, 11);
}

// True if the unit letters at u start with prefix, ignoring case
static bool _is(const char *u, const char *prefix) {
    return strncasecmp(u, prefix, strlen(prefix)) == 0;
}

// Factor of the unit at u, or 0 when the letters there name no unit
static double _factor(const char *u) {
    // A size letter needs B or iB after it: "10k" is no unit
    static const struct {
        char letter;
        double decimal, binary;
    } sizes[] = {{'k', 1e3, 1024.0},
                 {'m', 1e6, 1048576.0},
                 {'g', 1e9, 1073741824.0},
                 {'t', 1e12, 1099511627776.0},
                 {'p', 1e15, 1125899906842624.0}};
    int c = tolower((unsigned char)*u);
    for (auto &size : sizes)
        if (c == size.letter) {
            if (_is(u + 1, "b")) return size.decimal;
            if (_is(u + 1, "ib")) return size.binary;
        }
    switch (c) {
    case 'b':
        return 1;
    case 'm':
        return _is(u, "ms") || _is(u, "milli") ? 1 : 60000;
    case 's':
        return 1000;
    case 'h':
        return 3600000;
    case 'd':
        return 86400000;
    case 'y':
        return 31556952000;
    default:
        return 0;
    }
}

Fmt_Value Fmt_value(const char *s) {
    if (!s || !*s) THROW(NumberFormatException, "For input string null");
    std::string copy(s);
    Str_wstrim(copy.data());
    const char *p = copy.c_str();
    while (*p && !isdigit((unsigned char)*p)) p++;
    if (!*p) THROW(NumberFormatException, "For input string %s", s);
    // A point just before the first digit belongs to the number: ".5h" is half an hour
    if (p > copy.c_str() && p[-1] == '.') p--;
    char *end;
    errno = 0;
    double number = strtod(p, &end);
    if (errno || end == p) THROW(NumberFormatException, "For input string %s", s);
    double factor = _factor(end);
    double value = number * (factor ? factor : 1);
    // Beyond the 64-bit range there is no sound rounding
    if (!(value < 9.2233720368547758e18)) THROW(NumberFormatException, "For input string %s", s);
    return Fmt_Value{factor != 0, (int64_t)llround(value)};
}
