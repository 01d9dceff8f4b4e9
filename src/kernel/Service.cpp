/*
 * Holds the server's connectors together with its engine, and passes each lifecycle call to every
 * connector in list order. Connectors take the engine at the moment they are added, so
 * Service_setEngine has to come first. A connector added before it receives the still-null engine,
 * and a later Service_setEngine does not reach it.
 */
#include "kernel/Service.h"

#include <string>

#include "exceptions/Exception.h"
#include "http/HttpConnector.h"
#include "kernel/Error.h"
#include "util/List.h"

struct Service_S {
    std::string name;
    // This flag tells a name set to null apart from one set to "", which the string alone cannot
    // do.
    bool hasName = false;
    Engine_T engine = nullptr;
    List_T connectors = nullptr;
};

Service_T Service_new(void) {
    Service_T S = new Service_S;
    S->connectors = List_new();
    return S;
}

void Service_free(Service_T *S) {
    ASSERT(S && *S);
    // Pops until the list returns null, freeing each connector, so the list is empty before it is
    // freed.
    for (HttpConnector_T c; (c = (HttpConnector_T)List_pop((*S)->connectors));)
        HttpConnector_free(&c);
    List_free(&(*S)->connectors);
    delete *S;
    *S = nullptr;
}

void Service_setEngine(Service_T S, Engine_T engine) {
    ASSERT(S);
    ASSERT(engine);
    S->engine = engine;
}

Engine_T Service_getEngine(Service_T S) {
    ASSERT(S);
    return S->engine;
}

void Service_setName(Service_T S, const char *name) {
    ASSERT(S);
    S->hasName = name != nullptr;
    // The std::string keeps its own copy, so the caller's buffer may change or go away after the
    // call.
    S->name = name ? name : "";
}

const char *Service_getName(Service_T S) {
    ASSERT(S);
    return S->hasName ? S->name.c_str() : nullptr;
}

void Service_addConnector(Service_T S, HttpConnector_T connector) {
    ASSERT(S);
    ASSERT(connector);
    HttpConnector_setEngine(connector, S->engine);
    List_push(S->connectors, connector);
}

List_T Service_getConnectors(Service_T S) {
    ASSERT(S);
    return S->connectors;
}

void Service_start(Service_T S) {
    ASSERT(S);
    Error_debug("Service started\n");
    for (List_Iterator_T it = List_iterator(S->connectors); List_hasNext(it);)
        HttpConnector_start((HttpConnector_T)List_next(&it));
}

void Service_drain(Service_T S) {
    ASSERT(S);
    // Every listener closes first, then each connector's requests in progress finish
    for (List_Iterator_T it = List_iterator(S->connectors); List_hasNext(it);)
        HttpConnector_stopAccepting((HttpConnector_T)List_next(&it));
    for (List_Iterator_T it = List_iterator(S->connectors); List_hasNext(it);)
        HttpConnector_drain((HttpConnector_T)List_next(&it));
}

// Unlike Service_drain, this stops each connector in turn, without first closing every listener.
void Service_stop(Service_T S) {
    ASSERT(S);
    for (List_Iterator_T it = List_iterator(S->connectors); List_hasNext(it);)
        HttpConnector_stop((HttpConnector_T)List_next(&it));
    Error_debug("Service stopped\n");
}
