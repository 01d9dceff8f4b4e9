#include "kernel/Loader.h"

#include <cctype>
#include <cstring>
#include <glob.h>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Container.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Context.h"
#include "kernel/Error.h"
#include "kernel/Wrapper.h"
#include "system/Dso.h"
#include "thread/Thread.h"
#include "util/Str.h"
#include "util/Table.h"

#define MODULE_EXTENSION "clazz"
#define MODULE_PATH_SIZE 1024 // at most 1023 characters

struct Loader_S {
    Arena_T arena = nullptr;
    Mutex_T mutex;                  // loads, reloads and unloads
    Table_T servlets = nullptr;     // name -> Wrapper; changed with both locks held
    Context_T context = nullptr;
    std::shared_mutex table;        // readers of servlets that do not hold mutex
    std::vector<Wrapper_T> dropped;  // records out of the table, freed with the loader
};

/* ------------------------------------------------------------------ Private */

/* The loader whose mutex the calling thread holds. An init or destroy handler runs with
 * it held during a reload; when that handler calls back into the same loader, the
 * calls take the mutex they already have instead of waiting on themselves */
static thread_local Loader_T _holder = nullptr;

namespace {

/* Holds L->mutex for a scope, or nothing when the thread holds it already */
struct _LoaderLock {
    explicit _LoaderLock(Loader_T L) : L(L), previous(_holder) {
        if (_holder == L) return;
        int _yystatus = pthread_mutex_lock(&L->mutex);
        ASSERT(_yystatus == 0);
        _holder = L;
        owner = true;
    }
    ~_LoaderLock() {
        if (!owner) return;
        // A handler of another loader may have called into this one: that loader's lock is
        // still this thread's
        _holder = previous;
        pthread_mutex_unlock(&L->mutex);
    }
    _LoaderLock(const _LoaderLock &) = delete;
    _LoaderLock &operator=(const _LoaderLock &) = delete;
    Loader_T L;
    Loader_T previous;
    bool owner = false;
};

} // namespace

static const char *_contextPath(Loader_T L) {
    const char *path = Context_getContextPath(L->context);
    return path ? path : "";
}

static Wrapper_T _get(Loader_T L, const char *name) {
    std::shared_lock<std::shared_mutex> lock(L->table);
    return (Wrapper_T)Table_get(L->servlets, name);
}

/* With mutex held. A record registered under the name meanwhile is dropped; its module,
 * which may be running, is closed with the loader */
static void _register(Loader_T L, Wrapper_T servlet) {
    std::unique_lock<std::shared_mutex> lock(L->table);
    Wrapper_T old = (Wrapper_T)Table_remove(L->servlets, Wrapper_getName(servlet));
    if (old) L->dropped.push_back(old);
    Table_put(L->servlets, Wrapper_getName(servlet), servlet);
}

/* With mutex held; the record stays allocated for threads that may still hold it */
static void _drop(Loader_T L, Wrapper_T servlet) {
    std::unique_lock<std::shared_mutex> lock(L->table);
    if (Table_get(L->servlets, Wrapper_getName(servlet)) == servlet)
        Table_remove(L->servlets, Wrapper_getName(servlet));
    L->dropped.push_back(servlet);
}

/* A thread inside a handler (init and destroy included) never reloads: it could wait
 * on its own call */
static bool _mustReload(Loader_T L, Wrapper_T servlet) {
    return Context_getReloadable(L->context) && !Wrapper_isVirtual(servlet) &&
           !Wrapper_inHandler() &&
           File_mtime(Wrapper_getFilePath(servlet)) != Wrapper_getLastModified(servlet);
}

/* With mutex held: destroy, close and open again, init. The servlet, or null when it
 * was dropped */
static Wrapper_T _reload(Loader_T L, Wrapper_T servlet) {
    ASSERT(Wrapper_isVirtual(servlet) == false);
    std::string name = Wrapper_getName(servlet);
    Wrapper_suspend(servlet); // no handler of the old module runs from here on
    struct Resume {
        Wrapper_T servlet;
        ~Resume() { Wrapper_resume(servlet); }
    } resume{servlet};
    Wrapper_T reloaded = nullptr;
    TRY
        {
            Wrapper_doDestroy(servlet);
            reloaded = Dso_reLoad(servlet);
            if (reloaded) Wrapper_doInit(reloaded);
        }
        ELSE {
            Error_error("%s when calling servlet '%s' %s method -- %s\n",
                        Exception_frame.exception->name, name.c_str(),
                        reloaded ? "init" : "destroy", Exception_frame.message);
            reloaded = nullptr;
        }
    END_TRY;
    if (!reloaded) {
        Dso_unLoad(servlet);
        _drop(L, servlet);
    }
    return reloaded;
}

/* A servlet name a URL can carry as one path segment: letters, digits and
 * "-._~!$&'()*+,=:@", not starting with a dot */
static bool _isSegment(const char *name) {
    if (!*name || *name == '.') return false;
    for (const char *p = name; *p; p++)
        if (!isalnum((unsigned char)*p) && !strchr("-._~!$&'()*+,=:@", *p)) return false;
    return true;
}

/* With mutex held: the module file of name, opened, registered and mapped */
static Wrapper_T _find(Loader_T L, const char *name) {
    const char *docBase = Context_getDocBase(L->context);
    if (!docBase) return nullptr;
    char path[MODULE_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s%sWEB-INF%sclasses%s%s.%s", docBase, SEPARATOR,
                     SEPARATOR, SEPARATOR, name, MODULE_EXTENSION);
    // A name holding a separator would reach outside the classes directory
    if (n < 0 || n >= (int)sizeof path || strchr(name, SEPARATOR_CHAR) || !File_isFile(path)) {
        Error_debug("Servlet '%s' does not exist at '%s'\n", name, path);
        return nullptr;
    }
    if (!_isSegment(name)) {
        Error_error("Loader: Error loading servlet '%s' -- The name '%s' is not a valid URL "
                    "segment (use letters, digits and \"-._~!$&'()*+,=:@\")\n",
                    path, name);
        return nullptr;
    }
    Error_debug("Found servlet: %s\n", path);
    Error_debug("Loading servlet: %s\n", path);
    Wrapper_T servlet = Dso_load(path, name);
    if (servlet) {
        Wrapper_setContext(servlet, L->context);
        _register(L, servlet);
        Context_createDefaultMapping(L->context, name);
    }
    return servlet;
}

/* The registered servlets, in table order */
static std::vector<Wrapper_T> _servlets(Loader_T L) {
    std::vector<Wrapper_T> servlets;
    {
        _LoaderLock lock(L);
        void **bindings = Table_toArray(L->servlets);
        for (void **p = bindings; p && *p; p += 2) servlets.push_back((Wrapper_T)p[1]);
    }
    return servlets;
}

/* Under the lock, suspends the servlet (its calls in progress return, new ones wait) and
 * drops it from the table, so no lookup reloads it meanwhile; then runs the destroy
 * handler outside the lock, once nothing else runs in the module, and closes the module
 * under the lock */
static bool _unLoad(Loader_T L, Wrapper_T servlet) {
    {
        _LoaderLock lock(L);
        // Another unload (or a reload) took it out of the table first: that one ends it
        if (Table_get(L->servlets, Wrapper_getName(servlet)) != servlet) return false;
        Wrapper_suspend(servlet);
        _drop(L, servlet);
    }
    struct Resume {
        Wrapper_T servlet;
        ~Resume() { Wrapper_resume(servlet); }
    } resume{servlet};
    TRY
        Wrapper_doDestroy(servlet);
    ELSE
        Error_error("%s when calling servlet '%s' destroy method -- %s\n",
                    Exception_frame.exception->name, Wrapper_getName(servlet),
                    Exception_frame.message);
    END_TRY;
    {
        _LoaderLock lock(L);
        if (!Wrapper_isVirtual(servlet)) Dso_unLoad(servlet);
    }
    return true;
}

/* ------------------------------------------------------------------- Public */

Loader_T Loader_new(Arena_T arena) {
    ASSERT(arena);
    Loader_T L = new (Arena_alloc(arena, (int64_t)sizeof(struct Loader_S))) Loader_S;
    L->arena = arena;
    Mutex_init(L->mutex);
    L->servlets = Table_alloc(arena, 10, Str_cmp, Str_hash);
    return L;
}

void Loader_free(Loader_T *L) {
    ASSERT(L && *L);
    Loader_T loader = *L;
    Mutex_destroy((*L)->mutex);
    for (Wrapper_T servlet : loader->dropped) {
        if (Wrapper_getHandle(servlet)) Dso_unLoad(servlet);
        Wrapper_free(&servlet);
    }
    void **servlets = Table_toArray(loader->servlets);
    for (void **p = servlets; p && *p; p += 2) {
        Wrapper_T servlet = (Wrapper_T)p[1];
        if (!Wrapper_isVirtual(servlet)) Dso_unLoad(servlet);
        Wrapper_free(&servlet);
    }
    loader->~Loader_S(); // the memory goes with the arena
    *L = nullptr;
}

void Loader_setContext(Loader_T L, Context_T context) {
    ASSERT(L);
    ASSERT(context);
    L->context = context;
}

Context_T Loader_getContext(Loader_T L) {
    ASSERT(L);
    return L->context;
}

void Loader_start(Loader_T L) {
    ASSERT(L);
    ASSERT(L->context);
    Error_debug("Loader for Context '%s' started\n", _contextPath(L));
    // A context without a document base has no modules to load
    if (Context_getDocBase(L->context)) Loader_loadAll(L);
    std::vector<Wrapper_T> servlets = _servlets(L);
    for (Wrapper_T servlet : servlets) {
        std::string name = Wrapper_getName(servlet);
        bool failed = false;
        TRY
            Wrapper_doInit(servlet);
        ELSE {
            Error_error("%s when calling servlet '%s' init method -- %s\n",
                        Exception_frame.exception->name, name.c_str(), Exception_frame.message);
            if (!Wrapper_isVirtual(servlet))
                Error_error("Loader: Error starting servlet '%s' -- its init failed, the "
                            "servlet is unloaded\n",
                            Wrapper_getFilePath(servlet));
            failed = true;
        }
        END_TRY;
        if (failed) Loader_unLoad(L, name.c_str());
    }
}

void Loader_stop(Loader_T L) {
    ASSERT(L);
    ASSERT(L->context);
    std::vector<Wrapper_T> servlets = _servlets(L);
    for (Wrapper_T servlet : servlets) {
        Error_debug("Unloading servlet %s\n", Wrapper_getName(servlet));
        _unLoad(L, servlet);
    }
    Error_debug("Loader for Context '%s' stopped\n", _contextPath(L));
}

void Loader_loadAll(Loader_T L) {
    ASSERT(L);
    ASSERT(L->context);
    const char *docBase = Context_getDocBase(L->context);
    ASSERT(docBase);
    char pattern[MODULE_PATH_SIZE];
    snprintf(pattern, sizeof pattern, "%s%sWEB-INF%sclasses%s*.%s", docBase, SEPARATOR, SEPARATOR,
             SEPARATOR, MODULE_EXTENSION);
    glob_t modules = {};
    if (glob(pattern, 0, nullptr, &modules) == 0) {
        struct Free {
            glob_t *g;
            ~Free() { globfree(g); }
        } release{&modules};
        size_t suffix = sizeof(MODULE_EXTENSION); // the dot and the extension
        for (size_t i = 0; i < modules.gl_pathc; i++) {
            const char *path = modules.gl_pathv[i];
            if (!File_isFile(path)) continue;
            std::string name = File_basename(path);
            if (name.size() <= suffix) continue;
            name.resize(name.size() - suffix);
            Loader_load(L, name.c_str());
        }
    } else {
        globfree(&modules);
    }
}

Wrapper_T Loader_load(Loader_T L, const char *name) {
    ASSERT(L);
    if (!name) return nullptr;
    Wrapper_T servlet = nullptr;
    {
        _LoaderLock lock(L);
        servlet = (Wrapper_T)Table_get(L->servlets, name);
        if (!servlet)
            servlet = _find(L, name);
        else if (_mustReload(L, servlet))
            servlet = _reload(L, servlet);
    }
    return servlet;
}

Wrapper_T Loader_lookup(Loader_T L, const char *name) {
    ASSERT(L);
    if (!name) return nullptr;
    Wrapper_T servlet = _get(L, name);
    if (servlet && _mustReload(L, servlet)) {
        _LoaderLock lock(L);
        // Another thread may have reloaded or dropped it meanwhile
        servlet = (Wrapper_T)Table_get(L->servlets, name);
        if (servlet && _mustReload(L, servlet)) servlet = _reload(L, servlet);
    }
    return servlet;
}

bool Loader_unLoad(Loader_T L, const char *name) {
    ASSERT(L);
    Wrapper_T servlet = name ? _get(L, name) : nullptr;
    return servlet ? _unLoad(L, servlet) : false;
}

Wrapper_T Loader_createServlet(Loader_T L, const char *name) {
    ASSERT(L);
    ASSERT(name);
    Loader_unLoad(L, name);
    Wrapper_T servlet = Wrapper_new();
    Wrapper_setName(servlet, name);
    Wrapper_setVirtual(servlet, true);
    {
        _LoaderLock lock(L);
        _register(L, servlet);
    }
    return servlet;
}
