#include <benchmark/benchmark.h>

#include <unistd.h>

#include "event/Reactor.h"

namespace {

struct Dispatch {
    long left = 0;
    bool reregister = false;
};

void onEvent(EventHandler_T h, int) {
    Dispatch *d = (Dispatch *)EventHandler_getData(h);
    if (--d->left <= 0) return Reactor_stop(Reactor_getInstance());
    if (d->reregister) Reactor_registerHandler(Reactor_getInstance(), h, 1);
}

// Events dispatched to a descriptor that stays readable: a one-shot handler registered
// again after every event (arg 0), or a persistent one whose 30 s inactivity timeout is
// restarted by every event (arg 1)
void BM_ReactorDispatch(benchmark::State &state) {
    const long batch = 1000;
    bool persistent = state.range(0) == 1;
    int p[2];
    if (pipe(p) != 0 || write(p[1], "x", 1) != 1) return state.SkipWithError("pipe");
    Reactor_T R = Reactor_getInstance();
    Dispatch d;
    for (auto _ : state) {
        d.left = batch;
        d.reregister = !persistent;
        EventHandler_T h = Reactor_createHandler(R, p[0]);
        EventHandler_setData(h, &d);
        EventHandler_setHandler(h, onEvent);
        EventHandler_setPersistent(h, persistent);
        EventHandler_setTimeout(h, persistent ? 30000 : -1);
        Reactor_registerHandler(R, h, 1);
        Reactor_start(R);
        Reactor_removeHandler(R, h);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    Reactor_free();
    close(p[0]);
    close(p[1]);
}
BENCHMARK(BM_ReactorDispatch)->Arg(0)->Arg(1);

// A timer's life as the loggers use it: taken (recycled), scheduled and cancelled
void BM_ReactorTimerCycle(benchmark::State &state) {
    Reactor_T R = Reactor_getInstance();
    for (int i = 0; i < state.range(0); i++) { // records already in use ahead of the free one
        Timer_T t = Reactor_createTimer(R);
        Timer_setHandler(t, [](Timer_T) {});
        Reactor_scheduleTimer(R, t, 100000, 0);
    }
    for (auto _ : state) {
        Timer_T t = Reactor_createTimer(R);
        Timer_setHandler(t, [](Timer_T) {});
        int key = Reactor_scheduleTimer(R, t, 100000, 0);
        Reactor_cancelTimer(R, key);
    }
    Reactor_free();
}
BENCHMARK(BM_ReactorTimerCycle)->Arg(0)->Arg(16);

} // namespace
