/*
 * Holds one body part: its name, optional file name, content type and a content pointer with its
 * size. The part lives in the given arena and stores the pointers it is handed without copying
 * them. Reset and the setters turn null or empty input into defaults, so the content type and
 * content getters never return null. Part_write dumps the content to a file and reports failures
 * as IOException.
 */
#include "http/Part.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Container.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "system/Arena.h"

// True only for a non-null, non-empty string.
#define STR_DEF(s) ((s) && *(s))

struct Part_S {
    const char *name;
    const char *fileName;
    const char *contentType;
    bool isFile;
    const char *content;
    int64_t size;
    Arena_T arena;
};

static const char *_DefaultContentType = "text/plain";

Part_T Part_alloc(Arena_T arena) {
    ASSERT(arena);
    Part_T P = (Part_T)Arena_calloc(arena, 1, sizeof *P);
    P->arena = arena;
    Part_reset(P);
    return P;
}

void Part_reset(Part_T P) {
    ASSERT(P);
    Arena_T arena = P->arena;
    *P = {};
    P->arena = arena;
    P->contentType = _DefaultContentType;
    P->content = "";
}

void Part_setName(Part_T P, const char *name) {
    ASSERT(P);
    P->name = name;
}

void Part_setFileName(Part_T P, const char *fileName) {
    ASSERT(P);
    P->fileName = fileName;
    P->isFile = true;
}

void Part_setContentType(Part_T P, const char *contentType) {
    ASSERT(P);
    // A null or empty type falls back to "text/plain", so the getter never returns null.
    P->contentType = STR_DEF(contentType) ? contentType : _DefaultContentType;
}

void Part_setContent(Part_T P, const char *content, int64_t size) {
    ASSERT(P);
    P->content = content ? content : "";
    // The size is kept only with real content: (nullptr, 5) gives "" and 0, and (p, -1) gives p
    // and 0.
    P->size = content && size > 0 ? size : 0;
}

const char *Part_getName(Part_T P) {
    ASSERT(P);
    return P->name;
}

const char *Part_getContentType(Part_T P) {
    ASSERT(P);
    return P->contentType;
}

int64_t Part_getSize(Part_T P) {
    ASSERT(P);
    return P->size;
}

bool Part_isaFile(Part_T P) {
    ASSERT(P);
    return P->isFile;
}

const char *Part_getFileName(Part_T P) {
    ASSERT(P);
    // A name left over while isFile is false is never reported, and Part_reset clears both.
    return P->isFile ? P->fileName : nullptr;
}

const void *Part_getContent(Part_T P, int64_t *size) {
    ASSERT(P);
    ASSERT(size);
    *size = P->size;
    return P->content;
}

const char *Part_getContentAsString(Part_T P) {
    ASSERT(P);
    return P->content;
}

void Part_write(Part_T P, const char *fmt, ...) {
    ASSERT(P);
    char filename[1024] = {};
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(filename, sizeof filename, fmt, ap);
        va_end(ap);
    }
    // An empty result is an assertion failure, and this includes a null fmt, which leaves the
    // buffer zeroed.
    ASSERT(STR_DEF(filename));
    // snprintf cuts a joined path longer than 1023 bytes.
    char path[1024];
    if (*filename == '/') {
        snprintf(path, sizeof path, "%s", filename);
    } else {
        // Relative names never leave the logs directory: only the last component counts
        snprintf(path, sizeof path, "%s%slogs%s%s", Container_Home ? Container_Home : "", SEPARATOR,
                 SEPARATOR, File_basename(filename));
    }
    int fd = File_open(path, "w");
    if (fd < 0) THROW(IOException, "Part_write: Cannot write to '%s' -- %s", path, strerror(errno));
    const char *p = P->content;
    // Loops over short writes: EINTR retries, and a zero-byte write counts as EIO so the loop
    // cannot spin. The descriptor is closed before each throw.
    for (int64_t left = P->size; left > 0;) {
        ssize_t n = ::write(fd, p, (size_t)left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            File_close(fd);
            THROW(IOException, "Part_write: error when writing to file -- %s", strerror(error));
        }
        p += n;
        left -= n;
    }
    File_close(fd);
}
