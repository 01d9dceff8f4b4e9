/*
 * Reads the server-wide deployment descriptor with an event-driven XML parser and keeps its
 * extension-to-MIME-type table and its welcome-file list in process-wide statics allocated from
 * one arena. Config_parseDeploy registers the handlers and passes a _Deploy record to them as user
 * data. _startElement and _endElement move that record through the _Where states from before
 * <web-app> to after it. On each closing </mime-mapping> they hand the collected extension and
 * type to Config_addMimeType, and they pass the text of each <welcome-file> to
 * Config_addWelcomeFile. Config_init must run before any add or get call.
 */
#include "Config.h"

#include <cstring>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Error.h"
#include "net/URL.h"
#include "system/Arena.h"
#include "util/Str.h"
#include "util/Table.h"
#include "xml/XMLParser.h"

// Size hint of the MIME table
#define CONFIG_MIME_HINT 20
// Longest extension or MIME type kept from the descriptor
#define CONFIG_TEXT_MAX 255

// Every key, value and list entry is copied into this arena, so Config_destroy frees them all in
// one call.
static Arena_T _arena = nullptr;
static Table_T _mimeMapping = nullptr; // extension -> type, both lower case
static List_T _welcomeFiles = nullptr; // lower-cased base names, in file order

// Where the reader is in the descriptor
enum _Where { _BeforeWebApp, _InWebApp, _InMimeMapping, _InWelcomeFileList, _AfterWebApp };

// Parse state for one Config_parseDeploy call. The two buffers hold the current mime-mapping and
// are cleared each time a new mapping starts.
struct _Deploy {
    _Where state = _BeforeWebApp;
    const char *path = nullptr;
    char mimeType[CONFIG_TEXT_MAX + 1] = {0};
    char extension[CONFIG_TEXT_MAX + 1] = {0};
};

/* ------------------------------------------------------------ Private helpers */

static void _invalidStart(const char *name) {
    THROW(AssertException, "XML parse error -- invalid element <%s>", name);
}

static void _invalidEnd(const char *name) {
    THROW(AssertException, "XML parse error -- invalid element </%s>", name);
}

static void _startDocument(void *userData) {
    _Deploy *d = static_cast<_Deploy *>(userData);
    d->state = _BeforeWebApp;
    Error_debug("Start parsing the standard deployment descriptor '%s'\n", d->path);
}

static void _endDocument(void *userData) {
    _Deploy *d = static_cast<_Deploy *>(userData);
    // The state only reaches _AfterWebApp on </web-app>. A descriptor that ends inside a
    // mime-mapping or a welcome-file-list, or that has no web-app root, fails here.
    if (d->state != _AfterWebApp) THROW(AssertException, "The Parser is not in the correct stop state");
    Error_debug("End parsing the deployment descriptor '%s'\n", d->path);
}

static void _startElement(const char *name, const char **attributes, const char *text, void *userData) {
    (void)attributes;
    _Deploy *d = static_cast<_Deploy *>(userData);
    switch (d->state) {
    case _BeforeWebApp:
        if (!Str_isEqual(name, "web-app")) _invalidStart(name);
        d->state = _InWebApp;
        break;
    // Elements other than mime-mapping and welcome-file-list leave the state unchanged, so their
    // contents are skipped.
    case _InWebApp:
        if (Str_isEqual(name, "mime-mapping")) {
            *d->mimeType = *d->extension = 0;
            d->state = _InMimeMapping;
        } else if (Str_isEqual(name, "welcome-file-list")) {
            d->state = _InWelcomeFileList;
        }
        break;
    case _InMimeMapping:
        // Text longer than 255 characters is cut. A repeated child overwrites the earlier value.
        if (Str_isEqual(name, "extension"))
            Str_copy(d->extension, text, CONFIG_TEXT_MAX);
        else if (Str_isEqual(name, "mime-type"))
            Str_copy(d->mimeType, text, CONFIG_TEXT_MAX);
        else
            _invalidStart(name);
        break;
    case _InWelcomeFileList:
        if (!Str_isEqual(name, "welcome-file")) _invalidStart(name);
        // An empty or missing text adds nothing; Config_addWelcomeFile drops it.
        Config_addWelcomeFile(text);
        break;
    case _AfterWebApp:
        break;
    }
}

static void _endElement(const char *name, void *userData) {
    _Deploy *d = static_cast<_Deploy *>(userData);
    switch (d->state) {
    case _InMimeMapping:
        if (Str_isEqual(name, "mime-mapping")) {
            // Both parts must be non-empty. For example, a mapping with only
            // <extension>svg</extension> adds no entry.
            if (*d->extension && *d->mimeType) Config_addMimeType(d->extension, d->mimeType);
            d->state = _InWebApp;
        } else if (!Str_isEqual(name, "extension") && !Str_isEqual(name, "mime-type")) {
            _invalidEnd(name);
        }
        break;
    case _InWelcomeFileList:
        if (Str_isEqual(name, "welcome-file-list"))
            d->state = _InWebApp;
        else if (!Str_isEqual(name, "welcome-file"))
            _invalidEnd(name);
        break;
    case _InWebApp:
        // End tags of skipped elements arrive in this state and are ignored. Only </web-app>
        // changes the state.
        if (Str_isEqual(name, "web-app")) d->state = _AfterWebApp;
        break;
    default:
        break;
    }
}

// Errors the parser reports become exceptions, which Config_parseDeploy catches so it can add the
// path and the line.
static void _error(const char *message, void *userData) {
    (void)userData;
    THROW(AssertException, "%s", message);
}

/* ------------------------------------------------------------ Public */

void Config_init(void) {
    // Each part is created only when missing, so a second call keeps what is already stored.
    if (!_arena) _arena = Arena_new();
    if (!_welcomeFiles) _welcomeFiles = List_alloc(_arena);
    if (!_mimeMapping) _mimeMapping = Table_alloc(_arena, CONFIG_MIME_HINT, Str_cmp, Str_hash);
}

void Config_destroy(void) {
    if (!_arena) THROW(AssertException, "arena");
    Arena_dispose(&_arena);
    _mimeMapping = nullptr;
    _welcomeFiles = nullptr;
}

void Config_parseDeploy(const char *path) {
    ASSERT(path);
    if (!File_isFile(path)) THROW(AssertException, "Could not read the default deployment descriptor '%s'", path);
    _Deploy deploy;
    deploy.path = path;
    URL_T url = URL_fromPath(path);
    if (!url) THROW(AssertException, "Could not read the default deployment descriptor '%s'", path);
    XMLParser_T P = XMLParser_new(url, &deploy);
    XMLParser_setStartDocumentHandler(P, _startDocument);
    XMLParser_setEndDocumentHandler(P, _endDocument);
    XMLParser_setStartElementHandler(P, _startElement);
    XMLParser_setEndElementHandler(P, _endElement);
    XMLParser_setErrorHandler(P, _error);
    // The exception is caught here so that the line can be read and the parser freed before the
    // failure is rethrown with location details. Reading the line must happen before
    // XMLParser_free.
    bool failed = false;
    int line = 0;
    char message[EXCEPTION_MESSAGE_LENGTH] = {0};
    TRY
        XMLParser_parse(P);
    ELSE
        failed = true;
        line = XMLParser_getCurrentLine(P);
        Str_copy(message, Exception_frame.message, sizeof(message) - 1);
    END_TRY;
    XMLParser_free(&P);
    if (failed) THROW(AssertException, "%s in '%s' at line %d", message, path, line);
}

void Config_addMimeType(const char *extension, const char *type) {
    if (!_mimeMapping) THROW(AssertException, "mimeMapping");
    ASSERT(extension);
    ASSERT(type);
    // The strings are copied into the arena, so callers may reuse their buffers afterwards, as
    // _Deploy does for each mapping.
    char *key = Str_toLower(Str_dup_arena(_arena, extension));
    char *value = Str_toLower(Str_dup_arena(_arena, type));
    // A later mapping replaces the type; the key first stored stays
    Table_put(_mimeMapping, key, value);
}

const char *Config_getMimeType(const char *path) {
    if (!_mimeMapping) THROW(AssertException, "mimeMapping");
    // The lookup key is whatever follows the last dot. For "a/b.tar.gz" the key is "gz", and for
    // "dir.d/file" it is "d/file". A null path or a path without a dot returns null.
    const char *dot = path ? strrchr(path, '.') : nullptr;
    return dot ? (const char *)Table_get(_mimeMapping, dot + 1) : nullptr;
}

void Config_addWelcomeFile(const char *name) {
    if (!_welcomeFiles) THROW(AssertException, "welcomeFiles");
    // An element without a name names no file; a null entry would also end the list's
    // array form early
    if (!name || !*name) return;
    // The path is reduced to its last segment and lower-cased, so "docs/Index.HTML" is stored as
    // "index.html".
    const char *slash = strrchr(name, '/');
    List_append(_welcomeFiles, Str_toLower(Str_dup_arena(_arena, slash ? slash + 1 : name)));
}

List_T Config_getWelcomeFiles(void) {
    if (!_welcomeFiles) THROW(AssertException, "welcomeFiles");
    return _welcomeFiles;
}
