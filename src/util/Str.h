#ifndef STR_INCLUDED
#define STR_INCLUDED

#include <cstdarg>
#include <cstdint>

#include "system/Arena.h"

/*
 * Operations on zero-terminated byte strings. Character classes and case mapping are
 * those of the current locale applied to single bytes.
 *
 * Null-safe unless stated otherwise: given a null string, predicates return false,
 * transforms return their argument (null), copies return null. "In place" functions
 * modify their argument and return it. Heap results belong to the caller (Mem_free);
 * arena results live as long as the arena. Arena variants take the caller's function,
 * file and line last, defaulting to the call site.
 */

/* In place: ends s at its first CR or LF */
char *Str_chomp(char *s);
/* In place: removes trailing, then leading whitespace */
char *Str_trim(char *s);
/* In place: removes leading whitespace */
char *Str_ltrim(char *s);
/* In place: removes trailing whitespace */
char *Str_rtrim(char *s);
/* In place: removes every whitespace character */
char *Str_wstrim(char *s);
/* In place: removes leading and trailing runs of quotes, apostrophes and whitespace */
char *Str_unquote(char *s);
/* In place case mapping */
char *Str_toLower(char *s);
char *Str_toUpper(char *s);
/* In place: removes every byte but the ASCII letters and digits */
char *Str_toalnum(char *s);
/* True if s is non-empty and holds only ASCII letters and digits */
bool Str_isalnum(const char *s);
/* True if s starts with a base-10 integer in range (trailing text allowed) */
bool Str_isInt(const char *s);
/* True for "true", "yes" or "1" (any case) after leading whitespace, followed by the
 * end of the string or whitespace */
bool Str_parseBool(const char *s);

/* Number parsers: leading whitespace and trailing text are ignored. Null or empty input
 * throws NumberFormatException "For input string null"; no digits or a value out of
 * range throws NumberFormatException "For input string <s>". Str_parseInt narrows the
 * long result to 32 bits without a range check. */
int Str_parseInt(const char *s);
long long Str_parseLLong(const char *s);
float Str_parseFloat(const char *s);
double Str_parseDouble(const char *s);

/* In place: every byte old becomes new */
char *Str_replaceChar(char *s, char old, char new_);
/* Replaces every occurrence of old by new in the heap string *s, growing it with
 * Mem_resize when new is longer; stores and returns the result. s must not be null */
char *Str_replace(char **s, const char *old, const char *new_);

/* Case-insensitive equality; false if either is null */
bool Str_isEqual(const char *a, const char *b);
/* Byte equality; false if either is null */
bool Str_isByteEqual(const char *a, const char *b);
/* Case-insensitive; false for a null or empty s or prefix */
bool Str_startsWith(const char *s, const char *prefix);
/* Case-insensitive; false if either is null, true for an empty suffix */
bool Str_endsWith(const char *s, const char *suffix);
/* 0 if a and b are non-empty, of equal length and equal (compared in constant time);
 * -1 otherwise. For tokens and digests */
int Str_authcompare(const char *a, const char *b);
/* Case-insensitive search: the first occurrence of sub in s, or null; an empty sub
 * finds nothing. Like strstr, the result points into s */
char *Str_sub(const char *s, const char *sub);
/* True if any byte of chars occurs in s */
bool Str_has(const char *s, const char *chars);
/* True if the non-empty s equals, ignoring case, one of the following strings; the
 * list ends with a null pointer (Str_vmember adds it) */
bool _Str_vmember(const char *s, ...);
#define Str_vmember(s, ...) _Str_vmember((s), __VA_ARGS__, (const char *)0)
/* The same against a null-terminated array of strings */
bool Str_member(const char *s, const char *const *array);
/* Number of occurrences of the byte c in s */
int Str_countChar(const char *s, int c);

/* Copies at most n bytes of src into dest (which holds n + 1 bytes) and terminates it;
 * a null or empty src or n <= 0 leaves dest empty. Returns dest */
char *Str_copy(char *dest, const char *src, int n);
/* Heap copy of s */
char *Str_dup(const char *s);
/* Heap copy of at most n (>= 0) bytes of s */
char *Str_ndup(const char *s, int64_t n);
/* Writes the concatenation of the strings that follow into dest (non-null), at most n
 * bytes and a terminator; stops at the first null argument. Returns dest */
char *_Str_join(char *dest, int n, ...);
#define Str_join(dest, n, ...) _Str_join((dest), (n), ##__VA_ARGS__, (const char *)0)
/* New heap string formatted with vsnprintf; a null format gives null */
char *Str_cat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *Str_vcat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
/* In place: cuts s to n (>= 0) bytes; when n > 2 the last three become "..." */
char *Str_trunc(char *s, int n);
/* In place: ends s at the first case-insensitive occurrence of t */
char *Str_curtail(char *s, const char *t);
/* True if s is longer than limit (>= 0) bytes */
bool Str_lim(const char *s, int limit);
/* True if the POSIX extended regular expression pattern (non-null) matches somewhere in
 * s; a pattern that does not compile is an AssertException */
bool Str_match(const char *pattern, const char *s);
/* ELF hash of the non-null string x; the hash of every string-keyed table */
unsigned int Str_hash(const void *x);
/* Byte comparison, the comparator that goes with Str_hash */
int Str_cmp(const void *a, const void *b);

/* Arena copies, as Str_dup and Str_ndup. A must not be null */
char *Str_dup_arena(Arena_T A, const char *s, const char *func = __builtin_FUNCTION(),
                    const char *file = __builtin_FILE(), int line = __builtin_LINE());
char *Str_ndup_arena(Arena_T A, const char *s, int64_t n, const char *func = __builtin_FUNCTION(),
                     const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* Formatted string in the arena; a null format gives null */
char *_Str_cat_arena(Arena_T A, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define Str_cat_arena(A, ...) _Str_cat_arena((A), __func__, __FILE__, __LINE__, __VA_ARGS__)
char *Str_vcat_arena(Arena_T A, const char *fmt, va_list ap,
                     const char *func = __builtin_FUNCTION(), const char *file = __builtin_FILE(),
                     int line = __builtin_LINE()) __attribute__((format(printf, 2, 0)));
/* Copy of s in which every byte that occurs in chars is preceded by a backslash; s
 * itself when nothing needs escaping */
const char *Str_escape_arena(Arena_T A, const char *chars, const char *s,
                             const char *func = __builtin_FUNCTION(),
                             const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* As Str_replace: a longer new gives a new arena string (s untouched), otherwise s is
 * changed in place; s itself when old does not occur */
char *Str_replace_arena(Arena_T A, char *s, const char *old, const char *new_,
                        const char *func = __builtin_FUNCTION(),
                        const char *file = __builtin_FILE(), int line = __builtin_LINE());
/* HTML-escaped copy of s: " and ' become numeric references, < and > "&lt;" and
 * "&gt;", & "&amp;" unless it already starts a reference. s itself when nothing needs
 * escaping */
const char *Str_entityify_arena(Arena_T A, const char *s, const char *func = __builtin_FUNCTION(),
                                const char *file = __builtin_FILE(), int line = __builtin_LINE());

#endif
