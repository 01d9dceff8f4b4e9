#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "fixtures/servlets/Journal.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "kernel/Context.h"
#include "kernel/Loader.h"
#include "kernel/ServletConfig.h"
#include "kernel/Wrapper.h"
#include "system/Arena.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

static std::mutex journalLock;
static std::condition_variable journalChanged;
static std::vector<std::string> journal;
static bool holding = false;
static int held = 0;
static std::function<void()> journalHook;

extern "C" void ServletJournal_add(const char *event) {
    std::lock_guard<std::mutex> lock(journalLock);
    journal.push_back(event);
}

extern "C" void ServletJournal_hold(void) {
    if (journalHook) journalHook();
    std::unique_lock<std::mutex> lock(journalLock);
    held++;
    journalChanged.notify_all();
    journalChanged.wait(lock, [] { return !holding; });
    held--;
}

void ServletJournal_setHolding(bool hold) {
    std::lock_guard<std::mutex> lock(journalLock);
    holding = hold;
    journalChanged.notify_all();
}

void ServletJournal_setHook(std::function<void()> hook) {
    journalHook = std::move(hook);
}

void ServletJournal_waitHeld(void) {
    std::unique_lock<std::mutex> lock(journalLock);
    journalChanged.wait(lock, [] { return held > 0; });
}

std::vector<std::string> ServletJournal_take(void) {
    std::lock_guard<std::mutex> lock(journalLock);
    std::vector<std::string> events;
    events.swap(journal);
    return events;
}

namespace {

using Events = std::vector<std::string>;

/* A document base with a WEB-INF/classes directory and a context serving it */
struct LoaderTest : ::testing::Test {
    TempDir docBase{"loadertest"};
    std::string classes = docBase.path + "/WEB-INF/classes";
    Context_T C = nullptr;
    Arena_T arena = nullptr;
    time_t stamp = 1700000000; // module times, moved on at every install

    void SetUp() override {
        Container_Debug = 0;
        std::filesystem::create_directories(classes);
        C = Context_new();
        Context_setContextPath(C, "/app");
        Context_setDocBase(C, docBase.path.c_str());
        arena = Arena_new();
        ServletJournal_take();
    }
    void TearDown() override {
        if (C) Context_free(&C);
        Arena_dispose(&arena);
        ServletJournal_take();
        ServletJournal_setHook({});
    }
    Loader_T loader() { return Context_getLoader(C); }

    /* Puts a built module (variant "v1" or "v2") in place as name.clazz the way a
     * deployment does: a copy beside it, renamed over the old file, with a new time */
    std::string install(const std::string &module, const std::string &variant = "v1",
                        const std::string &name = "") {
        std::string target = classes + "/" + (name.empty() ? module : name) + ".clazz";
        std::string temporary = classes + "/.deploy.tmp";
        std::filesystem::copy_file(std::string(TEST_SERVLETS) + "/" + variant + "/" + module +
                                       ".clazz",
                                   temporary, std::filesystem::copy_options::overwrite_existing);
        stamp += 10;
        struct utimbuf times = {stamp, stamp};
        EXPECT_EQ(0, utime(temporary.c_str(), &times));
        std::filesystem::rename(temporary, target);
        return target;
    }
    std::string header(Wrapper_T servlet, void (*call)(Wrapper_T, HttpRequest_T, HttpResponse_T),
                       const char *name = "X-Report") {
        HttpRequest_T request = HttpRequest_new(arena);
        HttpResponse_T response = HttpResponse_new(arena);
        HttpResponse_setRequest(response, request);
        HttpResponse_setContext(response, C);
        call(servlet, request, response);
        const char *value = HttpResponse_getHeader(response, name);
        std::string text = value ? value : "-";
        const char *connection = HttpResponse_getHeader(response, "Connection");
        if (connection) text += std::string(" Connection: ") + connection;
        HttpResponse_free(&response);
        return text;
    }
};

TEST_F(LoaderTest, StartOpensEveryModuleRunsInitOnceAndReportsTheOnesThatFail) {
    std::string report = install("report");
    install("failing");
    std::string unbound = install("unbound");
    std::string garbage = docBase.write("WEB-INF/classes/garbage.clazz", "not a module\n");
    std::filesystem::create_directory(classes + "/x.clazz"); // a directory is no module
    docBase.write("WEB-INF/classes/notes.txt", "not a module either\n");

    CaptureStderr();
    Context_start(C);
    std::string errors = GetCapturedStderr();

    // The modules that could not be opened, each with the dynamic loader's reason
    EXPECT_NE(std::string::npos,
              errors.find("Loader: Error loading servlet '" + garbage + "' -- " + garbage + ":"))
        << errors;
    EXPECT_NE(std::string::npos, errors.find("Loader: Error loading servlet '" + unbound +
                                             "' -- " + unbound + ": undefined symbol: "
                                                                 "Brolix_noSuchFunction\n"))
        << errors;
    // A failing init unloads that servlet only, running its destroy handler
    EXPECT_NE(std::string::npos, errors.find("AssertException when calling servlet 'failing' "
                                             "init method -- no database for failing\n"))
        << errors;
    Events events = ServletJournal_take();
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "init report v1"));
    auto failedInit = std::find(events.begin(), events.end(), "init failing");
    ASSERT_NE(events.end(), failedInit);
    EXPECT_EQ("destroy failing", *(failedInit + 1));
    EXPECT_EQ(3u, events.size());

    for (const char *missing : {"failing", "unbound", "garbage", "x", "notes"})
        EXPECT_EQ(nullptr, Loader_lookup(loader(), missing)) << missing;
    // Its mapping stays but finds no servlet
    EXPECT_EQ(nullptr, Loader_lookup(loader(), Context_getServletMapping(C, "/failing")));

    // The module servlet: registered, given the context, mapped at "/report"
    Wrapper_T servlet = Loader_lookup(loader(), "report");
    ASSERT_NE(nullptr, servlet);
    EXPECT_FALSE(Wrapper_isVirtual(servlet));
    EXPECT_EQ(C, Wrapper_getContext(servlet));
    EXPECT_EQ(Context_getServletContext(C),
              ServletConfig_getServletContext(Wrapper_getServletConfig(servlet)));
    EXPECT_STREQ(report.c_str(), Wrapper_getFilePath(servlet));
    EXPECT_STREQ("report", Context_getServletMapping(C, "/report"));
    // Its handlers: doGet is there, doPost is not
    EXPECT_EQ("get v1", header(servlet, Wrapper_doGet));
    EXPECT_EQ("- Connection: close", header(servlet, Wrapper_doPost));
    // The built-in servlets are there too
    EXPECT_TRUE(Wrapper_isVirtual(Loader_lookup(loader(), "DefaultServlet")));

    // Loading a known servlet again returns it without another init
    EXPECT_EQ(servlet, Loader_load(loader(), "report"));
    Wrapper_doInit(servlet);
    EXPECT_EQ(Events{}, ServletJournal_take());

    // Stopping runs the destroy handler once and empties the loader
    Context_stop(C);
    EXPECT_EQ(Events{"destroy report v1"}, ServletJournal_take());
    EXPECT_EQ(nullptr, Loader_lookup(loader(), "report"));
    EXPECT_EQ(nullptr, Loader_lookup(loader(), "DefaultServlet"));
}

TEST_F(LoaderTest, DebugLinesOfStartLoadAndStop) {
    std::string report = install("report");
    Container_Debug = 1;
    CaptureStdout();
    Context_start(C);
    Wrapper_T none = Loader_load(loader(), "nothing");
    Context_stop(C);
    std::string out = GetCapturedStdout();
    Container_Debug = 0;
    EXPECT_EQ(nullptr, none);
    EXPECT_NE(std::string::npos, out.find("Loader for Context '/app' started\n"
                                          "Found servlet: " + report + "\n"
                                          "Loading servlet: " + report + "\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("Servlet 'nothing' does not exist at '" + classes +
                                          "/nothing.clazz'\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("Unloading servlet report\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Unloading servlet DefaultServlet\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Loader for Context '/app' stopped\n"
                                          "Context '/app' for Host '?' stopped\n"))
        << out;
}

TEST_F(LoaderTest, AChangedModuleIsReloadedOnlyInAReloadableContext) {
    for (bool reloadable : {false, true}) {
        SCOPED_TRACE(reloadable ? "reloadable" : "not reloadable");
        Context_setReloadable(C, reloadable);
        install("report");
        Context_start(C);
        Wrapper_T servlet = Loader_lookup(loader(), "report");
        ASSERT_NE(nullptr, servlet);
        Wrapper_T builtIn = Loader_lookup(loader(), "DefaultServlet");
        ServletJournal_take();

        std::string path = install("report", "v2");
        Wrapper_T found = Loader_lookup(loader(), "report");
        EXPECT_EQ(servlet, found); // the record stays, with its name and mapping
        if (reloadable) {
            // The old module's destroy, then the new module's init, before the request
            EXPECT_EQ((Events{"destroy report v1", "init report v2"}), ServletJournal_take());
            EXPECT_EQ("get v2", header(servlet, Wrapper_doGet));
            EXPECT_EQ("post v2", header(servlet, Wrapper_doPost));
            EXPECT_EQ(stamp, Wrapper_getLastModified(servlet));
            // Unchanged since: no second reload
            EXPECT_EQ(servlet, Loader_lookup(loader(), "report"));
            EXPECT_EQ(Events{}, ServletJournal_take());
            // Loading finds a change as well
            install("report", "v1");
            EXPECT_EQ(servlet, Loader_load(loader(), "report"));
            EXPECT_EQ((Events{"destroy report v2", "init report v1"}), ServletJournal_take());
            EXPECT_EQ("- Connection: close", header(servlet, Wrapper_doPost));
        } else {
            EXPECT_EQ(Events{}, ServletJournal_take());
            EXPECT_EQ("get v1", header(servlet, Wrapper_doGet));
            EXPECT_EQ("- Connection: close", header(servlet, Wrapper_doPost));
        }
        // In-memory servlets are never looked at
        EXPECT_EQ(builtIn, Loader_lookup(loader(), "DefaultServlet"));
        EXPECT_TRUE(Wrapper_isVirtual(builtIn));
        EXPECT_STREQ("report", Context_getServletMapping(C, "/report"));

        Context_stop(C);
        EXPECT_EQ(Events{"destroy report v1"}, ServletJournal_take());
        // The built-in servlets come back for the next round
        Context_free(&C);
        C = Context_new();
        Context_setContextPath(C, "/app");
        Context_setDocBase(C, docBase.path.c_str());
    }
}

TEST_F(LoaderTest, AReloadThatFailsDropsTheServlet) {
    Context_setReloadable(C, true);
    struct Case {
        const char *what;
        std::function<void(LoaderTest *)> change;
        std::string message;
    } cases[] = {
        {"no module any more",
         [](LoaderTest *t) { std::filesystem::remove(t->classes + "/report.clazz"); },
         "Loader: Error loading servlet '" + classes + "/report.clazz' -- No such file\n"},
        {"a broken module",
         [](LoaderTest *t) { // replaced, never written over: the old one is mapped
             std::string broken = t->docBase.write("WEB-INF/classes/broken.tmp", "broken\n");
             std::filesystem::rename(broken, t->classes + "/report.clazz");
         },
         "Loader: Error loading servlet '" + classes + "/report.clazz' -- " + classes +
             "/report.clazz:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        install("report");
        Wrapper_T servlet = Loader_load(loader(), "report");
        ASSERT_NE(nullptr, servlet);
        Wrapper_doInit(servlet);
        ServletJournal_take();
        c.change(this);
        CaptureStderr();
        EXPECT_EQ(nullptr, Loader_lookup(loader(), "report"));
        std::string errors = GetCapturedStderr();
        EXPECT_EQ(0u, errors.find(c.message)) << errors;
        EXPECT_EQ(Events{"destroy report v1"}, ServletJournal_take());
        // Gone from the loader; the mapping finds no servlet
        EXPECT_EQ(nullptr, Loader_lookup(loader(), "report"));
        EXPECT_EQ(nullptr, Loader_lookup(loader(), Context_getServletMapping(C, "/report")));
        // A worker that still holds the record gets no handler and no crash
        EXPECT_EQ("- Connection: close", header(servlet, Wrapper_doGet));
        std::filesystem::remove(classes + "/report.clazz");
    }
}

TEST_F(LoaderTest, RegisteredNamesAreNotOpenedAndReplacingUnloads) {
    // A module named after a built-in servlet is not opened
    install("report", "v1", "DefaultServlet");
    Wrapper_T builtIn = Loader_lookup(loader(), "DefaultServlet");
    EXPECT_EQ(builtIn, Loader_load(loader(), "DefaultServlet"));
    Context_start(C);
    EXPECT_EQ(builtIn, Loader_lookup(loader(), "DefaultServlet"));
    EXPECT_TRUE(Wrapper_isVirtual(builtIn));
    EXPECT_EQ(Events{}, ServletJournal_take());

    // Creating an in-memory servlet of a module's name unloads the module first
    install("report");
    Wrapper_T module = Loader_load(loader(), "report");
    ASSERT_NE(nullptr, module);
    Wrapper_doInit(module);
    EXPECT_EQ(Events{"init report v1"}, ServletJournal_take());
    Wrapper_T memory = Context_createServlet(C, "report", "/reports/*");
    EXPECT_EQ(Events{"destroy report v1"}, ServletJournal_take());
    EXPECT_EQ(memory, Loader_lookup(loader(), "report"));
    EXPECT_TRUE(Wrapper_isVirtual(memory));
    // Reloadable or not, an in-memory servlet is never reloaded
    Context_setReloadable(C, true);
    install("report", "v2");
    EXPECT_EQ(memory, Loader_lookup(loader(), "report"));
    EXPECT_EQ(Events{}, ServletJournal_take());

    EXPECT_TRUE(Loader_unLoad(loader(), "report"));
    EXPECT_FALSE(Loader_unLoad(loader(), "report"));
    EXPECT_FALSE(Loader_unLoad(loader(), nullptr));
    EXPECT_EQ(nullptr, Loader_lookup(loader(), nullptr));
    EXPECT_EQ(nullptr, Loader_load(loader(), nullptr));

    // Only the classes directory is searched
    std::filesystem::create_directories(docBase.path + "/WEB-INF/lib");
    std::filesystem::copy_file(std::string(TEST_SERVLETS) + "/v1/report.clazz",
                               docBase.path + "/WEB-INF/lib/outside.clazz");
    EXPECT_EQ(nullptr, Loader_load(loader(), "../lib/outside"));
    EXPECT_EQ(Events{}, ServletJournal_take());
}

TEST_F(LoaderTest, AHandlerLookingUpItsOwnChangedModuleDoesNotReloadIt) {
    Context_setReloadable(C, true);
    install("report");
    Context_start(C);
    Wrapper_T servlet = Loader_lookup(loader(), "report");
    install("report", "v2");
    ServletJournal_take();
    // Reloading from inside the module would wait for its own call for ever
    Wrapper_T inner = nullptr;
    ServletJournal_setHook([&] { inner = Loader_lookup(loader(), "report"); });
    header(servlet, Wrapper_doOptions);
    EXPECT_EQ(servlet, inner);
    EXPECT_EQ((Events{"options begin v1", "options end v1"}), ServletJournal_take());
    // The next lookup from outside any handler reloads
    ServletJournal_setHook({});
    EXPECT_EQ(servlet, Loader_lookup(loader(), "report"));
    EXPECT_EQ((Events{"destroy report v1", "init report v2"}), ServletJournal_take());
    Context_stop(C);
}

/* A reload runs the new module's init with the loader's lock held; an init that asks the
 * loader for its own servlet (or any other) gets an answer instead of waiting on itself */
TEST_F(LoaderTest, AnInitCallingBackIntoTheLoaderDuringAReload) {
    Context_setReloadable(C, true);
    install("report");
    Context_start(C);
    Wrapper_T servlet = Loader_lookup(loader(), "report");
    install("report", "v2");
    ServletJournal_take();
    Wrapper_T own = nullptr, other = nullptr;
    ServletJournal_setHook([&] {
        own = Loader_load(loader(), "report");
        other = Loader_lookup(loader(), "DefaultServlet");
    });
    EXPECT_EQ(servlet, Loader_lookup(loader(), "report"));
    EXPECT_EQ(servlet, own);
    EXPECT_NE(nullptr, other);
    EXPECT_EQ((Events{"destroy report v1", "init report v2"}), ServletJournal_take());
    ServletJournal_setHook({});
    Context_stop(C);
}

TEST_F(LoaderTest, Preconditions) {
    Loader_T L = Loader_new(arena);
    EXPECT_EQ("AssertException: L->context", CAUGHT(Loader_start(L)));
    EXPECT_EQ("AssertException: L->context", CAUGHT(Loader_stop(L)));
    EXPECT_EQ("AssertException: context", CAUGHT(Loader_setContext(L, nullptr)));
    EXPECT_EQ("AssertException: name", CAUGHT(Loader_createServlet(L, nullptr)));
    Context_T bare = Context_new();
    Loader_setContext(L, bare);
    EXPECT_EQ("AssertException: docBase", CAUGHT(Loader_loadAll(L)));
    EXPECT_EQ(nullptr, Loader_load(L, "report")); // no document base, nothing to find
    Context_free(&bare);
    Loader_free(&L);
    EXPECT_EQ(nullptr, L);
    EXPECT_EQ("AssertException: arena", CAUGHT(Loader_new(nullptr)));
    EXPECT_EQ("AssertException: L", CAUGHT(Loader_lookup(nullptr, "x")));
    EXPECT_EQ("AssertException: L && *L", CAUGHT(Loader_free(&L)));
}

/* Workers call the servlet while its module is swapped and reloaded again and again:
 * every call runs a whole module, old or new, and none runs a closed one */
using LoaderThreads = LoaderTest;

TEST_F(LoaderThreads, CallsWhileTheModuleIsReloaded) {
    Context_setReloadable(C, true);
    install("report");
    Context_start(C);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0}, bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&] {
            Arena_T local = Arena_new();
            while (!done) {
                Wrapper_T servlet = Loader_lookup(loader(), "report");
                if (!servlet) continue;
                HttpRequest_T request = HttpRequest_new(local);
                HttpResponse_T response = HttpResponse_new(local);
                HttpResponse_setRequest(response, request);
                Wrapper_doGet(servlet, request, response);
                const char *value = HttpResponse_getHeader(response, "X-Report");
                std::string text = value ? value : "";
                if (text != "get v1" && text != "get v2") bad++;
                HttpResponse_free(&response);
                calls++;
            }
            Arena_dispose(&local);
        });
    for (int i = 0; i < 20; i++) {
        int before = calls;
        while (calls < before + 5) std::this_thread::yield();
        install("report", i % 2 ? "v1" : "v2");
        // Waits for a reload a worker may have begun, else reloads
        ASSERT_NE(nullptr, Loader_load(loader(), "report"));
    }
    while (calls < 100) std::this_thread::yield();
    done = true;
    for (auto &w : workers) w.join();
    EXPECT_EQ(0, bad.load());
    Context_stop(C);
    // Every module opened ran its init once and its destroy once, in turn
    Events events = ServletJournal_take();
    ASSERT_EQ(42u, events.size());
    for (size_t i = 0; i < events.size(); i += 2) {
        std::string v = (i / 2) % 2 ? "v2" : "v1";
        EXPECT_EQ("init report " + v, events[i]);
        EXPECT_EQ("destroy report " + v, events[i + 1]);
    }
}

/* A worker's call of "report" (OPTIONS) in a thread of its own: while the journal holds,
 * it stays inside the module */
std::thread callReport(Loader_T L) {
    return std::thread([L] {
        Arena_T local = Arena_new();
        HttpResponse_T response = HttpResponse_new(local);
        Wrapper_doOptions(Loader_lookup(L, "report"), nullptr, response);
        HttpResponse_free(&response);
        Arena_dispose(&local);
    });
}

/* A reload closes the module only once the calls inside it are done */
TEST_F(LoaderThreads, AReloadWaitsForTheCallsInProgress) {
    Context_setReloadable(C, true);
    install("report");
    Context_start(C);
    ServletJournal_take();
    ServletJournal_setHolding(true);
    std::thread caller = callReport(loader());
    ServletJournal_waitHeld(); // the call is inside the old module
    install("report", "v2");
    std::thread reloader([&] { EXPECT_NE(nullptr, Loader_lookup(loader(), "report")); });
    // Give the reload every chance to run ahead; it must wait for the call instead
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ServletJournal_setHolding(false);
    caller.join();
    reloader.join();
    EXPECT_EQ((Events{"options begin v1", "options end v1", "destroy report v1", "init report v2"}),
              ServletJournal_take());
    Context_stop(C);
}

/* An unload runs the destroy handler only once the calls inside the module returned */
TEST_F(LoaderThreads, AnUnloadWaitsForTheCallsInProgressBeforeDestroy) {
    install("report");
    Context_start(C);
    ServletJournal_take();
    ServletJournal_setHolding(true);
    std::thread caller = callReport(loader());
    ServletJournal_waitHeld(); // the call is inside the module
    std::thread unloader([&] { EXPECT_TRUE(Loader_unLoad(loader(), "report")); });
    // Give the unload every chance to run ahead; destroy must wait for the call instead
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ServletJournal_setHolding(false);
    caller.join();
    unloader.join();
    EXPECT_EQ((Events{"options begin v1", "options end v1", "destroy report v1"}),
              ServletJournal_take());
    EXPECT_EQ(nullptr, Loader_lookup(loader(), "report"));
    Context_stop(C);
}

/* Two unloads of one servlet at once: one ends it (destroy once), the other finds it gone;
 * neither waits on the other */
TEST_F(LoaderThreads, TwoUnloadsAtOnceEndTheServletOnce) {
    install("report");
    Context_start(C);
    ServletJournal_take();
    ServletJournal_setHolding(true);
    std::thread caller = callReport(loader());
    ServletJournal_waitHeld(); // both unloads find the servlet while the call holds it
    std::atomic<int> ended{0};
    std::thread first([&] { ended += Loader_unLoad(loader(), "report"); });
    std::thread second([&] { ended += Loader_unLoad(loader(), "report"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ServletJournal_setHolding(false);
    caller.join();
    first.join();
    second.join();
    EXPECT_EQ(1, ended.load());
    EXPECT_EQ((Events{"options begin v1", "options end v1", "destroy report v1"}),
              ServletJournal_take());
    EXPECT_EQ(nullptr, Loader_lookup(loader(), "report"));
    Context_stop(C);
}

} // namespace
