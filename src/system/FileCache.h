#ifndef FILECACHE_INCLUDED
#define FILECACHE_INCLUDED

/*
 * Files held in memory for sending, by path. This is the part the socket layer needs:
 * a registry of mappings (address and size) that callers take a reference to by path
 * and give back. The registry does not own the memory it lists; whoever puts a mapping
 * keeps it alive until the mapping is removed and its last reference given back.
 * Thread-safe.
 */

typedef struct FileCache_Map {
    const void *address;
    long size;
} FileCache_Map;

/* Lists the mapping of path, replacing an earlier one (which goes once unused) */
void FileCache_put(const char *path, const void *address, long size);
/* Drops path from the registry (its mapping goes once unused); false when not listed */
bool FileCache_remove(const char *path);
/* The mapping of path with one reference taken, or null when path is not listed */
const FileCache_Map *FileCache_get(const char *path);
/* Gives back one reference taken by FileCache_get */
void FileCache_release(const FileCache_Map *map);

#endif
