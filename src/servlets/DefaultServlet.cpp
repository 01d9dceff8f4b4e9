#include "servlets/DefaultServlet.h"

#include "exceptions/Exception.h"
#include "kernel/Wrapper.h"

void CreateDefaultServlet(Wrapper_T D) {
    ASSERT(D);
    ASSERT(Wrapper_isVirtual(D));
}
