#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "kernel/Context.h"
#include "kernel/ServletConfig.h"
#include "kernel/Wrapper.h"
#include "system/Arena.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::vector<std::string> calls;

struct WrapperTest : ::testing::Test {
    Wrapper_T W = Wrapper_new();
    Arena_T arena = Arena_new();
    Context_T C = Context_new(); // where a missing handler's error page comes from
    void SetUp() override { calls.clear(); }
    void TearDown() override {
        if (W) Wrapper_free(&W);
        Context_free(&C);
        Arena_dispose(&arena);
    }
    /* The X-Method header a call left, the Connection header when set and the status */
    std::string call(void (*method)(Wrapper_T, HttpRequest_T, HttpResponse_T)) {
        HttpRequest_T request = HttpRequest_new(arena);
        HttpResponse_T response = HttpResponse_new(arena);
        HttpResponse_setRequest(response, request);
        HttpResponse_setContext(response, C);
        method(W, request, response);
        const char *m = HttpResponse_getHeader(response, "X-Method");
        const char *connection = HttpResponse_getHeader(response, "Connection");
        const char *allow = HttpResponse_getHeader(response, "Allow");
        std::string text = std::string(m ? m : "-") + " " + (connection ? connection : "-") +
                           " " + std::to_string(HttpResponse_getStatus(response));
        if (allow) text += std::string(" Allow: ") + allow;
        HttpResponse_free(&response);
        return text;
    }
};

TEST_F(WrapperTest, HandlersOfAnInMemoryServlet) {
    Wrapper_setName(W, "hello");
    EXPECT_STREQ("hello", ServletConfig_getServletName(Wrapper_getServletConfig(W)));
    EXPECT_TRUE(Wrapper_isVirtual(W)); // a new record lives in memory
    Wrapper_addParameter(W, "greeting", "hi");
    EXPECT_STREQ("hi", Wrapper_getParameter(W, "GREETING"));
    Wrapper_setInit(W, [](ServletConfig_T config) {
        calls.push_back(std::string("init ") + ServletConfig_getInitParameter(config, "greeting"));
    });
    Wrapper_setDestroy(W, [] { calls.push_back("destroy"); });
    Wrapper_setDoGet(W, [](HttpRequest_T, HttpResponse_T r) {
        HttpResponse_setHeader(r, "X-Method", "GET");
    });
    Wrapper_setDoDelete(W, [](HttpRequest_T, HttpResponse_T r) {
        HttpResponse_setHeader(r, "X-Method", "DELETE");
    });
    EXPECT_EQ("GET - 200", call(Wrapper_doGet));
    EXPECT_EQ("DELETE - 200", call(Wrapper_doDelete));
    // HEAD without its own handler is answered by GET (the response drops the body)
    EXPECT_EQ("GET - 200", call(Wrapper_doHead));
    // No handler: 405 naming the methods there are, and the connection closes after it
    for (auto method : {Wrapper_doPost, Wrapper_doPut, Wrapper_doTrace, Wrapper_doOptions})
        EXPECT_EQ("- close 405 Allow: GET, HEAD, DELETE", call(method));
    Wrapper_setDoGet(W, nullptr);
    EXPECT_EQ("- close 405 Allow: DELETE", call(Wrapper_doHead));
    Wrapper_setDoGet(W, [](HttpRequest_T, HttpResponse_T r) {
        HttpResponse_setHeader(r, "X-Method", "GET");
    });

    // Init and destroy run once each, until the marks are cleared
    Wrapper_doInit(W);
    Wrapper_doInit(W);
    Wrapper_doDestroy(W);
    Wrapper_doDestroy(W);
    Wrapper_resetMarks(W);
    Wrapper_doInit(W);
    EXPECT_EQ((std::vector<std::string>{"init hi", "destroy", "init hi"}), calls);

    CaptureStdout();
    Wrapper_list(W);
    EXPECT_EQ("Name: hello\nFile Path: null\nLast modified: 0\nIs Virtual: true\n"
              "Has handle: false\nHas init method: true\nHas destroy method: true\n"
              "Has doDelete method: true\nHas doGet method: true\nHas doHead method: false\n"
              "Has doPost method: false\nHas doPut method: false\nHas doTrace method: false\n"
              "Has doOptions method: false\n",
              GetCapturedStdout());
}

TEST_F(WrapperTest, ContextAndPreconditions) {
    Context_T C = Context_new();
    Wrapper_setContext(W, C);
    EXPECT_EQ(C, Wrapper_getContext(W));
    EXPECT_EQ(Context_getServletContext(C),
              ServletConfig_getServletContext(Wrapper_getServletConfig(W)));
    Context_free(&C);
    EXPECT_EQ("AssertException: context", CAUGHT(Wrapper_setContext(W, nullptr)));
    EXPECT_EQ("AssertException: W", CAUGHT(Wrapper_doGet(nullptr, nullptr, nullptr)));
    EXPECT_EQ("AssertException: W", CAUGHT(Wrapper_doInit(nullptr)));
    Wrapper_free(&W);
    EXPECT_EQ(nullptr, W);
    EXPECT_EQ("AssertException: W && *W", CAUGHT(Wrapper_free(&W)));
}

} // namespace
