#ifndef SERVLET_INCLUDED
#define SERVLET_INCLUDED

/*
 * Everything a servlet module may call, in one include. A module is a shared object
 * <name>.clazz in a context's WEB-INF/classes; it exports, with C linkage, any of
 *
 *   void init(ServletConfig_T config);
 *   void destroy(void);
 *   void doGet(HttpRequest_T request, HttpResponse_T response);
 *   (and doPost, doHead, doPut, doDelete, doTrace, doOptions alike)
 *
 * and binds at load time to the functions the server program exports. Every function
 * declared by the headers below has C linkage, so a module may be written in C (built
 * with -fexceptions, so that a framework exception raised under its handler passes
 * through its frames and answers 500) or in C++ (entry points declared extern "C").
 *
 * The user database is reached through the server's pool, Connection_Pool: take a
 * connection with ConnectionPool_getConnection and give it back with Connection_close.
 */

#include "Container.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "http/Cookie.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/HttpSession.h"
#include "http/Part.h"
#include "io/OutputStream.h"
#include "kernel/Error.h"
#include "kernel/Logger.h"
#include "kernel/RequestDispatcher.h"
#include "kernel/ServletConfig.h"
#include "kernel/ServletContext.h"
#include "net/URL.h"
#include "serverpages/HDF.h"
#include "serverpages/ServerPage.h"
#include "serverpages/Template.h"
#include "system/Arena.h"
#include "util/List.h"
#include "util/Map.h"

#endif
