#ifndef DISPATCHER_INCLUDED
#define DISPATCHER_INCLUDED

/*
 * The worker pool of a connector. Items queued with Dispatcher_add are taken first in,
 * first out by up to maxThreads detached workers, each calling engine(item) without the
 * pool's lock held. A worker is created when more items wait than workers idle, an idle
 * worker is woken otherwise, and a worker left without work for timeout seconds exits.
 * Failures after creation are reported through the error log, never raised.
 */

typedef struct Dispatcher_S *Dispatcher_T;

/* A pool of at most threads workers that exit after timeout idle seconds; starts none */
Dispatcher_T Dispatcher_new(int threads, int timeout, void (*engine)(void *item));
/* Shuts the pool down once every queued item is processed and every worker has exited */
void Dispatcher_free(Dispatcher_T *D);
/* Queues data for a worker; false only when the pool's lock cannot be taken */
bool Dispatcher_add(Dispatcher_T D, void *data);
/* Number of live workers */
int Dispatcher_getWorkers(Dispatcher_T D);
/* Number of workers waiting for work */
int Dispatcher_getIdle(Dispatcher_T D);

#endif
