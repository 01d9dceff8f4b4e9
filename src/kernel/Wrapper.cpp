/*
 * Keeps a servlet's record and runs its handlers behind a call gate, so a module can be swapped
 * while requests are served. A request goes through _call, which counts itself in with _enter,
 * picks the method's handler (GET standing in for a missing HEAD) or answers 405, and counts
 * itself out when the handler ends. Wrapper_suspend raises the flag and waits for the count to
 * drain; Wrapper_resume lowers it and wakes the calls that wait. The mutex gate also guards the
 * handler setters, the handle and the init and destroy pointers, while a thread-local depth
 * records whether the calling thread is inside any handler.
 */
#include "kernel/Wrapper.h"

#include <cstring>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "exceptions/Exception.h"
#include "http/HttpResponse.h"
#include "kernel/Context.h"
#include "kernel/ServletConfig.h"

struct Wrapper_S {
    std::string name;
    void *handle = nullptr;
    std::string filePath;
    // A new record counts as in memory until Wrapper_setVirtual says otherwise.
    bool isVirtual = true;
    Context_T context = nullptr;
    std::atomic<time_t> lastModified{0};
    // Set by the first Wrapper_doInit or Wrapper_doDestroy that finds a handler, so each runs once
    // until Wrapper_resetMarks clears them.
    std::atomic<bool> initDone{false};
    std::atomic<bool> destroyDone{false};
    ServletConfig_T servletConfig = nullptr;
    // Handlers, set under gate; the request handlers are read by calls without it
    Wrapper_Destroy destroy = nullptr;
    Wrapper_Init init = nullptr;
    // Atomic because _call loads them without the gate while a setter stores under it.
    std::atomic<Wrapper_Handler> doGet{nullptr}, doPut{nullptr}, doHead{nullptr},
        doPost{nullptr}, doDelete{nullptr}, doTrace{nullptr}, doOptions{nullptr};
    // The call gate: a call counts itself in and then checks the flag, a suspender sets
    // the flag and then waits for the count to reach 0, so a call needs no lock unless a
    // suspension is under way; the waits and wake-ups go through gate
    std::mutex gate;
    std::condition_variable changed;
    // Counts calls between _enter and their _leave, including those that counted in briefly and
    // backed out; a suspender waits for it to reach 0.
    std::atomic<int> calls{0};
    std::atomic<bool> suspended{false};
    // The suspending thread passes its own suspension, so a handler it calls does not wait for a
    // resume only it can give.
    std::thread::id suspender; // guarded by gate
};

/* ------------------------------------------------------------------ Private */

/* Number of request handlers the calling thread is inside */
static thread_local int _callDepth = 0;

namespace {
/* Counts an init or destroy handler as a call in progress on this thread */
struct _Depth {
    _Depth() { _callDepth++; }
    ~_Depth() { _callDepth--; }
};
} // namespace

/* A call ends: the last one out wakes a suspender waiting for it */
static void _leave(Wrapper_T W) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last call out. The
    // notify is made under gate: a suspender tests the count and goes to sleep while holding it,
    // so the wake-up cannot fall between its test and its sleep and be lost.
    if (W->calls.fetch_sub(1) == 1 && W->suspended.load()) {
        std::lock_guard<std::mutex> lock(W->gate);
        W->changed.notify_all();
    }
}

/* A call begins: counted in at once unless the wrapper is suspended by another thread,
 * then after the resume */
static void _enter(Wrapper_T W) {
    // The count is raised before the flag is read, and Wrapper_suspend sets the flag before it
    // reads the count; in sequentially consistent order, either this call sees the flag or the
    // suspender sees the call and waits for it.
    W->calls.fetch_add(1);
    if (!W->suspended.load()) return;
    // Backs out while waiting, or the suspender waiting for the count to reach 0 would wait on
    // this call, and neither would move.
    _leave(W);
    std::unique_lock<std::mutex> lock(W->gate);
    W->changed.wait(lock, [W] {
        return !W->suspended.load() || W->suspender == std::this_thread::get_id();
    });
    // Counted in again while gate is still held, so a new suspension cannot raise the flag and
    // read the count between the wake-up and this increment.
    W->calls.fetch_add(1);
}

// Scope guard of a running handler: the depth and the count come back in its destructor, also when
// the handler unwinds by an exception.
struct _Call {
    Wrapper_T W;
    explicit _Call(Wrapper_T W) : W(W) { _callDepth++; }
    ~_Call() {
        _callDepth--;
        _leave(W);
    }
};

// The count taken by _enter is given back on each path: by _leave before a 405, or by _Call's
// destructor after the handler.
static void _call(Wrapper_T W, std::atomic<Wrapper_Handler> Wrapper_S::*member,
                  const char *method, HttpRequest_T request, HttpResponse_T response) {
    ASSERT(W);
    _enter(W);
    Wrapper_Handler handler = (W->*member).load(std::memory_order_relaxed);
    // HEAD without a handler of its own is GET without the body: the response drops
    // the body of a HEAD answer and only counts it
    if (!handler && member == &Wrapper_S::doHead)
        handler = W->doGet.load(std::memory_order_relaxed);
    // No handler runs here, so the count is given back before the error answer. Example: a servlet
    // with only doGet, asked for POST, answers 405 with Allow "GET, HEAD".
    if (!handler) {
        _leave(W);
        HttpResponse_setHeader(response, "Connection", "close");
        HttpResponse_setHeader(response, "Allow", "%s", Wrapper_allow(W));
        HttpResponse_sendError(response, 405, "Method: %s not allowed for this URL", method);
        return;
    }
    // _Call also raises the thread's depth, so Wrapper_inHandler is true inside the handler.
    _Call call(W);
    handler(request, response);
}

// Stores a plain field under gate, so a reader through _get or Wrapper_list sees it whole.
template <typename F> static void _set(Wrapper_T W, F Wrapper_S::*member, F value) {
    ASSERT(W);
    std::lock_guard<std::mutex> lock(W->gate);
    W->*member = value;
}

static void _setHandler(Wrapper_T W, std::atomic<Wrapper_Handler> Wrapper_S::*member,
                        Wrapper_Handler handler) {
    ASSERT(W);
    std::lock_guard<std::mutex> lock(W->gate);
    (W->*member).store(handler, std::memory_order_relaxed);
}

// Reads a plain field under gate; Wrapper_doInit and Wrapper_doDestroy take the handler pointer
// this way, then call it outside the lock.
template <typename F> static F _get(Wrapper_T W, F Wrapper_S::*member) {
    std::lock_guard<std::mutex> lock(W->gate);
    return W->*member;
}

/* ------------------------------------------------------------------- Public */

Wrapper_T Wrapper_new(void) {
    Wrapper_T W = new Wrapper_S;
    W->servletConfig = ServletConfig_new();
    return W;
}

void Wrapper_free(Wrapper_T *W) {
    ASSERT(W && *W);
    ServletConfig_free(&(*W)->servletConfig);
    delete *W;
    *W = nullptr;
}

void Wrapper_setName(Wrapper_T W, const char *name) {
    ASSERT(W);
    // A null name is kept as empty, while the configuration is given the name as passed.
    W->name = name ? name : "";
    ServletConfig_setServletName(W->servletConfig, name);
}

const char *Wrapper_getName(Wrapper_T W) {
    ASSERT(W);
    return W->name.c_str();
}

void Wrapper_setHandle(Wrapper_T W, void *handle) {
    _set(W, &Wrapper_S::handle, handle);
}

void *Wrapper_getHandle(Wrapper_T W) {
    ASSERT(W);
    return _get(W, &Wrapper_S::handle);
}

void Wrapper_setContext(Wrapper_T W, Context_T context) {
    ASSERT(W);
    ASSERT(context);
    W->context = context;
    ServletConfig_setServletContext(W->servletConfig, Context_getServletContext(context));
}

Context_T Wrapper_getContext(Wrapper_T W) {
    ASSERT(W);
    return W->context;
}

ServletConfig_T Wrapper_getServletConfig(Wrapper_T W) {
    ASSERT(W);
    return W->servletConfig;
}

void Wrapper_setVirtual(Wrapper_T W, bool isVirtual) {
    ASSERT(W);
    W->isVirtual = isVirtual;
}

bool Wrapper_isVirtual(Wrapper_T W) {
    ASSERT(W);
    return W->isVirtual;
}

void Wrapper_setFilePath(Wrapper_T W, const char *path) {
    ASSERT(W);
    W->filePath = path ? path : "";
}

const char *Wrapper_getFilePath(Wrapper_T W) {
    ASSERT(W);
    // An empty path reads back as null, so setting null or "" both clear it.
    return W->filePath.empty() ? nullptr : W->filePath.c_str();
}

void Wrapper_setLastModified(Wrapper_T W, time_t lastModified) {
    ASSERT(W);
    W->lastModified = lastModified;
}

time_t Wrapper_getLastModified(Wrapper_T W) {
    ASSERT(W);
    return W->lastModified;
}

void Wrapper_addParameter(Wrapper_T W, const char *name, const char *value) {
    ASSERT(W);
    ServletConfig_setInitParameter(W->servletConfig, name, value);
}

const char *Wrapper_getParameter(Wrapper_T W, const char *name) {
    ASSERT(W);
    return ServletConfig_getInitParameter(W->servletConfig, name);
}

void Wrapper_setInit(Wrapper_T W, Wrapper_Init init) {
    _set(W, &Wrapper_S::init, init);
}

void Wrapper_setDestroy(Wrapper_T W, Wrapper_Destroy destroy) {
    _set(W, &Wrapper_S::destroy, destroy);
}

void Wrapper_setDoGet(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doGet, handler);
}

void Wrapper_setDoPost(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doPost, handler);
}

void Wrapper_setDoHead(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doHead, handler);
}

void Wrapper_setDoPut(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doPut, handler);
}

void Wrapper_setDoDelete(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doDelete, handler);
}

void Wrapper_setDoTrace(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doTrace, handler);
}

void Wrapper_setDoOptions(Wrapper_T W, Wrapper_Handler handler) {
    _setHandler(W, &Wrapper_S::doOptions, handler);
}

void Wrapper_resetMarks(Wrapper_T W) {
    ASSERT(W);
    W->initDone = false;
    W->destroyDone = false;
}

void Wrapper_doInit(Wrapper_T W) {
    ASSERT(W);
    Wrapper_Init init = _get(W, &Wrapper_S::init);
    // exchange marks the handler run and reports whether it already was, so of concurrent callers
    // only the first calls init; the others return at once, even while init is still running. The
    // call does not pass the gate, so a suspension does not hold it back.
    if (init && !W->initDone.exchange(true)) {
        // Makes Wrapper_inHandler true during init; the depth comes back down also when init
        // unwinds.
        _Depth inside;
        init(W->servletConfig);
    }
}

void Wrapper_doDestroy(Wrapper_T W) {
    ASSERT(W);
    Wrapper_Destroy destroy = _get(W, &Wrapper_S::destroy);
    // Same once-only rule as init, on the destroy mark.
    if (destroy && !W->destroyDone.exchange(true)) {
        _Depth inside;
        destroy();
    }
}

const char *Wrapper_allow(Wrapper_T W) {
    ASSERT(W);
    // names[i] goes with handlers[i]; the first entry names HEAD along with GET.
    static const char *const names[] = {"GET, HEAD", "HEAD", "POST", "PUT", "DELETE", "TRACE",
                                        "OPTIONS"};
    // Built into a per-thread buffer that the header setter copies into the arena
    static thread_local char allow[64];
    allow[0] = 0;
    // Held so that a concurrent setter cannot change the handlers while the list is built.
    std::lock_guard<std::mutex> lock(W->gate);
    Wrapper_Handler get = W->doGet.load(std::memory_order_relaxed);
    // With a GET handler the HEAD slot is null, since "GET, HEAD" already names it; a HEAD handler
    // alone yields "HEAD".
    Wrapper_Handler handlers[] = {get,           get ? nullptr : W->doHead.load(),
                                  W->doPost.load(), W->doPut.load(),
                                  W->doDelete.load(), W->doTrace.load(),
                                  W->doOptions.load()};
    // Example: GET and POST set give "GET, HEAD, POST"; all set give the longest text, 44
    // characters, within the 64 of the buffer; none set give an empty text.
    for (size_t i = 0; i < sizeof handlers / sizeof handlers[0]; i++) {
        if (!handlers[i]) continue;
        if (allow[0]) strcat(allow, ", ");
        strcat(allow, names[i]);
    }
    return allow;
}

void Wrapper_doGet(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doGet, "GET", request, response);
}

void Wrapper_doPost(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doPost, "POST", request, response);
}

void Wrapper_doHead(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doHead, "HEAD", request, response);
}

void Wrapper_doPut(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doPut, "PUT", request, response);
}

void Wrapper_doDelete(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doDelete, "DELETE", request, response);
}

void Wrapper_doTrace(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doTrace, "TRACE", request, response);
}

void Wrapper_doOptions(Wrapper_T W, HttpRequest_T request, HttpResponse_T response) {
    _call(W, &Wrapper_S::doOptions, "OPTIONS", request, response);
}

void Wrapper_suspend(Wrapper_T W) {
    ASSERT(W);
    std::unique_lock<std::mutex> lock(W->gate);
    // One suspension at a time: a second suspender sleeps here until the first is resumed.
    W->changed.wait(lock, [W] { return !W->suspended.load(); });
    // Raised under gate; calls that see it back out of the count and sleep on changed.
    W->suspended.store(true);
    W->suspender = std::this_thread::get_id();
    // Calls of other threads drain; new ones wait for the resume
    W->changed.wait(lock, [W] { return W->calls.load() == 0; });
}

void Wrapper_resume(Wrapper_T W) {
    ASSERT(W);
    std::lock_guard<std::mutex> lock(W->gate);
    // notify_all wakes both the calls waiting in _enter and a suspender waiting to begin its own
    // suspension.
    W->suspended.store(false);
    W->suspender = std::thread::id();
    W->changed.notify_all();
}

bool Wrapper_inHandler(void) {
    // The depth counts handlers nested on this thread across all servlets, so a handler that calls
    // another keeps it above 0.
    return _callDepth > 0;
}

void Wrapper_list(Wrapper_T W) {
    ASSERT(W);
    // Under gate, so the handle and the init and destroy pointers are read as _set leaves them.
    std::lock_guard<std::mutex> lock(W->gate);
    auto b = [](bool v) { return v ? "true" : "false"; };
    printf("Name: %s\n", W->name.c_str());
    printf("File Path: %s\n", W->filePath.empty() ? "null" : W->filePath.c_str());
    printf("Last modified: %ld\n", (long)W->lastModified);
    printf("Is Virtual: %s\n", b(W->isVirtual));
    printf("Has handle: %s\n", b(W->handle));
    printf("Has init method: %s\n", b(W->init));
    printf("Has destroy method: %s\n", b(W->destroy));
    printf("Has doDelete method: %s\n", b(W->doDelete.load()));
    printf("Has doGet method: %s\n", b(W->doGet.load()));
    printf("Has doHead method: %s\n", b(W->doHead.load()));
    printf("Has doPost method: %s\n", b(W->doPost.load()));
    printf("Has doPut method: %s\n", b(W->doPut.load()));
    printf("Has doTrace method: %s\n", b(W->doTrace.load()));
    printf("Has doOptions method: %s\n", b(W->doOptions.load()));
    fflush(stdout);
}
