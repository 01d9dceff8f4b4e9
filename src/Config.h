#ifndef CONFIG_INCLUDED
#define CONFIG_INCLUDED

#include "util/List.h"

/*
 * The default deployment descriptor, conf/web.xml under the home directory: the
 * server-wide table from file-name extension to MIME type and the list of welcome
 * files. Contexts fall back to both when their own descriptor gives none.
 *
 * One store per process, held in one arena; filled on the main thread during bootstrap
 * and only read afterwards. Without Config_init the add and get operations are assertion
 * failures.
 */

/* Creates the store when it does not exist yet; repeated calls keep it */
void Config_init(void);
/* Disposes of the store; without one it is an assertion failure */
void Config_destroy(void);
/* Reads the descriptor at path into the store. AssertException "Could not read the
 * default deployment descriptor '%s'" when path is no regular file; any fault while
 * parsing becomes AssertException "%s in '%s' at line %d" */
void Config_parseDeploy(const char *path);
/* Maps a lower-cased copy of extension (no dot) to a lower-cased copy of type; a later
 * mapping of an extension replaces the earlier one */
void Config_addMimeType(const char *extension, const char *type);
/* The type of the text after the last '.' of path, as written, or null */
const char *Config_getMimeType(const char *path);
/* Appends the lower-cased base name of name (the part after its last '/') */
void Config_addWelcomeFile(const char *name);
/* The welcome files in the order they were added (possibly none) */
List_T Config_getWelcomeFiles(void);

#endif
