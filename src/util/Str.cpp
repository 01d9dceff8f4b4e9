#include "util/Str.h"

#include <cstring>
#include <strings.h>

#include "exceptions/Exception.h"

bool Str_isEqual(const char *a, const char *b) {
    if (!a || !b) return false;
    return strcasecmp(a, b) == 0;
}

char *Str_copy(char *dest, const char *src, int n) {
    if (src && n > 0) {
        char *t = dest;
        while (*src && n--) *t++ = *src++;
        *t = 0;
    } else if (dest) {
        *dest = 0;
    }
    return dest;
}

char *Str_trunc(char *s, int n) {
    ASSERT(n >= 0);
    if (s) {
        size_t length = strlen(s);
        if (length > (size_t)n) {
            s[n] = 0;
            if (n > 2) memcpy(s + n - 3, "...", 3);
        }
    }
    return s;
}

int Str_cmp(const void *a, const void *b) {
    return strcmp((const char *)a, (const char *)b);
}
