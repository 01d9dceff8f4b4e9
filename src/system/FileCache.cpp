#include "system/FileCache.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "util/Fmt.h"
#include "util/Str.h"
#include "util/Table.h"

#define DEFAULT_MAX_SIZE 10240000
#define MIN_MAX_SIZE 1024000

enum { Plain = 0, Compressed = 1 };

struct FileCache_S {
    int files;         // number of cached maps
    std::mutex mutex;  // guards the tables and the counters
    Table_T tables[2]; // path -> map: plain and compressed
    int64_t maxSize;   // byte budget, 0 for no caching
    int64_t size;      // bytes of all cached maps
    // Paths whose compressed copy a request is making, outside the lock
    std::unordered_set<std::string> compressing;
};

static std::atomic<FileCache_T> _instance{nullptr};
static std::mutex _instanceMutex;
static std::atomic<void (*)(const char *)> _compressHook{nullptr};

/* ------------------------------------------------------------------ Private */

// The map's fields shared between threads: the reference count and the stale mark
static inline std::atomic_ref<int64_t> _refcount(FileMap_T map) {
    return std::atomic_ref<int64_t>(map->refcount);
}

static inline bool _isStale(FileMap_T map) {
    return std::atomic_ref<bool>(map->remove).load();
}

// Frees a map with the File that owns it
static void _freeMap(FileMap_T map) {
    File_T F = map->file;
    File_free(&F);
}

// Takes map out of its table and the counters, with the lock held. False, with a report,
// when the table does not hold it (the map is then left alone)
static bool _detach(FileCache_T C, FileMap_T map) {
    Table_T table = (Table_T)map->table;
    const char *path = File_getPath(map->file);
    // The table may hold a newer map under the same path: only this one may go
    if (!table || Table_get(table, path) != map) {
        Error_error("File cache: requested to remove file (%s) not in cache\n", path);
        return false;
    }
    Table_remove(table, path);
    map->table = nullptr;
    C->size -= (int64_t)map->size;
    C->files--;
    return true;
}

// Removes a cached map and frees it, with the lock held
static void _remove(FileCache_T C, FileMap_T map) {
    if (_detach(C, map)) _freeMap(map);
}

// Frees unused maps, plain ones first, until needed more bytes fit the budget; with the
// lock held. A map in use is never freed
static void _evict(FileCache_T C, int64_t needed) {
    for (Table_T table : C->tables) {
        Table_rewind(table);
        // Table_next has moved past a map before it is handed out, so removing it is safe
        for (FileMap_T map; (map = (FileMap_T)Table_next(table));) {
            if (C->size + needed <= C->maxSize) return;
            if (_refcount(map).load() > 0) continue;
            _remove(C, map);
        }
    }
}

/* A file path's hash, eight bytes at a time: every file answer looks its path up, and a
 * path is long */
static unsigned int _pathHash(const void *x) {
    const char *s = (const char *)x;
    size_t n = strlen(s);
    const uint64_t k = 0xff51afd7ed558ccdULL;
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    for (; n >= 8; s += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, s, 8);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    if (n) {
        uint64_t w = 0;
        memcpy(&w, s, n);
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    return (unsigned int)(h ^ (h >> 29));
}

static void _freeTable(FileCache_T C, Table_T *table) {
    Table_rewind(*table);
    for (FileMap_T map; (map = (FileMap_T)Table_next(*table));) _remove(C, map);
    Table_free(table);
}

// Maps path, from fd when it is not -1; null, with a report, when it cannot be mapped
static FileMap_T _newMap(bool compressed, const char *path, int fd) {
    File_T F = File_new("%s", path);
    const char *mode = compressed ? "rz" : "r";
    FileMap_T map = fd >= 0 ? File_mapDescriptor(F, fd, mode) : File_map(F, mode);
    if (!map) {
        int error = errno;
        File_free(&F);
        Error_error("FileCache: cannot cache file '%s' -- %s\n", path, strerror(error));
        errno = error;
    }
    return map;
}

// Puts a new map in its table, with the lock held, and takes the first reference
static void _insert(FileCache_T C, Table_T table, FileMap_T map) {
    int64_t size = (int64_t)map->size;
    if (C->maxSize > 0 && C->size + size > C->maxSize) _evict(C, size);
    // Without caching the map goes with its last user
    if (C->maxSize == 0) std::atomic_ref<bool>(map->remove).store(true);
    Table_put(table, File_getPath(map->file), map);
    map->table = table;
    C->files++;
    C->size += size;
    _refcount(map).store(1);
}

// The cached map, with a reference taken, when there is one to hand out; with the lock
// held. A stale map stays with its users until the last gives it back, but is no longer
// handed out: it leaves the table
static FileMap_T _cached(FileCache_T C, Table_T table, const char *path) {
    FileMap_T map = (FileMap_T)Table_get(table, path);
    if (!map) return nullptr;
    if (!_isStale(map)) {
        _refcount(map).fetch_add(1);
        return map;
    }
    if (_refcount(map).load() > 0)
        _detach(C, map);
    else
        _remove(C, map);
    return nullptr;
}

static FileMap_T _get(FileCache_T C, bool compressed, const char *path, int fd) {
    ASSERT(C);
    ASSERT(path);
    Table_T table = C->tables[compressed ? Compressed : Plain];
    if (!compressed) {
        // A plain map is made at once: mapping reads nothing
        std::lock_guard<std::mutex> lock(C->mutex);
        FileMap_T map = _cached(C, table, path);
        if (!map && (map = _newMap(false, path, fd))) _insert(C, table, map);
        return map;
    }
    // A compressed copy reads and compresses the whole file: it is made outside the lock,
    // so that answers of other files, and of this one in its plain form, go on meanwhile.
    // One request makes it; the others for the same file are told to send the plain form
    {
        std::lock_guard<std::mutex> lock(C->mutex);
        FileMap_T map = _cached(C, table, path);
        if (map) return map;
        if (!C->compressing.insert(path).second) {
            errno = EBUSY;
            return nullptr;
        }
    }
    FileMap_T map = nullptr;
    TRY
        if (void (*hook)(const char *) = _compressHook.load()) hook(path);
        map = _newMap(true, path, fd);
        FINALLY
        std::lock_guard<std::mutex> lock(C->mutex);
        C->compressing.erase(path);
        if (map) _insert(C, table, map);
    END_TRY;
    return map;
}

/* ------------------------------------------------------------------ Public */

FileCache_T FileCache_getInstance(void) {
    FileCache_T C = _instance.load();
    if (C) return C;
    std::lock_guard<std::mutex> lock(_instanceMutex);
    C = _instance.load();
    if (!C) {
        C = new FileCache_S();
        C->tables[Plain] = Table_new(64, Str_cmp, _pathHash);
        C->tables[Compressed] = Table_new(64, Str_cmp, _pathHash);
        C->maxSize = DEFAULT_MAX_SIZE;
        _instance.store(C);
    }
    return C;
}

void FileCache_free(void) {
    std::lock_guard<std::mutex> lock(_instanceMutex);
    FileCache_T C = _instance.load();
    if (!C) return;
    char total[10];
    Error_debug("File cache finalized. Releasing %s in %d memory mapped file(s)\n",
                Fmt_bytes2str((double)C->size, total), C->files);
    {
        std::lock_guard<std::mutex> tables(C->mutex);
        _freeTable(C, &C->tables[Plain]);
        _freeTable(C, &C->tables[Compressed]);
    }
    delete C;
    _instance.store(nullptr);
}

void FileCache_setMaxSize(FileCache_T C, int64_t size) {
    ASSERT(C);
    ASSERT(size >= 0);
    std::lock_guard<std::mutex> lock(C->mutex);
    C->maxSize = (size > 0 && size < MIN_MAX_SIZE) ? MIN_MAX_SIZE : size;
}

int64_t FileCache_getMaxSize(FileCache_T C) {
    ASSERT(C);
    std::lock_guard<std::mutex> lock(C->mutex);
    return C->maxSize;
}

int FileCache_files(FileCache_T C) {
    ASSERT(C);
    std::lock_guard<std::mutex> lock(C->mutex);
    return C->files;
}

int64_t FileCache_size(FileCache_T C) {
    ASSERT(C);
    std::lock_guard<std::mutex> lock(C->mutex);
    return C->size;
}

FileMap_T FileCache_get(FileCache_T C, bool compressed, const char *path) {
    return _get(C, compressed, path, -1);
}

FileMap_T FileCache_getDescriptor(FileCache_T C, bool compressed, const char *path, int fd) {
    ASSERT(fd >= 0);
    return _get(C, compressed, path, fd);
}

FileMap_T FileCache_find(FileCache_T C, bool compressed, const char *path) {
    ASSERT(C);
    ASSERT(path);
    std::lock_guard<std::mutex> lock(C->mutex);
    return _cached(C, C->tables[compressed ? Compressed : Plain], path);
}

void FileCache_setCompressHook(void (*hook)(const char *path)) {
    _compressHook.store(hook);
}

void FileCache_return(FileCache_T C, FileMap_T map) {
    ASSERT(C);
    ASSERT(map);
    // A reference that is not the last goes without the lock. The last one is given back
    // under the lock, so that a map whose count is 0 there is unused for certain and can
    // be evicted or freed without racing its holder
    std::atomic_ref<int64_t> count = _refcount(map);
    int64_t n = count.load();
    while (n > 1)
        if (count.compare_exchange_weak(n, n - 1)) return;
    std::lock_guard<std::mutex> lock(C->mutex);
    if (count.load() <= 0) return;      // more returns than takes: nothing left to give back
    if (count.fetch_sub(1) > 1) return; // taken again meanwhile
    if (!_isStale(map)) return;
    if (map->table)
        _remove(C, map);
    else
        _freeMap(map); // detached when it went stale: no longer counted
}

void FileCache_markStale(FileMap_T map) {
    ASSERT(map);
    std::atomic_ref<bool>(map->remove).store(true);
}
