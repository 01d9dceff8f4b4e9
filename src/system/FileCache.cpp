#include "system/FileCache.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

/* A listed mapping: FileCache_Map first, so the public pointer is the entry's */
struct Entry {
    FileCache_Map map;
    long references;
    bool listed;
};

std::mutex _mutex;
std::unordered_map<std::string, Entry *> _entries;

/* Frees an entry nobody lists or uses; with the lock held */
void _collect(Entry *e) {
    if (!e->listed && e->references == 0) delete e;
}

} // namespace

void FileCache_put(const char *path, const void *address, long size) {
    if (!path) return;
    std::lock_guard<std::mutex> lock(_mutex);
    Entry *&slot = _entries[path];
    if (slot) {
        slot->listed = false;
        _collect(slot);
    }
    slot = new Entry{{address, size}, 0, true};
}

bool FileCache_remove(const char *path) {
    if (!path) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    auto i = _entries.find(path);
    if (i == _entries.end()) return false;
    i->second->listed = false;
    _collect(i->second);
    _entries.erase(i);
    return true;
}

const FileCache_Map *FileCache_get(const char *path) {
    if (!path) return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    auto i = _entries.find(path);
    if (i == _entries.end()) return nullptr;
    i->second->references++;
    return &i->second->map;
}

void FileCache_release(const FileCache_Map *map) {
    if (!map) return;
    std::lock_guard<std::mutex> lock(_mutex);
    Entry *e = (Entry *)map;
    if (e->references > 0) e->references--;
    _collect(e);
}
