#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "system/FileCache.h"
#include "util/Fmt.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from a fresh cache and a temporary directory of its own
struct FileCacheTest : ::testing::Test {
    std::string dir;
    FileCache_T cache = nullptr;
    void SetUp() override {
        char tmpl[] = "/tmp/filecachetest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cache = FileCache_getInstance();
    }
    void TearDown() override {
        FileCache_free();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string write(const std::string &name, const std::string &content) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The file's modification time moved to seconds since the epoch
    static void touch(const std::string &path, time_t seconds) {
        struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(0, utimes(path.c_str(), times));
    }
    // New contents for path, swapped in by a rename as a deployment would, so that maps of
    // the old contents stay intact
    void replace(const std::string &path, const std::string &content) {
        std::string temp = write(".new", content);
        ASSERT_EQ(0, rename(temp.c_str(), path.c_str()));
    }
    static std::string bytes(FileMap_T map) {
        return std::string((const char *)map->address, map->size);
    }
};

// Text that gzip shrinks well
std::string text(size_t size, char salt = 'a') {
    std::string s;
    for (int i = 0; s.size() < size; i++) s += salt + std::to_string(i % 97) + " line\n";
    s.resize(size);
    return s;
}

// Bytes that gzip cannot shrink
std::string noise(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, 0);
    for (auto &c : s) c = (char)gen();
    return s;
}

struct CapturedError {
    CapturedError() { testing::internal::CaptureStderr(); }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

} // namespace

TEST_F(FileCacheTest, BudgetIsRaisedToTheLeastOrTurnedOff) {
    EXPECT_EQ(10240000, FileCache_getMaxSize(cache));
    EXPECT_EQ(0, FileCache_files(cache));
    EXPECT_EQ(0, FileCache_size(cache));
    struct {
        int64_t set, expected;
    } cases[] = {
        {500000, 1024000},
        {1, 1024000},
        {1023999, 1024000},
        {1024000, 1024000},
        {0, 0},
        {1024001, 1024001},
        {5000000000LL, 5000000000LL},
    };
    for (auto &c : cases) {
        FileCache_setMaxSize(cache, c.set);
        EXPECT_EQ(c.expected, FileCache_getMaxSize(cache)) << c.set;
    }
    FileCache_setMaxSize(cache, 2048000);
    EXPECT_EQ("AssertException: size >= 0", CAUGHT(FileCache_setMaxSize(cache, -1)));
    EXPECT_EQ(2048000, FileCache_getMaxSize(cache)); // unchanged by the refusal
    EXPECT_EQ("AssertException: path", CAUGHT(FileCache_get(cache, false, nullptr)));
    EXPECT_EQ("AssertException: C", CAUGHT(FileCache_get(nullptr, false, "/x")));
    EXPECT_EQ("AssertException: map", CAUGHT(FileCache_return(cache, nullptr)));
    EXPECT_EQ("AssertException: map", CAUGHT(FileCache_markStale(nullptr)));
    // The instance is one per process until freed
    EXPECT_EQ(cache, FileCache_getInstance());
}

TEST_F(FileCacheTest, MapTakenTwiceIsSharedAndCountsItsUsers) {
    std::string content = text(5000);
    std::string path = write("page.html", content);
    FileMap_T a = FileCache_get(cache, false, path.c_str());
    ASSERT_NE(nullptr, a);
    FileMap_T b = FileCache_get(cache, false, path.c_str());
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, a->refcount);
    EXPECT_EQ(content, bytes(a));
    EXPECT_STREQ("r", a->mode);
    EXPECT_EQ(1, FileCache_files(cache));
    EXPECT_EQ((int64_t)content.size(), FileCache_size(cache));
    FileCache_return(cache, a);
    EXPECT_EQ(1, b->refcount);
    EXPECT_EQ(content, bytes(b)); // still there for its other user
    FileCache_return(cache, b);
    // Unused but cached: the next taker gets the same map
    EXPECT_EQ(0, a->refcount);
    EXPECT_EQ(1, FileCache_files(cache));
    FileMap_T c = FileCache_get(cache, false, path.c_str());
    EXPECT_EQ(a, c);
    EXPECT_EQ(1, c->refcount);
    FileCache_return(cache, c);
    // A return too many gives nothing back that another user holds
    FileCache_return(cache, c);
    EXPECT_EQ(0, c->refcount);
}

TEST_F(FileCacheTest, CompressedCopyIsASeparateSmallerMapThatInflatesBack) {
    std::string content = text(200000);
    std::string path = write("big.txt", content);
    FileMap_T plain = FileCache_get(cache, false, path.c_str());
    FileMap_T gz = FileCache_get(cache, true, path.c_str());
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, gz);
    EXPECT_NE(plain, gz);
    EXPECT_STREQ("rz", gz->mode);
    ASSERT_GE(gz->size, 2u);
    EXPECT_EQ(0x1f, ((const unsigned char *)gz->address)[0]);
    EXPECT_EQ(0x8b, ((const unsigned char *)gz->address)[1]);
    EXPECT_LT(gz->size, content.size());
    EXPECT_EQ(content, gunzip(gz->address, gz->size));
    EXPECT_EQ(content, bytes(plain));
    EXPECT_EQ(2, FileCache_files(cache));
    EXPECT_EQ((int64_t)(plain->size + gz->size), FileCache_size(cache)); // compressed size
    // Each form is found again in its own table
    EXPECT_EQ(gz, FileCache_get(cache, true, path.c_str()));
    EXPECT_EQ(2, gz->refcount);
    EXPECT_EQ(1, plain->refcount);
    FileCache_return(cache, gz);
    FileCache_return(cache, gz);
    FileCache_return(cache, plain);
}

TEST_F(FileCacheTest, FilesThatCannotBeMappedAreReportedAndNotCached) {
    std::string empty = write("empty.txt", "");
    fs::create_directory(dir + "/sub");
    struct {
        std::string path, reason;
    } cases[] = {
        {dir + "/missing.txt", strerror(ENOENT)},
        {empty, strerror(ENOMSG)},
        {dir + "/sub", strerror(EINVAL)},
    };
    for (auto &c : cases)
        for (bool compressed : {false, true}) {
            CapturedError err;
            EXPECT_EQ(nullptr, FileCache_get(cache, compressed, c.path.c_str())) << c.path;
            EXPECT_EQ("FileCache: cannot cache file '" + c.path + "' -- " + c.reason + "\n",
                      err.text());
        }
    EXPECT_EQ(0, FileCache_files(cache));
    EXPECT_EQ(0, FileCache_size(cache));
}

TEST_F(FileCacheTest, WithoutBudgetEveryTakerMapsAfreshAndTheMapGoesWithItsLastUser) {
    FileCache_setMaxSize(cache, 0);
    std::string path = write("a.txt", "first version");
    FileMap_T a = FileCache_get(cache, false, path.c_str());
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, FileCache_files(cache));
    // The file changes while the first map is in use: a second taker sees the new text
    replace(path, "second version");
    FileMap_T b = FileCache_get(cache, false, path.c_str());
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_EQ("first version", bytes(a));
    EXPECT_EQ("second version", bytes(b));
    EXPECT_EQ(1, FileCache_files(cache)); // only the newest is listed
    EXPECT_EQ(14, FileCache_size(cache));
    FileCache_return(cache, a); // freed: its last user is gone
    EXPECT_EQ(1, FileCache_files(cache));
    EXPECT_EQ("second version", bytes(b));
    FileCache_return(cache, b);
    EXPECT_EQ(0, FileCache_files(cache));
    EXPECT_EQ(0, FileCache_size(cache));
}

// Evicting frees unused maps, plain ones before compressed ones, until the new map fits;
// a map in use is never evicted, even when that leaves the total above the budget
TEST_F(FileCacheTest, EvictionFreesUnusedMapsOnly) {
    FileCache_setMaxSize(cache, 1024000);
    std::string plain = write("plain.bin", noise(600000, 1));
    std::string packed = write("packed.bin", noise(300000, 2));
    std::string fresh = write("fresh.bin", noise(300000, 3));
    FileMap_T p = FileCache_get(cache, false, plain.c_str());
    FileMap_T z = FileCache_get(cache, true, packed.c_str());
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, z);
    int64_t zsize = (int64_t)z->size; // noise does not shrink: a little over 300000
    FileCache_return(cache, p);
    FileCache_return(cache, z);
    EXPECT_EQ(600000 + zsize, FileCache_size(cache));

    FileMap_T f = FileCache_get(cache, false, fresh.c_str());
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(2, FileCache_files(cache)); // the plain map went, the compressed one stays
    EXPECT_EQ(300000 + zsize, FileCache_size(cache));
    EXPECT_EQ(z, FileCache_get(cache, true, packed.c_str()));

    // Everything in use: a new map is cached anyway, above the budget
    FileMap_T again = FileCache_get(cache, false, plain.c_str());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(3, FileCache_files(cache));
    EXPECT_EQ(900000 + zsize, FileCache_size(cache));
    EXPECT_GT(FileCache_size(cache), FileCache_getMaxSize(cache));
    EXPECT_EQ(noise(300000, 3), bytes(f));
    EXPECT_EQ(noise(600000, 1), bytes(again));

    // Once given back, the maps can make room again
    FileCache_return(cache, f);
    FileCache_return(cache, z);
    std::string last = write("last.bin", noise(200000, 4));
    FileMap_T l = FileCache_get(cache, false, last.c_str());
    ASSERT_NE(nullptr, l);
    EXPECT_LE(FileCache_size(cache), FileCache_getMaxSize(cache));
    EXPECT_EQ(600000, (int64_t)again->size); // the one in use is still there
    FileCache_return(cache, l);
    FileCache_return(cache, again);
}

// What the static-file servlet does when a file changed under its map: the map is marked
// stale, later takers get a fresh map, and the old one lasts until its second user is done
TEST_F(FileCacheTest, ChangedFileGetsAFreshMapAndTheOldGoesWithItsLastUser) {
    std::string path = write("index.html", text(3000, 'x'));
    touch(path, 1700000000);
    FileMap_T first = FileCache_get(cache, false, path.c_str());
    FileMap_T second = FileCache_get(cache, false, path.c_str());
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(first, second);
    EXPECT_EQ(1700000000, first->mtime);

    replace(path, text(4000, 'y'));
    touch(path, 1700000100);
    if (File_mtime(path.c_str()) != first->mtime) FileCache_markStale(first);

    FileMap_T now = FileCache_get(cache, false, path.c_str());
    ASSERT_NE(nullptr, now);
    EXPECT_NE(first, now);
    EXPECT_EQ(text(4000, 'y'), bytes(now));
    EXPECT_EQ(1700000100, now->mtime);
    EXPECT_EQ(1, FileCache_files(cache));
    EXPECT_EQ(4000, FileCache_size(cache));
    // The users of the old map still read the old contents
    FileCache_return(cache, first);
    EXPECT_EQ(text(3000, 'x'), bytes(second));
    FileCache_return(cache, second); // freed now (a sanitizer run sees any later use)
    EXPECT_EQ(now, FileCache_get(cache, false, path.c_str()));
    EXPECT_EQ(2, now->refcount);
    FileCache_return(cache, now);
    FileCache_return(cache, now);
    EXPECT_EQ(1, FileCache_files(cache));
}

TEST_F(FileCacheTest, FreeingTheCacheReleasesEveryMap) {
    std::string a = write("a.txt", text(2000)), b = write("b.txt", text(3000));
    for (auto *path : {&a, &b})
        for (bool compressed : {false, true})
            FileCache_return(cache, FileCache_get(cache, compressed, path->c_str()));
    EXPECT_EQ(4, FileCache_files(cache));
    char total[10];
    std::string expected = std::string("File cache finalized. Releasing ") +
                           Fmt_bytes2str((double)FileCache_size(cache), total) +
                           " in 4 memory mapped file(s)\n";
    int debug = Container_Debug;
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    FileCache_free();
    std::string said = testing::internal::GetCapturedStdout();
    Container_Debug = debug;
    EXPECT_EQ(expected, said);
    FileCache_free(); // nothing left: no effect
    // A new instance starts empty with the default budget
    cache = FileCache_getInstance();
    EXPECT_EQ(0, FileCache_files(cache));
    EXPECT_EQ(10240000, FileCache_getMaxSize(cache));
}

// Several workers take, read, mark stale and give back maps of a few files, plain and
// compressed, while a small budget keeps evicting; every map read is whole and right.
TEST_F(FileCacheTest, ThreadsShareMapsSafely) {
    FileCache_setMaxSize(cache, 1024000);
    std::vector<std::string> paths, contents;
    for (int i = 0; i < 6; i++) {
        contents.push_back(text(150000 + 10000 * i, (char)('a' + i)));
        paths.push_back(write("f" + std::to_string(i) + ".txt", contents.back()));
    }
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        std::mt19937 gen(id);
        for (int n = 0; n < 150; n++) {
            int i = (int)(gen() % paths.size());
            bool compressed = gen() % 4 == 0;
            FileMap_T map = FileCache_get(cache, compressed, paths[i].c_str());
            if (!map && compressed && errno == EBUSY) {
                // Another worker is compressing the file: the plain form, as an answer would
                compressed = false;
                map = FileCache_get(cache, compressed, paths[i].c_str());
            }
            if (!map) {
                failures++;
                continue;
            }
            // A second reference now and then, given back in the other order
            FileMap_T extra =
                gen() % 3 == 0 ? FileCache_get(cache, compressed, paths[i].c_str()) : nullptr;
            if (gen() % 10 == 0) FileCache_markStale(map);
            std::string got = compressed ? gunzip(map->address, map->size) : bytes(map);
            if (got != contents[i]) failures++;
            FileCache_return(cache, map);
            if (extra) {
                if (bytes(extra).size() != extra->size) failures++;
                FileCache_return(cache, extra);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) threads.emplace_back(worker, t);
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    // Every reference was given back: nothing listed is in use, so a new map can evict all
    std::string big = write("big.bin", noise(1024000, 9));
    FileMap_T m = FileCache_get(cache, false, big.c_str());
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, FileCache_files(cache));
    EXPECT_EQ(1024000, FileCache_size(cache));
    FileCache_return(cache, m);
}

namespace {

/* Holds the compression of one path midway until the test lets it go: the cache's other
 * answers are asked for meanwhile. The wait is bounded, so that a cache that compresses
 * under its lock fails the test rather than hanging it */
struct HeldCompression {
    std::mutex mutex;
    std::condition_variable changed;
    std::string path;
    bool entered = false, released = false, timedOut = false;
};
HeldCompression *held = nullptr;

void holdCompression(const char *path) {
    if (!held || held->path != path) return;
    std::unique_lock<std::mutex> lock(held->mutex);
    held->entered = true;
    held->changed.notify_all();
    held->timedOut =
        !held->changed.wait_for(lock, std::chrono::seconds(20), [] { return held->released; });
}

} // namespace

// While one thread compresses a file, the cache answers everything else without waiting:
// a cached map of another file, a compressed copy of another file, and the plain form of
// the same file; a second request for its compressed form is told to send the plain one
TEST_F(FileCacheTest, CompressingAFileHoldsUpNoOtherAnswer) {
    std::string content = text(300000, 'b');
    std::string big = write("big.txt", content);
    std::string other = write("other.txt", text(5000, 'o'));
    std::string small = write("small.txt", text(4000, 's'));
    FileCache_return(cache, FileCache_get(cache, false, other.c_str())); // cached
    HeldCompression hold;
    hold.path = big;
    held = &hold;
    FileCache_setCompressHook(holdCompression);
    FileMap_T compressed = nullptr;
    std::thread compressor([&] { compressed = FileCache_get(cache, true, big.c_str()); });
    bool entered;
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        entered =
            hold.changed.wait_for(lock, std::chrono::seconds(20), [&] { return hold.entered; });
    }
    FileMap_T hit = nullptr, busy = nullptr, plain = nullptr, otherPacked = nullptr;
    int busyError = 0;
    if (entered) {
        hit = FileCache_get(cache, false, other.c_str());
        errno = 0;
        busy = FileCache_get(cache, true, big.c_str());
        busyError = errno;
        plain = FileCache_get(cache, false, big.c_str());
        otherPacked = FileCache_get(cache, true, small.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.released = true;
        hold.changed.notify_all();
    }
    compressor.join();
    FileCache_setCompressHook(nullptr);
    held = nullptr;
    ASSERT_TRUE(entered) << "the compression never began";
    EXPECT_FALSE(hold.timedOut) << "the other answers waited for the compression";
    ASSERT_NE(nullptr, hit);
    EXPECT_EQ(text(5000, 'o'), bytes(hit));
    EXPECT_EQ(nullptr, busy);
    EXPECT_EQ(EBUSY, busyError);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(content, bytes(plain));
    ASSERT_NE(nullptr, otherPacked);
    EXPECT_EQ(text(4000, 's'), gunzip(otherPacked->address, otherPacked->size));
    // The copy made is cached: the next request for it gets the same map
    ASSERT_NE(nullptr, compressed);
    EXPECT_EQ(content, gunzip(compressed->address, compressed->size));
    FileMap_T again = FileCache_get(cache, true, big.c_str());
    EXPECT_EQ(compressed, again);
    for (FileMap_T map : {hit, plain, otherPacked, compressed, again}) FileCache_return(cache, map);
    EXPECT_EQ(4, FileCache_files(cache)); // plain: other, big; compressed: small, big
}
