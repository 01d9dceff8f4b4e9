#ifndef REACTOR_INCLUDED
#define REACTOR_INCLUDED

/* The process-wide event demultiplexer over libev's default loop. It offers I/O
 * handlers on descriptors (a fixed table indexed by descriptor, with an optional
 * inactivity timeout in whole seconds and a stop notification), timers, wall-clock
 * periodics, child watchers and signal handlers. The loop runs on the thread that calls
 * Reactor_start and holds the reactor's recursive mutex except while it waits in the
 * kernel, so callbacks always run with it held.
 *
 * Timer, periodic and child records are recycled: a one-shot record that fired, or a
 * cancelled one, is handed out again by the next create call, with the same key (its
 * position among the records of its kind). Records live until the reactor stops. */

typedef struct Reactor_S *Reactor_T;
typedef struct EventHandler_S *EventHandler_T;
typedef struct Timer_S *Timer_T;
typedef struct Periodic_S *Periodic_T;
typedef struct Child_S *Child_T;
typedef struct SignalHandler_S *SignalHandler_T;

/* Event bits passed to an EventHandler's callback (libev's numbering) */
enum {
    Reactor_Read = 1,
    Reactor_Write = 2,
    Reactor_Timeout = 256,
    Reactor_Stopping = 262144,
};

typedef void (*EventHandler_Callback)(EventHandler_T handler, int events);
typedef void (*Timer_Callback)(Timer_T timer);
typedef void (*Periodic_Callback)(Periodic_T periodic);
typedef void (*Child_Callback)(Child_T child, int status);
typedef void (*SignalHandler_Callback)(SignalHandler_T handler, int signum);

/* The singleton, created on first use and sized by Container_Concurrency */
Reactor_T Reactor_getInstance(void);
/* Runs the loop on the calling thread until Reactor_stop; returns at once if running */
void Reactor_start(Reactor_T R);
/* Disarms every I/O watcher, frees every record and breaks the loop; no effect when the
 * loop is not running */
void Reactor_stop(Reactor_T R);
/* Stops the reactor, destroys the loop (every still armed handler hears 262144) and
 * frees the singleton; no effect when there is none */
void Reactor_free(void);

/* The reset slot of descriptor handle, or null: EMFILE when handle is beyond the table,
 * EINVAL when it is negative */
EventHandler_T Reactor_createHandler(Reactor_T R, int handle);
/* Arms handler for events (1 read, 2 write, 3 both); the callback must be set */
bool Reactor_registerHandler(Reactor_T R, EventHandler_T handler, int events);
void Reactor_removeHandler(Reactor_T R, EventHandler_T handler);

int EventHandler_getHandle(EventHandler_T handler);
void EventHandler_setState(EventHandler_T handler, int state);
int EventHandler_getState(EventHandler_T handler);
void EventHandler_setPersistent(EventHandler_T handler, bool persistent);
bool EventHandler_getPersistent(EventHandler_T handler);
void EventHandler_setData(EventHandler_T handler, void *data);
void *EventHandler_getData(EventHandler_T handler);
/* Kept in whole seconds: below 1000 ms means no timeout */
void EventHandler_setTimeout(EventHandler_T handler, long milliseconds);
/* Milliseconds, or -1 when there is no timeout */
long EventHandler_getTimeout(EventHandler_T handler);
void EventHandler_setPriority(EventHandler_T handler, int priority);
int EventHandler_getPriority(EventHandler_T handler);
void EventHandler_setHandler(EventHandler_T handler, EventHandler_Callback handle_event);

Timer_T Reactor_createTimer(Reactor_T R);
/* Fires after afterMilliseconds, then every repeatMilliseconds (0: once). The key, or -1
 * when the timer has no handler */
int Reactor_scheduleTimer(Reactor_T R, Timer_T timer, unsigned long afterMilliseconds,
                          unsigned long repeatMilliseconds);
bool Reactor_cancelTimer(Reactor_T R, int key);
void Timer_setData(Timer_T timer, void *data);
void *Timer_getData(Timer_T timer);
void Timer_setHandler(Timer_T timer, Timer_Callback handler);

Periodic_T Reactor_createPeriodic(Reactor_T R);
/* Fires at the wall-clock time offset (ms since the epoch) and, with an interval, at
 * every offset + k * interval. The key, or -1 when the periodic has no handler */
int Reactor_schedulePeriodic(Reactor_T R, Periodic_T periodic, unsigned long offsetMilliseconds,
                             unsigned long intervalMilliseconds);
bool Reactor_cancelPeriodic(Reactor_T R, int key);
void Periodic_setData(Periodic_T periodic, void *data);
void *Periodic_getData(Periodic_T periodic);
void Periodic_setHandler(Periodic_T periodic, Periodic_Callback handler);
/* The next firing in whole seconds since the epoch */
long Periodic_nextRun(Periodic_T periodic);

Child_T Reactor_createChild(Reactor_T R);
/* Watches child pid (0: any child). The key, or -1 when the record has no handler */
int Reactor_watchChild(Reactor_T R, Child_T child, int pid);
bool Reactor_cancelChild(Reactor_T R, int key);
void Child_setData(Child_T child, void *data);
void *Child_getData(Child_T child);
void Child_setHandler(Child_T child, Child_Callback handler);

SignalHandler_T Reactor_createSignalHandler(Reactor_T R);
/* Starts watching signum; false when the record has no handler */
bool Reactor_registerSignalHandler(Reactor_T R, SignalHandler_T handler, int signum);
bool Reactor_removeSignalHandler(Reactor_T R, SignalHandler_T handler);
void SignalHandler_setPriority(SignalHandler_T handler, int priority);
int SignalHandler_getPriority(SignalHandler_T handler);
void SignalHandler_setData(SignalHandler_T handler, void *data);
void *SignalHandler_getData(SignalHandler_T handler);
void SignalHandler_setHandler(SignalHandler_T handler, SignalHandler_Callback callback);

#endif
