#include "http/HttpCounters.h"

#include <atomic>
#include <mutex>

namespace {

constexpr int CLASSES = HTTPCOUNTERS_CLASSES;

/* One thread's counters. Only the owning thread writes them (a relaxed load and store,
 * no locked instruction); a reader sums every block. A block outlives its thread and goes
 * to the next new thread, so the sums never go back and the blocks do not pile up. */
struct Counters {
    std::atomic<uint64_t> responses[CLASSES] = {};
    std::atomic<uint64_t> bytes{0};
    Counters *next = nullptr;  // every block ever made
    Counters *spare = nullptr; // blocks whose thread ended
};

struct Registry {
    std::mutex mutex;
    Counters *all = nullptr;
    Counters *spare = nullptr;
};

// Never destroyed: threads may end after the program's statics are gone
Registry &registry = *new Registry;

struct Owner {
    Counters *counters = nullptr;
    ~Owner() {
        if (!counters) return;
        std::lock_guard<std::mutex> lock(registry.mutex);
        counters->spare = registry.spare;
        registry.spare = counters;
    }
};

thread_local Owner owner;

Counters *_mine() {
    if (owner.counters) return owner.counters;
    std::lock_guard<std::mutex> lock(registry.mutex);
    Counters *c = registry.spare;
    if (c) {
        registry.spare = c->spare;
    } else {
        c = new Counters;
        c->next = registry.all;
        registry.all = c;
    }
    owner.counters = c;
    return c;
}

inline void _add(std::atomic<uint64_t> &counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

} // namespace

void HttpCounters_count(int status) {
    int k = status / 100;
    _add(_mine()->responses[k >= 1 && k <= 5 ? k : 0], 1);
}

void HttpCounters_countBytes(long bytes) {
    if (bytes > 0) _add(_mine()->bytes, (uint64_t)bytes);
}

void HttpCounters_sum(HttpCounters_Sum *sum) {
    *sum = {};
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (Counters *c = registry.all; c; c = c->next) {
        for (int k = 0; k < CLASSES; k++)
            sum->responses[k] += c->responses[k].load(std::memory_order_relaxed);
        sum->bytes += c->bytes.load(std::memory_order_relaxed);
    }
}
