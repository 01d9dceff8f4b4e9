/*
 * Gives a context's servlets their view of it: MIME types, welcome files, attributes, and real
 * paths and resources under the document base. It also holds the reader that fills these from
 * WEB-INF/web.xml, where XML parser callbacks move a _Reader through a state table and value
 * elements update this context, its parent Context and servlets from the loader. Real-path lookups
 * keep results under the document base and out of WEB-INF, and cache each resolution so that one
 * stat can check it. ServletContext_setContext must link the parent first, because parsing, real
 * paths and logging assert it.
 */
#include "kernel/ServletContext.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

#include "Config.h"
#include "Container.h"
#include "authenticate/LoginConfig.h"
#include "authenticate/SecurityCollection.h"
#include "authenticate/SecurityConstraint.h"
#include "exceptions/Exception.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "io/File.h"
#include "io/FileInputStream.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/Loader.h"
#include "kernel/SessionManager.h"
#include "kernel/Wrapper.h"
#include "net/URL.h"
#include "servlets/StatusServlet.h"
#include "system/Mem.h"
#include "thread/Thread.h"
#include "util/Str.h"
#include "util/Table.h"
#include "xml/XMLParser.h"

#define SERVER_INFO "Xelt/2.1.1"
#define DESCRIPTOR_PATH_SIZE 256 // "%s%sWEB-INF%s%s", at most 255 characters
#define LOCATION_PATH_SIZE 257   // document base and error-page location, at most 256
#define REAL_PATH_SIZE 1024      // document base and path, at most 1023 characters

/* Real paths resolved before, by the file path they were resolved from. Resolving takes a
 * system call for every directory on the way (and as many again for the document base),
 * while one stat of the path tells whether it still leads to the same file: a changed link
 * on the way leads to another file. Bounded; emptied when full */
namespace {
// Records what a resolution produced and the identity of the file it reached. Device, inode and
// status-change time must all still match for the cached real path to be reused.
struct _Resolved {
    std::string real;
    dev_t dev;
    ino_t ino;
    struct timespec ctime;
};
// Concurrent requests read the cache under a shared lock; it is written under an exclusive one.
struct _RealPaths {
    std::shared_mutex lock;
    std::unordered_map<std::string, _Resolved> byPath;
};
// When an insert finds this many entries, the whole map is dropped first, so it never holds more
// than 1024.
constexpr size_t REAL_PATHS_KEPT = 1024;
} // namespace

struct ServletContext_S {
    // Heap-allocated because the context itself sits in arena memory, whose contents get no
    // destructor call; ServletContext_free deletes it.
    _RealPaths *realPaths;
    Loader_T loader;
    // The owning context. It is null until ServletContext_setContext, which also takes the loader
    // from it.
    Context_T parent;
    Table_T mimeTypes;   // extension -> MIME type, arena copies
    Table_T attributes;  // name -> attribute record; a heap table, since names come and go
    List_T welcomeFiles; // the last declared first
    Mutex_T mutex;       // attributes; the context's arena outside a request
    Arena_T arena;
};

// One attribute record. The table's key is the record's own name copy, so freeing the record frees
// the key too.
struct _Attribute {
    char *name; // heap copy, the key
    void *value;
};

/* ------------------------------------------------------------ Descriptor reader */

// Where the reader is: the element it is inside
namespace {
// Each state is an element that opens a scope; value elements such as <servlet-name> leave the
// state unchanged.
enum _State {
    _Start,
    _WebApp,
    _Servlet,
    _InitParam,
    _ServletMapping,
    _SessionConfig,
    _MimeMapping,
    _WelcomeFileList,
    _ErrorPage,
    _SecurityConstraint,
    _WebResourceCollection,
    _CsrfProtect,
    _AuthConstraint,
    _UserDataConstraint,
    _IpConstraint,
    _LoginConfig,
    _FormLoginConfig,
    _Stop
};
} // namespace

// One row per state: the element's name, the state that closing it returns to, and the child names
// allowed inside, null-terminated. Nine slots fit the eight children of <web-app> plus the
// terminator.
struct _StateInfo {
    const char *element;
    _State parent;
    const char *children[9];
};

// Indexed by _State; _Start and _Stop accept nothing through this table
static const _StateInfo _states[] = {
    {nullptr, _Start, {nullptr}},
    {"web-app",
     _Stop,
     {"servlet", "servlet-mapping", "session-config", "mime-mapping", "welcome-file-list",
      "error-page", "security-constraint", "login-config", nullptr}},
    {"servlet", _WebApp, {"servlet-name", "servlet-class", "init-param", nullptr}},
    {"init-param", _Servlet, {"param-name", "param-value", nullptr}},
    {"servlet-mapping", _WebApp, {"servlet-name", "url-pattern", nullptr}},
    {"session-config", _WebApp, {"session-timeout", nullptr}},
    {"mime-mapping", _WebApp, {"extension", "mime-type", nullptr}},
    {"welcome-file-list", _WebApp, {"welcome-file", nullptr}},
    {"error-page", _WebApp, {"error-code", "location", nullptr}},
    {"security-constraint",
     _WebApp,
     {"display-name", "web-resource-collection", "auth-constraint", "ip-constraint",
      "user-data-constraint", nullptr}},
    {"web-resource-collection",
     _SecurityConstraint,
     {"web-resource-name", "description", "csrf-protect", "url-pattern", "http-method", nullptr}},
    {"csrf-protect", _WebResourceCollection, {"url-pattern", nullptr}},
    {"auth-constraint", _SecurityConstraint, {"role-name", nullptr}},
    {"user-data-constraint", _SecurityConstraint, {"transport-guarantee", nullptr}},
    {"ip-constraint", _SecurityConstraint, {"ip-address", nullptr}},
    {"login-config", _WebApp, {"auth-method", "realm-name", "form-login-config", nullptr}},
    {"form-login-config", _LoginConfig, {"form-login-page", "form-error-page", nullptr}},
    {nullptr, _Stop, {nullptr}},
};

// Parse state that the callbacks share through the parser's user data. Names it copies live in its
// own arena, which is freed after parsing. Anything that must outlast parsing is copied into the
// context's arena instead.
struct _Reader {
    _State state = _Start;
    ServletContext_T C = nullptr;
    const char *path = nullptr;
    Wrapper_T servlet = nullptr;     // the current servlet
    const char *name = nullptr;      // servlet name or extension
    const char *paramName = nullptr; // the current init parameter's name
    int errorCode = 0;
    LoginConfig_T loginConfig = nullptr;
    SecurityCollection_T collection = nullptr;
    SecurityConstraint_T constraint = nullptr;
    bool hasLoginConfig = false;
    Table_T declared = nullptr; // servlet names of this descriptor -> servlet
    Arena_T arena = nullptr;
};

// A linear scan of the state's child list; it is true for both scope children and value children.
static bool _isChild(_State state, const char *name) {
    for (const char *const *c = _states[state].children; *c; c++)
        if (Str_isEqual(*c, name)) return true;
    return false;
}

// The state a child element opens, or _Start when it is a plain value element
static _State _childState(_State state, const char *name) {
    // Matches both parent and name across the rows from _WebApp on. For example, inside _WebApp
    // "servlet" finds row _Servlet, while inside _Servlet "servlet-name" matches no row and gives
    // _Start, meaning a value element.
    for (int s = _WebApp; s < _Stop; s++)
        if (_states[s].parent == state && Str_isEqual(_states[s].element, name)) return (_State)s;
    return _Start;
}

// Null and empty text both fail, so every caller gets a non-empty string.
static const char *_required(const char *element, const char *value) {
    if (!value || !*value)
        THROW(AssertException, "A value is required for the <%s> element", element);
    return value;
}

// Any number format failure becomes an assertion that names the element.
static int _number(const char *element, const char *value) {
    int n = 0;
    TRY
        n = Str_parseInt(value);
        CATCH(NumberFormatException)
        THROW(AssertException, "The <%s> value is not a number", element);
    END_TRY;
    return n;
}

static const char *_mustStartWithSlash(const char *value, const char *message) {
    if (*value != '/') THROW(AssertException, "%s", message);
    return value;
}

// Resets what one servlet, mapping, MIME or error-page block collected, so a later block cannot
// pick up its name or code.
static void _clearCurrent(_Reader *r) {
    r->servlet = nullptr;
    r->name = nullptr;
    r->paramName = nullptr;
    r->errorCode = 0;
}

// A servlet this descriptor declared under name, else one the loader knows, else the
// built-in status servlet made when first mapped (it is off until then)
static Wrapper_T _lookupServlet(_Reader *r, const char *name) {
    // Servlets declared by this descriptor come first, so a descriptor name hides a loaded servlet
    // of the same name.
    Wrapper_T servlet = (Wrapper_T)Table_get(r->declared, name);
    if (!servlet) servlet = Loader_lookup(r->C->loader, name);
    if (!servlet && Str_isEqual(name, STATUS_SERVLET)) {
        servlet = Loader_createServlet(r->C->loader, STATUS_SERVLET);
        // The servlet is attached to the parent context before CreateStatusServlet sets it up.
        Wrapper_setContext(servlet, r->C->parent);
        CreateStatusServlet(servlet);
    }
    return servlet;
}

static void _servletClass(_Reader *r, const char *value) {
    // Needs the name from an earlier <servlet-name>, since the servlet is recorded and mapped
    // under it.
    if (!r->name)
        THROW(AssertException, "The <servlet-name> element must be defined before <servlet-class>");
    char module[PATH_MAX];
    // Copied into a buffer the extension can be removed from; a value longer than PATH_MAX - 1
    // bytes is cut.
    Str_copy(module, value, PATH_MAX - 1);
    File_noExtension(module);
    Wrapper_T servlet = Loader_load(r->C->loader, module);
    if (!servlet) {
        // A servlet that fails to load only gets a warning. r->servlet stays null, so the
        // init-params that follow are dropped.
        Error_error("Warning: Cannot load servlet '%s'\n", value);
        return;
    }
    r->servlet = servlet;
    Table_put(r->declared, r->name, servlet);
    // Mapped by the servlet's own name, which the request mapping looks up
    char pattern[DESCRIPTOR_PATH_SIZE];
    // For example, servlet-name "Hello" gives the pattern "/Hello", which is mapped to the
    // wrapper's name.
    snprintf(pattern, sizeof pattern, "/%s", r->name);
    Context_addServletMapping(r->C->parent, Wrapper_getName(servlet), pattern);
}

static void _errorLocation(_Reader *r, const char *location) {
    if (*location != '/')
        THROW(AssertException, "The value '%s' for <location> must start with a '/'", location);
    // For example, base "/srv/app" and location "/404.html" give "/srv/app/404.html". That path
    // must fit in 256 characters and exist, and a missing base fails as well.
    const char *docBase = Context_getDocBase(r->C->parent);
    char path[LOCATION_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s%s", docBase ? docBase : "", location);
    if (!docBase || n < 0 || n >= (int)sizeof path || !File_existFile(path))
        THROW(AssertException, "The file '%s' in <location>%s</location> does not exist.", location,
              location);
    // Uses the code read so far, which is 0 when <error-code> comes after <location> or is absent.
    Context_setErrorPage(r->C->parent, r->errorCode, location);
}

static void _enter(_Reader *r, _State state) {
    Context_T context = r->C->parent;
    switch (state) {
    case _SecurityConstraint:
        // The constraint and collection are built in the context's arena, because the parent
        // context keeps them after parsing.
        r->constraint = SecurityConstraint_new(r->C->arena);
        break;
    case _WebResourceCollection:
        r->collection = SecurityCollection_new(r->C->arena);
        break;
    case _CsrfProtect:
        // CSRF checks need sessions, so a context without a session manager cannot declare them.
        if (!Context_getSessionManager(context))
            THROW(AssertException,
                  "web.xml: CSRF protection require Context to have session activated. Please "
                  "edit <Context> with path '%s' in server.xml and set maxActiveSessions to a "
                  "number larger than zero.",
                  Context_getContextPath(context) ? Context_getContextPath(context) : "");
        break;
    case _LoginConfig:
        // hasLoginConfig stays set after the element closes, so a second <login-config> anywhere
        // in the descriptor fails.
        if (r->hasLoginConfig) THROW(AssertException, "Only one <login-config> element is allowed");
        r->hasLoginConfig = true;
        r->loginConfig = LoginConfig_new(r->C->arena);
        break;
    case _FormLoginConfig: {
        // The auth method must already be FORM, so <auth-method> has to come before
        // <form-login-config>.
        const char *method = LoginConfig_getAuthMethod(r->loginConfig);
        if (!Str_isEqual(method, "FORM"))
            THROW(AssertException, "form-login-config is invalid for authentication method '%s'",
                  method ? method : "null");
        break;
    }
    default:
        break;
    }
    // Set only after the checks, so a throw leaves the reader in the enclosing state.
    r->state = state;
}

static void _leave(_Reader *r) {
    // Closing a scope hands what it built to its owner: the constraint and the login config go to
    // the context, and the collection goes to the enclosing constraint.
    switch (r->state) {
    case _Servlet:
    case _ServletMapping:
    case _MimeMapping:
    case _ErrorPage:
        _clearCurrent(r);
        break;
    case _InitParam:
        r->paramName = nullptr;
        break;
    case _SecurityConstraint:
        Context_addSecurityConstraint(r->C->parent, r->constraint);
        r->constraint = nullptr;
        break;
    case _WebResourceCollection:
        SecurityConstraint_addCollection(r->constraint, r->collection);
        r->collection = nullptr;
        break;
    case _LoginConfig:
        Context_setLoginConfig(r->C->parent, r->loginConfig);
        r->loginConfig = nullptr;
        break;
    default:
        break;
    }
    // Returns to the parent state. Closing <web-app> gives _Stop, which _endDocument requires.
    r->state = _states[r->state].parent;
}

// The value element name with its text in the current state
static void _value(_Reader *r, const char *name, const char *text) {
    Context_T context = r->C->parent;
    switch (r->state) {
    case _Servlet:
        if (Str_isEqual(name, "servlet-name"))
            r->name = Str_dup_arena(r->arena, _required("servlet-name", text));
        else if (Str_isEqual(name, "servlet-class"))
            _servletClass(r, _required("servlet-class", text));
        break;
    case _InitParam:
        if (Str_isEqual(name, "param-name")) {
            r->paramName = Str_dup_arena(r->arena, _required("param-name", text));
        } else if (Str_isEqual(name, "param-value")) {
            if (!r->paramName)
                THROW(AssertException, "The <param-name> must be defined before <param-value>");
            // Parameters of a servlet that did not load are read and dropped; a missing value is
            // stored as an empty string.
            if (r->servlet) Wrapper_addParameter(r->servlet, r->paramName, text ? text : "");
        }
        break;
    case _ServletMapping:
        if (Str_isEqual(name, "servlet-name")) {
            const char *servletName = _required("servlet-name", text);
            // The servlet is found by its declared name but recorded under the wrapper's own name,
            // which is the name the mappings use.
            r->servlet = _lookupServlet(r, servletName);
            if (r->servlet) {
                r->name = Wrapper_getName(r->servlet);
            } else {
                r->name = nullptr;
                Error_error("Warning: Cannot find Servlet '%s' to map\n", servletName);
            }
        } else if (Str_isEqual(name, "url-pattern")) {
            const char *pattern = _required("url-pattern", text);
            if (Str_isByteEqual(pattern, "/*")) pattern = "/";
            if (r->name) Context_addServletMapping(context, r->name, pattern);
        }
        break;
    case _SessionConfig: {
        // Parsed even without a session manager, so a bad number fails either way.
        int timeout = _number("session-timeout", text);
        SessionManager_T manager = Context_getSessionManager(context);
        if (manager) SessionManager_setMaxInactiveInterval(manager, timeout);
        break;
    }
    case _MimeMapping:
        if (Str_isEqual(name, "extension")) {
            r->name = Str_dup_arena(r->arena, _required("extension", text));
        } else if (Str_isEqual(name, "mime-type")) {
            const char *type = _required("mime-type", text);
            if (r->name) {
                // A known extension keeps its existing key and takes a new value; only a new
                // extension gets a copied key.
                if (Table_has(r->C->mimeTypes, r->name))
                    Table_put(r->C->mimeTypes, r->name, Str_dup_arena(r->C->arena, type));
                else
                    Table_put(r->C->mimeTypes, Str_dup_arena(r->C->arena, r->name),
                              Str_dup_arena(r->C->arena, type));
            }
        }
        break;
    case _WelcomeFileList:
        // Each file is copied to the context's arena, since the list outlives parsing.
        List_push(r->C->welcomeFiles, Str_dup_arena(r->C->arena, _required("welcome-file", text)));
        break;
    case _ErrorPage:
        if (Str_isEqual(name, "error-code"))
            r->errorCode = _number("error-code", text);
        else if (Str_isEqual(name, "location"))
            _errorLocation(r, _required("location", text));
        break;
    case _SecurityConstraint:
        if (Str_isEqual(name, "display-name") && text)
            SecurityConstraint_setDisplayName(r->constraint, text);
        break;
    case _WebResourceCollection:
        if (Str_isEqual(name, "web-resource-name"))
            SecurityCollection_setName(r->collection, text);
        else if (Str_isEqual(name, "description"))
            SecurityCollection_setDescription(r->collection, text);
        else if (Str_isEqual(name, "url-pattern"))
            SecurityCollection_addPattern(r->collection, _required("url-pattern", text));
        else if (Str_isEqual(name, "http-method"))
            SecurityCollection_addMethod(r->collection, _required("http-method", text));
        break;
    case _CsrfProtect:
        SecurityCollection_addPatternWithCSRFProtection(r->collection,
                                                        _required("url-pattern", text));
        break;
    case _AuthConstraint:
        SecurityConstraint_addAuthRole(r->constraint, _required("role-name", text));
        break;
    case _UserDataConstraint: {
        const char *guarantee = _required("transport-guarantee", text);
        // The stored string is the table's literal, not the parsed text, so the constraint holds a
        // pointer that lives for the whole program.
        static const char *const guarantees[] = {"CONFIDENTIAL", "INTEGRAL", "NONE"};
        const char *known = nullptr;
        for (const char *g : guarantees)
            if (Str_isEqual(g, guarantee)) known = g;
        if (!known)
            THROW(AssertException,
                  "Invalid value '%s' for <transport-guarantee> use one of CONFIDENTIAL, INTEGRAL "
                  "or NONE",
                  guarantee);
        SecurityConstraint_setUserConstraint(r->constraint, known);
        break;
    }
    case _IpConstraint:
        SecurityConstraint_addIpAddress(r->constraint, _required("ip-address", text));
        break;
    case _LoginConfig:
        if (Str_isEqual(name, "auth-method")) {
            const char *method = _required("auth-method", text);
            // Checked the same way as transport-guarantee: only these three methods are accepted,
            // and the literal is stored.
            static const char *const methods[] = {"BASIC", "FORM", "CLIENT_CERT"};
            const char *known = nullptr;
            for (const char *m : methods)
                if (Str_isEqual(m, method)) known = m;
            if (!known)
                THROW(AssertException, "Authentication method '%s' is not supported", method);
            LoginConfig_setAuthMethod(r->loginConfig, known);
        } else if (Str_isEqual(name, "realm-name")) {
            LoginConfig_setRealmName(r->loginConfig, _required("realm-name", text));
        }
        break;
    case _FormLoginConfig:
        if (Str_isEqual(name, "form-login-page"))
            LoginConfig_setLoginPage(
                r->loginConfig, _mustStartWithSlash(_required("form-login-page", text),
                                                    "The form-login-page URL must start with '/'"));
        else if (Str_isEqual(name, "form-error-page"))
            LoginConfig_setErrorPage(
                r->loginConfig, _mustStartWithSlash(_required("form-error-page", text),
                                                    "The form-error-page URL must start with '/'"));
        break;
    default:
        break;
    }
}

static void _startDocument(void *userData) {
    _Reader *r = static_cast<_Reader *>(userData);
    // Resets the state, so the root check in _startElement applies from the first element.
    r->state = _Start;
    Error_debug("Start parsing the deployment descriptor '%s'\n", r->path);
}

static void _endDocument(void *userData) {
    _Reader *r = static_cast<_Reader *>(userData);
    // Reaching the end in any state but _Stop means the root element never closed.
    if (r->state != _Stop) THROW(AssertException, "The Parser is not in the correct stop state");
    Error_debug("End parsing the deployment descriptor '%s'\n", r->path);
}

static void _startElement(const char *name, const char **attributes, const char *text,
                          void *userData) {
    (void)attributes;
    _Reader *r = static_cast<_Reader *>(userData);
    // The only element accepted in _Start is the root <web-app>.
    if (r->state == _Start) {
        if (!Str_isEqual(name, "web-app"))
            THROW(AssertException, "XML parse error -- invalid element <%s>", name);
        r->state = _WebApp;
        return;
    }
    // Once <web-app> has closed, no further element may open.
    if (r->state == _Stop) THROW(AssertException, "XML parse error -- invalid element <%s>", name);
    if (!_isChild(r->state, name))
        THROW(AssertException, "XML parse error -- element <%s> not allowed inside <%s>", name,
              _states[r->state].element);
    // A scope child changes the state through _enter. A value child is handled at once with its
    // text, in the state that contains it.
    _State child = _childState(r->state, name);
    if (child != _Start)
        _enter(r, child);
    else
        _value(r, name, text);
}

static void _endElement(const char *name, void *userData) {
    _Reader *r = static_cast<_Reader *>(userData);
    if (r->state == _Start)
        THROW(AssertException, "XML parse error -- invalid element </%s>", name);
    if (r->state == _Stop) THROW(AssertException, "XML parse error -- invalid element %s;", name);
    // A closing tag either ends the current scope or belongs to a value child, which needs no
    // action; anything else is out of place.
    if (Str_isEqual(name, _states[r->state].element))
        _leave(r);
    else if (!_isChild(r->state, name))
        THROW(AssertException, "XML parse error -- element <%s> not allowed inside <%s>", name,
              _states[r->state].element);
}

static void _error(const char *message, void *userData) {
    (void)userData;
    // Parser errors become assertions just like those of the handlers, so ServletContext_parseConf
    // reports both in the same way.
    THROW(AssertException, "XML parse error -- %s", message);
}

/* ------------------------------------------------------------ Real paths */

// a and b joined into out, which holds size bytes; the length, or -1 when the two with
// the NUL do not fit
static int _join(char *out, size_t size, const char *a, const char *b) {
    // For example, with size 1024, a "/srv/app" (8) and b "/x.html" (7) give 15 and use 16 bytes.
    // A total of 1024 or more returns -1 and leaves out untouched.
    size_t x = strlen(a), y = strlen(b);
    if (x + y >= size) return -1;
    memcpy(out, a, x);
    memcpy(out + x, b, y + 1);
    return (int)(x + y);
}

// The resolved file of the document base at path into resolved (PATH_MAX bytes). The
// path is normalised first, so neither ".." nor repeated slashes reach outside the
// document base or into WEB-INF
static bool _realPath(ServletContext_T C, const char *path, char *resolved,
                      struct stat *status = nullptr) {
    ASSERT(C->parent);
    const char *docBase = Context_getDocBase(C->parent);
    // Checked on the raw path first, so a direct request for WEB-INF fails without any further
    // work.
    if (!docBase || Str_startsWith(path, "/WEB-INF")) return false;
    char normal[REAL_PATH_SIZE + 1];
    // A relative path gets a leading slash, so the join with the document base has a separator.
    int n = _join(normal, REAL_PATH_SIZE, *path == '/' ? "" : "/", path);
    if (n < 0) return false;
    URL_normalize(normal);
    // Checked again after normalising, because a path such as "/a/../WEB-INF" only shows the
    // prefix then.
    if (Str_startsWith(normal, "/WEB-INF")) return false;
    char full[REAL_PATH_SIZE];
    struct stat sb;
    // stat follows links, so both the cache check and the returned status concern the final file.
    // A path that does not exist ends here.
    if (_join(full, sizeof full, docBase, normal) < 0 || stat(full, &sb) != 0) return false;
    if (status) *status = sb; // the file the real path names: the same one, links followed
    _RealPaths &known = *C->realPaths;
    {
        std::shared_lock<std::shared_mutex> reading(known.lock);
        auto i = known.byPath.find(full);
        // A hit needs the same joined path and the same device, inode and change time; otherwise
        // the path is resolved again.
        if (i != known.byPath.end() && i->second.dev == sb.st_dev && i->second.ino == sb.st_ino &&
            i->second.ctime.tv_sec == sb.st_ctim.tv_sec &&
            i->second.ctime.tv_nsec == sb.st_ctim.tv_nsec) {
            memcpy(resolved, i->second.real.c_str(), i->second.real.size() + 1);
            return true;
        }
    }
    // Full resolution happens only on a cache miss.
    if (!File_getRealPath(full, resolved)) return false;
    // A symbolic link may still lead into WEB-INF of this document base
    char base[PATH_MAX];
    if (File_getRealPath(docBase, base)) {
        size_t length = strlen(base);
        // Compares against the resolved base, so a link inside the base that leads to its WEB-INF
        // is refused and never cached.
        if (strncmp(resolved, base, length) == 0 && Str_startsWith(resolved + length, "/WEB-INF"))
            return false;
    }
    std::unique_lock<std::shared_mutex> writing(known.lock);
    if (known.byPath.size() >= REAL_PATHS_KEPT) known.byPath.clear();
    // Stored under the joined path, together with the identity from stat, for the next lookup to
    // verify.
    known.byPath[full] = {resolved, sb.st_dev, sb.st_ino, sb.st_ctim};
    return true;
}

// Adapts the request service signature to the public call, which asserts its arguments.
static const char *_realPathService(ServletContext_T C, const char *path, Arena_T arena) {
    return ServletContext_getRealPathIn(C, path, arena);
}

/* The real path in arena and, when asked, the status of the file there (the response's
 * pages take it) */
static const char *_realPathStatus(ServletContext_T C, const char *path, Arena_T arena,
                                   struct stat *status) {
    char resolved[PATH_MAX];
    // Resolves into a stack buffer first, so nothing goes into the arena when the path is refused.
    return _realPath(C, path, resolved, status) ? Str_dup_arena(arena, resolved) : nullptr;
}

static bool _install() {
    // Fills the request and response service tables with this module's context and real-path
    // lookups.
    HttpRequest_Services_T &S = HttpRequest_Services;
    S.servletContext = Context_getServletContext;
    S.realPath = _realPathService;
    HttpResponse_Services.realPath = _realPathStatus; // server pages and error pages
    return true;
}

// Installed before main runs, so a request never sees the services change
static const bool _installed = _install();

static void _freeAttribute(const void *key, void **value, void *closure) {
    (void)key;
    (void)closure;
    // Frees each record and its name key; ServletContext_free then frees the table itself.
    _Attribute *a = (_Attribute *)*value;
    FREE(a->name);
    delete a;
}

/* ------------------------------------------------------------ Public */

ServletContext_T ServletContext_new(Arena_T arena) {
    ASSERT(arena);
    // The memory is zeroed, so parent, loader and the other pointers start null.
    ServletContext_T C =
        (ServletContext_T)Arena_calloc(arena, 1, (int64_t)sizeof(struct ServletContext_S));
    C->arena = arena;
    C->realPaths = new _RealPaths();
    Mutex_init(C->mutex);
    C->mimeTypes = Table_alloc(arena, 100, Str_cmp, Str_hash);
    C->attributes = Table_new(20, Str_cmp, Str_hash);
    C->welcomeFiles = List_alloc(arena);
    return C;
}

void ServletContext_free(ServletContext_T *C) {
    ASSERT(C && *C);
    ServletContext_T context = *C;
    // Attribute values are not freed here; only the records and their name copies are.
    Table_map(context->attributes, _freeAttribute, nullptr);
    Table_free(&context->attributes);
    Mutex_destroy(context->mutex);
    delete context->realPaths;
    *C = nullptr; // the memory goes with the arena
}

void ServletContext_setContext(ServletContext_T C, Context_T context) {
    ASSERT(C);
    ASSERT(context);
    C->parent = context;
    // The loader is taken once, here, and _lookupServlet and _servletClass use this copy.
    C->loader = Context_getLoader(context);
}

Context_T ServletContext_getContext(ServletContext_T C) {
    ASSERT(C);
    return C->parent;
}

void ServletContext_parseConf(ServletContext_T C) {
    ASSERT(C);
    ASSERT(C->parent);
    const char *docBase = Context_getDocBase(C->parent);
    if (!docBase) return; // nothing to read without a document base
    char path[DESCRIPTOR_PATH_SIZE];
    // For example, with SEPARATOR "/", base "/srv/app" gives "/srv/app/WEB-INF/web.xml"; a result
    // of 256 characters or more is refused.
    int n =
        snprintf(path, sizeof path, "%s%sWEB-INF%s%s", docBase, SEPARATOR, SEPARATOR, "web.xml");
    if (n < 0 || n >= (int)sizeof path || !File_isFile(path)) {
        // A missing descriptor is only a warning. The context then has no MIME mappings or welcome
        // files of its own and falls back to the global ones.
        Error_warn("Warning: Deployment descriptor '%s' cannot be loaded\n", path);
        return;
    }
    URL_T url = URL_fromPath(path);
    if (!url) THROW(AssertException, "Deployment descriptor '%s' cannot be loaded", path);
    _Reader reader;
    reader.C = C;
    reader.path = path;
    // A private arena for names that only matter during parsing; it is disposed of whether parsing
    // succeeds or fails.
    reader.arena = Arena_new();
    reader.declared = Table_alloc(reader.arena, 10, Str_cmp, Str_hash);
    XMLParser_T P = nullptr;
    bool failed = false;
    int line = 0;
    char message[EXCEPTION_MESSAGE_LENGTH] = {0};
    TRY
        {
            P = XMLParser_new(url, &reader);
            XMLParser_setStartDocumentHandler(P, _startDocument);
            XMLParser_setEndDocumentHandler(P, _endDocument);
            XMLParser_setStartElementHandler(P, _startElement);
            XMLParser_setEndElementHandler(P, _endElement);
            XMLParser_setErrorHandler(P, _error);
            XMLParser_parse(P);
        }
        // Line and message are taken here, while the parser and the exception frame still hold
        // them.
        ELSE {
            failed = true;
            line = P ? XMLParser_getCurrentLine(P) : 0;
            Str_copy(message, Exception_frame.message, sizeof(message) - 1);
        }
    END_TRY;
    Arena_dispose(&reader.arena);
    if (P) XMLParser_free(&P);
    // Raised only after the arena and parser are freed, with the file and line added to the
    // message.
    if (failed) THROW(AssertException, "%s in '%s' at line %d", message, path, line);
}

void *ServletContext_setAttribute(ServletContext_T C, const char *name, void *value) {
    ASSERT(C);
    ASSERT(name);
    // A null value means removal, and the removed value is returned just as a replaced one would
    // be.
    if (!value) return ServletContext_removeAttribute(C, name);
    void *old = nullptr;
    LOCK(C->mutex)
    _Attribute *a = (_Attribute *)Table_get(C->attributes, name);
    if (a) {
        // Replacing keeps the record and its key, and hands the old value back to the caller.
        old = a->value;
        a->value = value;
    } else {
        // The key is the record's own copy of the name, so the caller's string may change or go
        // away.
        a = new _Attribute{Str_dup(name), value};
        Table_put(C->attributes, a->name, a);
    }
    END_LOCK;
    return old;
}

void *ServletContext_getAttribute(ServletContext_T C, const char *name) {
    ASSERT(C);
    // A null name finds nothing, whereas set and remove assert on it.
    if (!name) return nullptr;
    void *value = nullptr;
    LOCK(C->mutex)
    _Attribute *a = (_Attribute *)Table_get(C->attributes, name);
    if (a) value = a->value;
    END_LOCK;
    return value;
}

void *ServletContext_removeAttribute(ServletContext_T C, const char *name) {
    ASSERT(C);
    ASSERT(name);
    void *value = nullptr;
    LOCK(C->mutex)
    _Attribute *a = (_Attribute *)Table_remove(C->attributes, name);
    if (a) {
        value = a->value;
        FREE(a->name);
        delete a;
    }
    END_LOCK;
    return value;
}

const char *ServletContext_getMimeType(ServletContext_T C, const char *path) {
    ASSERT(C);
    // The descriptor's mappings are tried first, then the global configuration; a path without an
    // extension gives null without looking at either.
    const char *extension = File_extension(path);
    if (!extension || !*extension) return nullptr;
    const char *type = (const char *)Table_get(C->mimeTypes, extension);
    return type ? type : Config_getMimeType(path);
}

List_T ServletContext_getWelcomeFiles(ServletContext_T C) {
    ASSERT(C);
    // An empty list means the descriptor declared none, so the global list is used.
    return List_length(C->welcomeFiles) > 0 ? C->welcomeFiles : Config_getWelcomeFiles();
}

const char *ServletContext_getRealPathIn(ServletContext_T C, const char *path, Arena_T arena) {
    ASSERT(C);
    ASSERT(path);
    ASSERT(arena);
    // Uses the same checks as every real-path lookup: no document base, a WEB-INF path or a
    // missing file gives null.
    return _realPathStatus(C, path, arena, nullptr);
}

const char *ServletContext_getRealPath(ServletContext_T C, const char *path) {
    ASSERT(C);
    ASSERT(path);
    char resolved[PATH_MAX];
    if (!_realPath(C, path, resolved)) return nullptr;
    Arena_T arena = (Arena_T)ThreadData_get(Request_Arena);
    // Inside a request the copy goes in the request's arena and is freed along with it.
    if (arena) return Str_dup_arena(arena, resolved);
    // Outside a request (a servlet's init): the context's arena, one thread at a time
    const char *copy = nullptr;
    LOCK(C->mutex)
    copy = Str_dup_arena(C->arena, resolved);
    END_LOCK;
    return copy;
}

FileInputStream_T ServletContext_getResourceAsStream(ServletContext_T C, const char *path) {
    ASSERT(C);
    ASSERT(path);
    char resolved[PATH_MAX];
    // Only regular files count, so a directory under the base gives null.
    if (!_realPath(C, path, resolved) || !File_isFile(resolved)) return nullptr;
    FileInputStream_T stream = nullptr;
    TRY
        stream = FileInputStream_new(resolved);
        CATCH(IOException)
        stream = nullptr; // unreadable: no resource
    END_TRY;
    return stream;
}

bool ServletContext_isHidden(ServletContext_T C, const char *path) {
    ASSERT(C);
    ASSERT(C->parent);
    ASSERT(path);
    // Allowing dot files switches the check off for every path.
    if (Context_getAllowDotFiles(C->parent)) return false;
    // Well-known locations (certificate challenges, security.txt) live under a dot name
    if (strncmp(path, "/.well-known", 12) == 0 && (path[12] == '/' || !path[12])) path += 12;
    // For example, "/a/.git/x" is hidden and "/.well-known/acme" is checked as "/acme" and is not,
    // while "/.well-knownx" keeps its prefix and is hidden.
    for (const char *p = path; (p = strchr(p, '/')); p++)
        if (p[1] == '.') return true;
    // A relative path that starts with a dot, such as ".htaccess", is hidden too.
    return *path == '.';
}

const char *ServletContext_getDocumentBase(ServletContext_T C) {
    ASSERT(C);
    ASSERT(C->parent);
    return Context_getDocBase(C->parent);
}

const char *ServletContext_getContextPath(ServletContext_T C) {
    ASSERT(C);
    ASSERT(C->parent);
    return Context_getContextPath(C->parent);
}

void ServletContext_log(ServletContext_T C, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    ServletContext_vlog(C, format, ap);
    va_end(ap);
}

void ServletContext_vlog(ServletContext_T C, const char *format, va_list ap) {
    ASSERT(C);
    // A null format writes nothing and returns before the parent is checked.
    if (!format) return;
    ASSERT(C->parent);
    Context_vlog(C->parent, format, ap);
}

const char *ServletContext_getServerInfo(void) {
    return SERVER_INFO;
}
