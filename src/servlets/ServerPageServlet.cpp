#include "servlets/ServerPageServlet.h"

#include "exceptions/Exception.h"
#include "kernel/Wrapper.h"

void CreateServerPageServlet(Wrapper_T S) {
    ASSERT(S);
    ASSERT(Wrapper_isVirtual(S));
}
