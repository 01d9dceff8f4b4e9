#include "authenticate/LoginGuard.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "exceptions/Exception.h"
#include "kernel/Error.h"

// A failure is logged once per name and address in this time; the rest are summed up
#define SUMMARY_PERIOD 60000
// The first hold of an address, doubled at each further failure
#define FIRST_HOLD 1000
// Characters of a user name written to the log
#define LOGGED_NAME_MAX 64

namespace {

/*
 * A table of at most a given number of records by key. Touching a key makes its record
 * (when missing) and moves it to the front; past the bound the record at the back, the
 * one touched longest ago, gives way.
 */
template <class Record> struct _Table {
    struct Entry {
        Record record;
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> order; // the front was touched last

    Record *find(const std::string &key) {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second.record;
    }

    // gone(key, record) runs for each record that gives way
    template <class Gone> Record &touch(const std::string &key, size_t bound, Gone gone) {
        auto it = entries.find(key);
        if (it != entries.end()) {
            order.splice(order.begin(), order, it->second.place);
            return it->second.record;
        }
        while (!order.empty() && entries.size() >= std::max<size_t>(bound, 1)) {
            auto eldest = entries.find(order.back());
            gone(eldest->first, eldest->second.record);
            entries.erase(eldest);
            order.pop_back();
        }
        order.push_front(key);
        Entry &e = entries[key];
        e.place = order.begin();
        return e.record;
    }

    Record &touch(const std::string &key, size_t bound) {
        return touch(key, bound, [](const std::string &, Record &) {});
    }

    void erase(const std::string &key) {
        auto it = entries.find(key);
        if (it == entries.end()) return;
        order.erase(it->second.place);
        entries.erase(it);
    }
};

struct _Name {
    int failures = 0;
    int64_t first = 0;       // of the failures counted
    int64_t lockedUntil = 0; // 0: not locked
};

struct _Address {
    int failures = 0;
    int64_t last = 0;  // the latest failure
    int64_t until = 0; // held off until then
};

struct _Summary {
    int64_t start = 0; // when the logged failure was
    int more = 0;      // failures since, not logged
};

} // namespace

struct LoginGuard_S {
    std::mutex lock; // guards everything below
    LoginGuard_Settings settings;
    _Table<_Name> names;
    _Table<_Address> addresses;
    _Table<_Summary> summaries; // by name '\0' address; the back began longest ago
};

/* ------------------------------------------------------------------ Private */

static int64_t _now(void) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A name as the log shows it: cut, control characters as '?' (a name is the client's
 * text and must not forge log lines) */
static std::string _printable(const char *name) {
    std::string s;
    for (const char *c = name; *c && s.size() < LOGGED_NAME_MAX; c++)
        s += ((unsigned char)*c < 0x20 || *c == 0x7f) ? '?' : *c;
    return s;
}

static std::string _summaryKey(const char *name, const char *address) {
    std::string key = name;
    key += '\0';
    key += address;
    return key;
}

/* Writes the summary line of key when failures went unlogged */
static void _writeSummary(const std::string &key, const _Summary &summary) {
    if (summary.more == 0) return;
    size_t end = key.find('\0');
    Error_error("%d more failed login%s for '%s' from %s in the last minute\n", summary.more,
                summary.more == 1 ? "" : "s", _printable(key.substr(0, end).c_str()).c_str(),
                key.c_str() + end + 1);
}

/* Ends the summaries whose minute is over, the oldest first */
static void _expireSummaries(LoginGuard_T G, int64_t now) {
    while (!G->summaries.order.empty()) {
        const std::string key = G->summaries.order.back();
        _Summary *s = G->summaries.find(key);
        if (now - s->start < SUMMARY_PERIOD) break;
        _writeSummary(key, *s);
        G->summaries.erase(key);
    }
}

/* ------------------------------------------------------------------ Public */

LoginGuard_T LoginGuard_new(const LoginGuard_Settings *settings) {
    LoginGuard_T G = new LoginGuard_S;
    if (settings) G->settings = *settings;
    return G;
}

void LoginGuard_free(LoginGuard_T *G) {
    ASSERT(G && *G);
    for (const std::string &key : (*G)->summaries.order)
        _writeSummary(key, *(*G)->summaries.find(key));
    delete *G;
    *G = nullptr;
}

void LoginGuard_setSettings(LoginGuard_T G, const LoginGuard_Settings *settings) {
    ASSERT(G);
    ASSERT(settings);
    std::lock_guard<std::mutex> guard(G->lock);
    G->settings = *settings;
}

LoginGuard_Settings LoginGuard_getSettings(LoginGuard_T G) {
    ASSERT(G);
    std::lock_guard<std::mutex> guard(G->lock);
    return G->settings;
}

int64_t LoginGuard_admit(LoginGuard_T G, const char *name, const char *address) {
    ASSERT(G);
    if (!name) name = "";
    if (!address) address = "";
    std::lock_guard<std::mutex> guard(G->lock);
    int64_t now = _now();
    _expireSummaries(G, now);
    _Address *a = G->addresses.find(address);
    if (!a || a->until <= now) return 0;
    _Summary *s = G->summaries.find(_summaryKey(name, address));
    if (s) s->more++;
    return a->until - now;
}

bool LoginGuard_isLocked(LoginGuard_T G, const char *name) {
    ASSERT(G);
    if (!name) name = "";
    std::lock_guard<std::mutex> guard(G->lock);
    _Name *n = G->names.find(name);
    if (!n || !n->lockedUntil) return false;
    if (n->lockedUntil > _now()) return true;
    G->names.erase(name); // the lock is over: the name starts afresh
    return false;
}

bool LoginGuard_failed(LoginGuard_T G, const char *name, const char *address) {
    ASSERT(G);
    if (!name) name = "";
    if (!address) address = "";
    std::lock_guard<std::mutex> guard(G->lock);
    const LoginGuard_Settings &set = G->settings;
    size_t bound = (size_t)std::max(set.records, 1);
    int64_t now = _now();
    _expireSummaries(G, now);
    // The name
    _Name &n = G->names.touch(name, bound);
    if (n.lockedUntil && n.lockedUntil <= now) n = _Name();
    if (!n.lockedUntil) {
        if (n.failures == 0 || now - n.first > set.window) {
            n.failures = 0;
            n.first = now;
        }
        if (++n.failures >= set.attempts && set.attempts > 0) {
            n.lockedUntil = now + set.lockTime;
            Error_error("Logins of '%s' locked for %lld s after %d failed logins\n",
                        _printable(name).c_str(), (long long)((set.lockTime + 999) / 1000),
                        n.failures);
        }
    }
    // The address
    _Address &a = G->addresses.touch(address, bound);
    if (now - std::max(a.last, a.until) > set.addressWindow) a = _Address();
    a.last = now;
    a.failures++;
    if (set.addressAttempts > 0 && a.failures >= set.addressAttempts) {
        int excess = std::min(a.failures - set.addressAttempts, 30);
        int64_t first = std::min<int64_t>(FIRST_HOLD, set.addressWindow);
        int64_t hold = std::min<int64_t>(first << excess, set.addressWindow);
        a.until = now + hold;
        if (excess == 0)
            Error_error("Logins from %s held off after %d failed logins\n", address, a.failures);
    }
    // The log: the first of the pair in a minute is written, the others summed up
    std::string key = _summaryKey(name, address);
    _Summary *s = G->summaries.find(key);
    if (s && now - s->start < SUMMARY_PERIOD) {
        s->more++;
        return false;
    }
    if (s) {
        _writeSummary(key, *s);
        G->summaries.erase(key);
    }
    _Summary &fresh = G->summaries.touch(key, bound, _writeSummary);
    fresh.start = now;
    fresh.more = 0;
    return true;
}

void LoginGuard_succeeded(LoginGuard_T G, const char *name) {
    ASSERT(G);
    if (!name) name = "";
    std::lock_guard<std::mutex> guard(G->lock);
    _Name *n = G->names.find(name);
    // A locked name stays locked: its good password was not looked at
    if (n && !n->lockedUntil) G->names.erase(name);
}
