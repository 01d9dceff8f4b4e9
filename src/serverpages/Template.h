#ifndef TEMPLATE_INCLUDED
#define TEMPLATE_INCLUDED

#include <stddef.h>
#include <sys/stat.h>

#include "serverpages/HDF.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The template language of server pages. A template is text with commands between
 * "<?cs" and "?>" (the data set's Config.TagStart replaces "cs"); it is parsed into a tree
 * first and then rendered against a data set (HDF), each piece of output going to a
 * callback.
 *
 * Commands:
 *   var:expr  uvar:expr        the value of expr; var:a, b prints both
 *   name:var                   the name of the node var stands for (its last segment)
 *   evar:var                   the value of var parsed as a template, at parse time
 *   lvar:var                   the same at render time
 *   alt:expr ... /alt          the value of expr when it is true, else the body
 *   if:expr ... elif:expr ... else ... /if     (also elseif:)
 *   each:x = var ... /each     x stands for every child of var in turn
 *   with:x = var ... /with     x stands for var (no output when var does not exist)
 *   loop:i = from, to[, step] ... /loop        i counts from from to to inclusive
 *   set:var = expr             stores the value of expr: in the data set, or in a local
 *                              (loop variable, macro parameter) that holds a value; a
 *                              quoted name ("a.b c") is taken as it is; a name with an
 *                              empty computed segment sets nothing
 *   def:m(a, b) ... /def       defines the macro m; call:m(expr, expr) renders it
 *   include:expr               the file named by expr, parsed here (parse time)
 *   linclude:expr              the same at render time; include! and linclude! alike
 *   escape:mode ... /escape    var, evar and lvar output inside is escaped: "html", "js",
 *                              "url" or "none"; the innermost block wins
 *   # text                     a comment
 *
 * Without an escape block, var escapes by the data set's Config.VarEscapeMode (the same
 * modes; read when rendering starts and after each set); uvar never escapes, and a value
 * that comes out of an escaping function is not escaped again.
 *
 * Expressions: "strings" or 'strings', decimal numbers (also 0x hexadecimal), variables
 * a.b.c with a[expr] or a["key"] segments, $name (a variable whatever its name, as $0),
 * #x (x as a number), -x, !x, ?x (a variable's node exists; any other value exists),
 * * / %, + -, < <= > >=, == !=, &&, ||, the comma (both sides evaluated, the value is the
 * last) and parentheses, from tightest to loosest. Values of the data set are texts:
 * + == != take both sides as numbers when either is a number (a literal, #x, a count or a
 * numeric result), else + joins texts and == != compare them; - * / % < <= > >= always
 * compute with numbers. A text taken as a number reads decimal or 0x hexadecimal; any
 * other text counts as 0. A missing variable is false and equals only another missing
 * one (not ""). A value is true when it is a non-zero number, or a text that is not
 * empty and not a number equal to 0.
 * Functions: len(x) (children of a variable, else the text's length), subcount(var),
 * name(var), string.slice(s, from, to) (a negative from counts from the end, and then a
 * to of 0 means the end), string.find(s, sub), string.length(s), abs(n), max(a, b),
 * min(a, b), first(x) and last(x) (x is at the first / last child or loop step), and
 * every registered function of one argument.
 *
 * Names of local variables (each, with, loop, macro parameters) hide the data set's;
 * a macro parameter given a variable stands for that variable.
 *
 * Relative file names of include and linclude are looked up under the data set's
 * "hdf.loadpaths.N", then beside the including file. Macros defined by text that lvar or
 * linclude parse are known only while that text renders.
 *
 * Parsed files are kept in a process-wide cache of at most Template_CacheSize bytes of
 * template text, shared by all threads: a file is parsed again only when it or a file it
 * included changed (path, size, modification and change times), so a popular page is
 * parsed once per version. Parses that read the data set (evar, include of a computed
 * name) and files parsed after macros of an earlier parse are not kept.
 *
 * Limits keep a hostile template from exhausting the process: blocks nested at most
 * TEMPLATE_MAX_NESTING deep, expressions at most TEMPLATE_MAX_EXPRESSION deep, includes
 * and run-time parses nested at most TEMPLATE_MAX_INCLUDE, macro calls at most
 * TEMPLATE_MAX_CALLS deep, at most TEMPLATE_MAX_LOOP steps in one loop, at most
 * TEMPLATE_MAX_STEPS commands run in one rendering, texts computed by expressions of at
 * most TEMPLATE_MAX_TEXT bytes, and at most TEMPLATE_MAX_WORK bytes built, copied,
 * compared and written in one rendering. Values are read where they lie, not copied, and
 * set:S = S + ... appends to S in place, so building a text by repeated joins takes
 * linear time. Exceeding a limit is an error, never a crash.
 *
 * Errors: parse and render answer false and leave a message "<file>:<line>: <message>",
 * read by Template_getError; a template parsed from a string is named by the caller.
 * The output callback answers false to end rendering; the error is then "output failed".
 *
 * A template is used by one thread at a time.
 */

typedef struct Template_S *Template_T;

#define TEMPLATE_MAX_NESTING 100
#define TEMPLATE_MAX_EXPRESSION 100
#define TEMPLATE_MAX_INCLUDE 16
#define TEMPLATE_MAX_CALLS 100
#define TEMPLATE_MAX_LOOP 1000000
#define TEMPLATE_MAX_STEPS 10000000
#define TEMPLATE_MAX_TEXT (16 * 1024 * 1024)
#define TEMPLATE_MAX_WORK (128LL * 1024 * 1024)

/* Bytes of template text the cache of parsed files holds at most; 0 turns it off. Set
 * it before renderings start */
extern size_t Template_CacheSize;
/* Empties the cache of parsed files */
void Template_clearCache(void);

/* Receives length bytes of output; false ends rendering with an error */
typedef bool (*Template_Output)(void *context, const char *data, size_t length);
/* A function callable from templates with one text argument; its result is a heap
 * string (Mem_free), never null */
typedef char *(*Template_Function)(const char *text);

/* A template rendering against hdf, which stays the caller's */
Template_T Template_new(HDF_T hdf);
/* Frees the parsed tree and clears *T */
void Template_free(Template_T *T);

/* Makes function callable by name (letters, digits, '_' and '.') in expressions parsed
 * afterwards; escaping is true for an escaping function, false for a string function.
 * A name registered again is replaced */
void Template_registerFunction(Template_T T, const char *name, Template_Function function,
                               bool escaping);
/* Makes T's functions those registered in from, replacing what T had; without a copy,
 * so templates made per request share one set registered once */
void Template_shareFunctions(Template_T T, Template_T from);
/* Whether name is registered as an escaping function */
bool Template_isEscaping(Template_T T, const char *name);

/* Parses text and appends it to the template; name is the file name in messages. A null
 * text is an error */
bool Template_parseString(Template_T T, const char *text, const char *name);
/* Parses a file and appends it; a relative path is looked up like include */
bool Template_parseFile(Template_T T, const char *path);
/* Parses a file named from the root whose status the caller has just taken and found a
 * regular file it may read, so that the parse need not check it again */
bool Template_parseCheckedFile(Template_T T, const char *path, const struct stat *checked);
/* Renders everything parsed so far; false on an error or when output failed */
bool Template_render(Template_T T, Template_Output output, void *context);
/* The message of the last failure, "" when none */
const char *Template_getError(Template_T T);

#ifdef __cplusplus
}
#endif

#endif
