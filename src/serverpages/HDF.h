#ifndef HDF_INCLUDED
#define HDF_INCLUDED

#include <stdarg.h>
#include <stddef.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A hierarchical data set: a tree of named nodes, each with an optional text value and
 * children kept in the order they were first set. A node is addressed by a dotted name
 * relative to a node ("Request.Param.x"); every segment must be non-empty. Setting a
 * value creates the missing nodes on the way. A handle is any node of the tree; the
 * root is the one HDF_new answers, and only the root is freed.
 *
 * A node may be a link to another node ("name : other" in the text syntax): lookups and
 * the obj accessors that pass through a link continue at its target, a name given from
 * the root, following at most HDF_MAX_LINKS links. Setting a value on a link node turns
 * it into an ordinary node.
 *
 * Limits: names of at most HDF_MAX_NAME bytes, nodes at most HDF_MAX_DEPTH levels below
 * the root, text files of at most HDF_MAX_FILE bytes, includes nested at most
 * HDF_MAX_INCLUDE deep. Calls that can fail answer false and leave a message in the
 * root, read by HDF_getError. A null handle is an assertion failure.
 *
 * Text syntax (HDF_readString, HDF_readFile), one statement a line, leading blanks
 * ignored:
 *   name = value           the value, trimmed, up to the end of the line
 *   name << EOM            the following lines up to a line "EOM", each with its line end
 *   name {  ...  }         the statements inside are relative to name
 *   name : other           a link to the node named other
 *   name := other          a copy of the current value of other
 *   # text                 a comment
 *   #include "file"        reads file here, found under the load paths
 * A relative include is looked up under every "hdf.loadpaths.N" of the root in order,
 * then beside the file that includes it. Errors read "<file>:<line>: <message>", with
 * "<string>" as the file of a text read from memory.
 *
 * A data set is used by one thread at a time.
 */

typedef struct HDF_S *HDF_T;

#define HDF_MAX_NAME 1024
#define HDF_MAX_DEPTH 64
#define HDF_MAX_LINKS 16
#define HDF_MAX_INCLUDE 16
#define HDF_MAX_FILE (16 * 1024 * 1024)

/* A new, empty data set (its root) */
HDF_T HDF_new(void);
/* Frees the whole data set; H must be the root. Clears *H */
void HDF_free(HDF_T *H);

/* Sets the value of the node name below H, creating it and its parents; a null value
 * leaves the node without a value. False for a bad name (null, empty, an empty
 * segment, too long or too deep) */
bool HDF_setValue(HDF_T H, const char *name, const char *value);
/* Sets a decimal number */
bool HDF_setInt(HDF_T H, const char *name, long long value);
/* Formats "name=value" and sets it; the name is trimmed, the value taken as is. False
 * for a null format or a text without '=' */
bool HDF_setFormat(HDF_T H, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool HDF_vsetFormat(HDF_T H, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
/* Sets the value of the node H itself (following no link; a link becomes ordinary) */
void HDF_setObjValue(HDF_T H, const char *value);
/* Makes name a link to the node target (a name from the root) */
bool HDF_setLink(HDF_T H, const char *name, const char *target);

/* The node name below H, links followed, or null when there is none (or the name is
 * bad) */
HDF_T HDF_getNode(HDF_T H, const char *name);
/* The node name names below H, made with the nodes above it when missing; null for a bad
 * name (the error is set) */
HDF_T HDF_makeNode(HDF_T H, const char *name);
/* The child of H named by the length bytes at name (one segment, no dots), links at H
 * and at the child followed; null when there is none */
HDF_T HDF_getChild(HDF_T H, const char *name, size_t length);
/* The value of name below H, or defaultValue when the node or its value is missing */
const char *HDF_getValue(HDF_T H, const char *name, const char *defaultValue);
/* The node name below H without following a link at its end (links on the way are
 * followed), or null */
HDF_T HDF_getObj(HDF_T H, const char *name);
/* The value read as a base-10 integer (leading digits, as strtoll), or defaultValue when
 * missing, without digits or out of range */
long long HDF_getInt(HDF_T H, const char *name, long long defaultValue);

/* The node's own name (the last segment; "" for the root) */
const char *HDF_objName(HDF_T H);
/* The node's value, or null; a link answers its target's */
const char *HDF_objValue(HDF_T H);
/* The length of the node's value (a link's target's), 0 without a value */
size_t HDF_objValueSize(HDF_T H);
/* Appends length bytes to the value of H (a node without a value gets one), in amortised
 * constant time per byte; false, changing nothing, when H is a link */
bool HDF_appendObjValue(HDF_T H, const char *data, size_t length);
/* Makes H's children on demand: fill(H, context) is called once, just before anything
 * first looks at, adds below, copies or writes out H's children; never when nothing does.
 * For a node that is costly to fill and often left unread */
void HDF_setFill(HDF_T H, void (*fill)(HDF_T node, void *context), void *context);
/* The first child (of the link's target for a link), or null */
HDF_T HDF_objChild(HDF_T H);
/* The next sibling, or null */
HDF_T HDF_objNext(HDF_T H);
/* Number of children (of the link's target for a link) */
int HDF_childCount(HDF_T H);
/* The full dotted name of H from the root, as a heap string (Mem_free) */
char *HDF_objPath(HDF_T H);

/* Copies the value and the whole subtree of src into the node name below dest
 * (created when missing); existing children of the same names are overwritten, others
 * kept. src may be inside dest or dest inside src. False for a bad name or when the copy
 * would go deeper than HDF_MAX_DEPTH */
bool HDF_copy(HDF_T dest, const char *name, HDF_T src);
/* Removes the node name below H with its subtree; false when there was none */
bool HDF_remove(HDF_T H, const char *name);

/* Reads statements in the text syntax into H; false on the first error, statements
 * before it kept. A null text is an error */
bool HDF_readString(HDF_T H, const char *text);
/* Reads a file in the text syntax into H; a relative path is looked up like an include */
bool HDF_readFile(HDF_T H, const char *path);
/* Every node below H with a value as "name = value" lines (multi-line values in the
 * "<<" form, links as "name : target"), a heap string (Mem_free). The children of a link
 * node come before its link line, so that reading the text back builds the same tree */
char *HDF_writeString(HDF_T H);

/* The message of the last failed call on the tree H belongs to, "" when none */
const char *HDF_getError(HDF_T H);

/* Where a file named path is read from: an absolute path as it is; a relative one under
 * the first "hdf.loadpaths.N" of H's root that holds a readable file of that name, else
 * under the directory of relativeTo (a file path with a '/', may be null). A heap string
 * (Mem_free), or null when no readable file was found */
char *HDF_searchPath(HDF_T H, const char *path, const char *relativeTo);
/* The whole content of a text file as a heap string (Mem_free), or null with errno set
 * (EFBIG above HDF_MAX_FILE bytes, EINVAL for a NUL byte in the text) */
char *HDF_loadText(const char *path);

#ifdef __cplusplus
}
#endif

#endif
