#ifndef WORKERPOOL_INCLUDED
#define WORKERPOOL_INCLUDED

#include <cstdint>

/*
 * Workers that wait for events themselves and serve each as a piece of work on their own
 * thread, as many as the load needs between a base and a most. A worker takes a batch of
 * events per wait and serves them one by one; work that takes long holds up its worker
 * only: a timer (WorkerPool_service) hands the events that worker has not reached to the
 * others, and adds workers while servlets hold the base up. Workers beyond the base retire
 * when no longer wanted. While the pool is full, work that held its worker up last time
 * waits behind quick work. The pool knows nothing of what the work is: a source gives it
 * events and makes them work.
 */

typedef struct WorkerPool_S *WorkerPool_T;

/* Work this long on one worker holds the worker up, in ms */
#define WORKERPOOL_HELD_UP 20

/* Where the workers find their work */
typedef struct {
    void *data; // passed to every function below
    /* Up to max events into events, waiting up to ms (0 looks without waiting): the count,
     * 0 for none, -1 with errno */
    int (*wait)(void *data, uint64_t *events, int max, int ms);
    /* Whether events wait to be taken */
    bool (*ready)(void *data);
    /* The work an event stands for, now the calling thread's, or null when there is none
     * for it (another thread has it, or the event was done with right here) */
    void *(*take)(void *data, uint64_t event);
    /* Runs work until it has to wait */
    void (*run)(void *data, void *work);
    /* Whether the work's last run held its worker up */
    bool (*slow)(void *data, void *work);
    /* Ends work that no worker served before the pool stopped */
    void (*cancel)(void *data, void *work);
    /* Wakes every waiter for good (all), or one; the latter's event is wakeOne */
    bool (*wake)(void *data, bool all);
    uint64_t wakeOne;
} WorkerPool_Source;

/* A pool of base to max workers (base at least 1, at most max) that serve source; a
 * worker beyond the base retires after idle seconds without events (0: at once). busyPoll
 * microseconds (0 for none): a worker that just served events first looks again for that
 * long before it sleeps. Starts none */
WorkerPool_T WorkerPool_new(const WorkerPool_Source *source, int base, int max, int idle,
                            int busyPoll);
/* Stops the pool if running and frees it; clears *P */
void WorkerPool_free(WorkerPool_T *P);
/* Starts the base's workers */
void WorkerPool_start(WorkerPool_T P);
/* The timer's work, every few ms (now in ms, Time_coarseMilli): hands over the events of
 * workers held up, and grows or shrinks the pool for the load */
void WorkerPool_service(WorkerPool_T P, int64_t now);
/* Wakes the workers to stop and waits for them, each finishing the work it has; work
 * handed over or waiting that no worker took is cancelled */
void WorkerPool_stop(WorkerPool_T P);
/* Gives work the calling thread owns to the workers (one is woken for it), as the timer
 * does with the work of a held-up worker */
void WorkerPool_give(WorkerPool_T P, void *work);
/* Whether every worker the pool may have is started */
bool WorkerPool_isFull(WorkerPool_T P);

typedef struct {
    int live;   // workers started and not retired
    int busy;   // of them, serving work
    int wanted; // workers the load needs now
} WorkerPool_Load;
void WorkerPool_getLoad(WorkerPool_T P, WorkerPool_Load *load);

#endif
