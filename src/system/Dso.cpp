/*
 * Loads servlet modules with dlopen and fills a Wrapper record's handle and handler pointers from
 * the symbols the module exports. Dso_load builds the record and opens it through _open.
 * Dso_unLoad clears the pointers and then closes the handle, and Dso_reLoad runs the two in turn.
 * Errors go to Error_error with dlerror's text. Calling dlerror before dlopen and dlclose discards
 * any earlier error, so the text read afterwards belongs to that call.
 */
#include "system/Dso.h"

#include <dlfcn.h>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Error.h"
#include "kernel/Wrapper.h"

/* ------------------------------------------------------------------ Private */

template <typename F> static F _symbol(void *handle, const char *name) {
    // dlsym answers null for a symbol the module lacks, so a missing handler is stored as null.
    return reinterpret_cast<F>(dlsym(handle, name));
}

// Nulls the handle and all nine handler pointers, so that no pointer into a closed module remains.
static void _clear(Wrapper_T servlet) {
    Wrapper_setHandle(servlet, nullptr);
    Wrapper_setInit(servlet, nullptr);
    Wrapper_setDestroy(servlet, nullptr);
    Wrapper_setDoDelete(servlet, nullptr);
    Wrapper_setDoGet(servlet, nullptr);
    Wrapper_setDoHead(servlet, nullptr);
    Wrapper_setDoPost(servlet, nullptr);
    Wrapper_setDoPut(servlet, nullptr);
    Wrapper_setDoTrace(servlet, nullptr);
    Wrapper_setDoOptions(servlet, nullptr);
}

/* Opens the record's module file and takes its handlers; false when it cannot */
static bool _open(Wrapper_T servlet) {
    const char *path = Wrapper_getFilePath(servlet);
    // Checked again because Dso_reLoad reaches here without Dso_load's check, and the file may
    // have gone meanwhile.
    if (!path || !File_isFile(path)) {
        Error_error("Loader: Error loading servlet '%s' -- No such file\n", path ? path : "null");
        return false;
    }
    // Recorded before dlopen, so the stamp is updated even when the open then fails.
    Wrapper_setLastModified(servlet, File_mtime(path));
    dlerror();
    // RTLD_NOW resolves every undefined symbol now, so missing dependencies fail here rather than
    // at a handler's first call.
    void *handle = dlopen(path, RTLD_NOW);
    if (!handle) {
        const char *error = dlerror();
        Error_error("Loader: Error loading servlet '%s' -- %s\n", path, error ? error : "?");
        return false;
    }
    // A module exporting none of the handlers is no servlet (most likely its handlers
    // were compiled with C++ names): it is reported and closed
    static const char *const handlers[] = {"init",   "destroy", "doDelete", "doGet",    "doHead",
                                           "doPost", "doPut",   "doTrace",  "doOptions"};
    bool any = false;
    for (const char *h : handlers) any = any || dlsym(handle, h);
    if (!any) {
        Error_error("Loader: Error loading servlet '%s' -- The module exports none of init, "
                    "destroy, doGet, doPost, doHead, doPut, doDelete, doTrace, doOptions "
                    "(declare them extern \"C\" in C++)\n",
                    path);
        dlclose(handle);
        return false;
    }
    Wrapper_setHandle(servlet, handle);
    Wrapper_setInit(servlet, _symbol<Wrapper_Init>(handle, "init"));
    Wrapper_setDestroy(servlet, _symbol<Wrapper_Destroy>(handle, "destroy"));
    Wrapper_setDoDelete(servlet, _symbol<Wrapper_Handler>(handle, "doDelete"));
    Wrapper_setDoGet(servlet, _symbol<Wrapper_Handler>(handle, "doGet"));
    Wrapper_setDoHead(servlet, _symbol<Wrapper_Handler>(handle, "doHead"));
    Wrapper_setDoPost(servlet, _symbol<Wrapper_Handler>(handle, "doPost"));
    Wrapper_setDoPut(servlet, _symbol<Wrapper_Handler>(handle, "doPut"));
    Wrapper_setDoTrace(servlet, _symbol<Wrapper_Handler>(handle, "doTrace"));
    Wrapper_setDoOptions(servlet, _symbol<Wrapper_Handler>(handle, "doOptions"));
    return true;
}

/* ------------------------------------------------------------------- Public */

Wrapper_T Dso_load(const char *path, const char *name) {
    // A missing or non-regular path answers null with no report, unlike the same check in _open.
    if (!path || !File_isFile(path)) return nullptr;
    Wrapper_T servlet = Wrapper_new();
    Wrapper_setName(servlet, name);
    Wrapper_setFilePath(servlet, path);
    Wrapper_setVirtual(servlet, false);
    if (!_open(servlet)) Wrapper_free(&servlet);
    return servlet;
}

bool Dso_unLoad(Wrapper_T servlet) {
    ASSERT(servlet);
    void *handle = Wrapper_getHandle(servlet);
    // The handlers point into the module: they go before it closes
    _clear(servlet);
    // A record never opened, or already unloaded, has no handle: it is only cleared and counts as
    // success.
    if (!handle) return true;
    dlerror();
    if (dlclose(handle) != 0) {
        const char *error = dlerror();
        const char *path = Wrapper_getFilePath(servlet);
        Error_error("Loader: Error unloading Servlet '%s' -- %s\n", path ? path : "null",
                    error ? error : "?");
        return false;
    }
    return true;
}

Wrapper_T Dso_reLoad(Wrapper_T servlet) {
    ASSERT(servlet);
    // _clear has already run, so after a failed close the record holds neither handle nor
    // handlers.
    if (!Dso_unLoad(servlet)) return nullptr;
    // Clears the record's init and destroy marks before the module is opened again.
    Wrapper_resetMarks(servlet);
    return _open(servlet) ? servlet : nullptr;
}
