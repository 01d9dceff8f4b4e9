#ifndef STR_INCLUDED
#define STR_INCLUDED

#include <cstddef>

/* Operations on zero-terminated byte strings. Null-safe unless stated otherwise. */

/* Case-insensitive equality; false if either is null */
bool Str_isEqual(const char *a, const char *b);
/* Copies at most n bytes of src into dest (n + 1 bytes) and terminates it */
char *Str_copy(char *dest, const char *src, int n);
/* In place: cuts s to n bytes; when n > 2 the last three become "..." */
char *Str_trunc(char *s, int n);
/* Byte comparison, the comparator that goes with Str_hash */
int Str_cmp(const void *a, const void *b);

#endif
