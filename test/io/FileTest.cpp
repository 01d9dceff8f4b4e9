/*
 * Tests the File path helpers, stat-based queries, open modes, umask, readiness polling, the File
 * object with its cached stat, digests and memory maps including gzip-compressed ones. The path
 * helpers are table-driven, and dirname, removeTrailingSeparator and noExtension each get their
 * own writable copy. The File object's getters read a stat taken at creation until File_update or
 * File_reset refreshes it, and File_map attaches one map at a time to the object. Compressed maps
 * write a temporary gzip copy into Container_WorkDir, which WorkDir points at a test directory.
 * Their failures are checked through errno, captured debug output and the work directory being
 * left empty.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "Container.h"
#include "TestUtil.h"
#include "io/File.h"
#include "ssl/Crypto.h"

namespace fs = std::filesystem;

namespace {

struct FileTest : ::testing::Test {
    TempDir temp{"filetest"};
    const std::string dir = temp.path;
    std::string write(const std::string &name, const std::string &content) {
        return temp.write(name, content);
    }
    static std::string read(const std::string &path) { return TempDir::read(path); }
};

// Lists names directly in dir, used to confirm that no temporary copy is left behind.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// Points the compressed copies at a directory for the length of a test
struct WorkDir {
    // Saved at construction so the destructor restores the previous work directory even when an
    // assertion ends the test early.
    const char *saved = Container_WorkDir;
    std::string path;
    // Container_WorkDir points into path's storage, so the guard must stay alive while maps are
    // made through it.
    explicit WorkDir(std::string p) : path(std::move(p)) { Container_WorkDir = path.c_str(); }
    ~WorkDir() { Container_WorkDir = saved; }
};

} // namespace

TEST(FilePath, Surgery) {
    struct Case {
        const char *path, *dirname, *basename, *trimmed, *extension, *noExtension;
    };
    // '/a/b/' has an empty base name, and dirname keeps the whole path. The extension is taken
    // after the last dot of the base name, so '.hidden' gives 'hidden' and an empty stem, and
    // 'file.' gives an empty extension. Trailing blanks count as a name, but trimming also drops
    // blanks after the final separators, so "/var/log// " becomes "/var/log".
    const Case cases[] = {
        {"name", ".", "name", "name", nullptr, "name"},
        {"/a/b", "/a/", "b", "/a/b", nullptr, "b"},
        {"/a/b/", "/a/b/", "", "/a/b", nullptr, ""},
        {"/", "/", "", "/", nullptr, ""},
        {"//", "//", "", "/", nullptr, ""},
        {"", "", "", "", nullptr, ""},
        {" ", ".", " ", " ", nullptr, " "},
        {"/var/log// ", "/var/log//", " ", "/var/log", nullptr, " "},
        {"archive.tar.gz", ".", "archive.tar.gz", "archive.tar.gz", "gz", "archive.tar"},
        {"/srv/WEB-INF/classes/hello.clazz", "/srv/WEB-INF/classes/", "hello.clazz",
         "/srv/WEB-INF/classes/hello.clazz", "clazz", "hello"},
        {"conf.d/server", "conf.d/", "server", "conf.d/server", nullptr, "server"},
        {"/a/.hidden", "/a/", ".hidden", "/a/.hidden", "hidden", ""},
        {"file.", ".", "file.", "file.", "", "file"},
        {"a/ \t", "a/", " \t", "a", nullptr, " \t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("path [") + c.path + "]");
        // Separate copies, because three of the helpers are handed a writable buffer and the cases
        // must not affect one another.
        std::string d = c.path, t = c.path, n = c.path;
        EXPECT_STREQ(File_dirname(d.data()), c.dirname);
        EXPECT_STREQ(File_basename(c.path), c.basename);
        EXPECT_STREQ(File_removeTrailingSeparator(t.data()), c.trimmed);
        EXPECT_STREQ(File_extension(c.path), c.extension);
        EXPECT_STREQ(File_noExtension(n.data()), c.noExtension);
    }
    // The base name without extension keeps at most 255 characters
    std::string longName = "/x/" + std::string(300, 'n') + ".ext";
    // The 300 n's are cut to 255, with the directory and extension dropped.
    EXPECT_EQ(std::string(File_noExtension(longName.data())), std::string(255, 'n'));
}

TEST(FilePath, NullPathsFailWithoutCrashing) {
    EXPECT_EQ(File_dirname(nullptr), nullptr);
    EXPECT_EQ(File_basename(nullptr), nullptr);
    EXPECT_EQ(File_extension(nullptr), nullptr);
    EXPECT_EQ(File_noExtension(nullptr), nullptr);
    EXPECT_EQ(File_removeTrailingSeparator(nullptr), nullptr);
    EXPECT_FALSE(File_isFile(nullptr));
    EXPECT_FALSE(File_isDirectory(nullptr));
    EXPECT_FALSE(File_existFile(nullptr));
    EXPECT_FALSE(File_isReadable(nullptr));
    EXPECT_FALSE(File_isWritable(nullptr));
    EXPECT_FALSE(File_isExecutable(nullptr));
    EXPECT_FALSE(File_isPathAbsolute(nullptr));
    // '?' is the type reported when there is nothing to stat.
    EXPECT_EQ(File_type(nullptr), '?');
    EXPECT_EQ(File_size(nullptr), -1);
    EXPECT_EQ(File_mtime(nullptr), -1);
    EXPECT_EQ(File_ctime(nullptr), -1);
    EXPECT_EQ(File_atime(nullptr), -1);
    char buffer[PATH_MAX];
    EXPECT_EQ(File_getRealPath(nullptr, buffer), nullptr);
    // Either a null path or a null output buffer yields null.
    EXPECT_EQ(File_getRealPath("/", nullptr), nullptr);
    // Each failure sets its error code
    struct Coded {
        const char *what;
        std::function<bool()> fails;
        int errnoValue;
    };
    // delete and rename report a null path as ENOENT, and the others as EINVAL.
    const Coded coded[] = {
        {"mod", [] { return File_mod(nullptr) == 0xFFFF; }, EINVAL},
        {"chmod", [] { return !File_chmod(nullptr, 0644); }, EINVAL},
        {"getUid", [] { return File_getUid(nullptr) == (uid_t)-1; }, EINVAL},
        {"delete", [] { return !File_delete(nullptr); }, ENOENT},
        {"rename", [] { return !File_rename(nullptr, "/tmp/x"); }, ENOENT},
        {"open", [] { return File_open(nullptr, "r") == -1; }, EINVAL},
        {"fopen", [] { return File_fopen(nullptr, "r") == nullptr; }, EINVAL},
    };
    for (const Coded &c : coded) {
        errno = 0;
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(errno, c.errnoValue) << c.what;
    }
}

TEST_F(FileTest, QueriesOnRealFiles) {
    std::string file = write("f.txt", "hello");
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string sock = dir + "/sock";
    // Binding a Unix socket leaves a socket node on disk for File_type to classify.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&addr, sizeof addr), 0);
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(File_type(file.c_str()), 'r');
    EXPECT_EQ(File_type(dir.c_str()), 'd');
    EXPECT_EQ(File_type("/dev/null"), 'c');
    EXPECT_EQ(File_type(fifo.c_str()), 'p');
    EXPECT_EQ(File_type(sock.c_str()), 's');
    EXPECT_EQ(File_type(link.c_str()), 'r'); // followed
    EXPECT_EQ(File_type((dir + "/missing").c_str()), '?');
    close(s);

    EXPECT_TRUE(File_isFile(link.c_str()));
    EXPECT_FALSE(File_isFile(dir.c_str()));
    EXPECT_TRUE(File_isDirectory(dir.c_str()));
    EXPECT_EQ(File_size(file.c_str()), 5);
    // utimes takes the access time first, then the modification time.
    struct timeval times[2] = {{1600000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
    EXPECT_EQ(File_atime(file.c_str()), 1600000000);
    EXPECT_EQ(File_mtime(file.c_str()), 1700000000);
    EXPECT_GT(File_ctime(file.c_str()), 0);
    EXPECT_EQ(File_getUid(file.c_str()), getuid());

    ASSERT_TRUE(File_chmod(file.c_str(), 0640));
    // File_mod returns the whole st_mode, with the file type bits as well as the permissions.
    EXPECT_EQ(File_mod(file.c_str()), (mode_t)(S_IFREG | 0640));
    errno = 0;
    // For a missing file, failure shows as 0xFFFF with EINVAL.
    EXPECT_EQ(File_mod((dir + "/missing").c_str()), 0xFFFF);
    EXPECT_EQ(errno, EINVAL);

    std::string moved = dir + "/moved";
    EXPECT_TRUE(File_rename(file.c_str(), moved.c_str()));
    EXPECT_FALSE(File_existFile(file.c_str()));
    EXPECT_TRUE(File_delete(moved.c_str()));
    EXPECT_FALSE(File_delete(moved.c_str()));

    char real[PATH_MAX];
    fs::create_directory(dir + "/sub");
    // The dot and dot-dot parts are resolved, matching std::filesystem::canonical.
    ASSERT_NE(File_getRealPath((dir + "/./sub/../sock").c_str(), real), nullptr);
    EXPECT_EQ(std::string(real), fs::canonical(sock).string());
    EXPECT_TRUE(File_isPathAbsolute("/x"));
    EXPECT_FALSE(File_isPathAbsolute("x/"));
    // File_getLastError describes whatever errno holds at the time of the call.
    errno = ENOENT;
    EXPECT_STREQ(File_getLastError(), strerror(ENOENT));
}

TEST(FilePath, Umask) {
    // File_setUmask returns the previous mask, which is restored at the end.
    mode_t saved = File_setUmask(027);
    EXPECT_EQ(File_umask(), (mode_t)027);
    EXPECT_EQ(File_umask(), (mode_t)027); // reading does not change it
    EXPECT_EQ(File_setUmask(saved), (mode_t)027);
}

TEST_F(FileTest, OpenModes) {
    struct Case {
        const char *mode;
        int access;
        bool appends, truncates, creates;
    };
    // Each mode's expected access bits, whether it appends, whether it empties an existing file,
    // and whether it may create one.
    const Case cases[] = {
        {"r", O_RDONLY, false, false, false}, {"r+", O_RDWR, false, false, false},
        {"w", O_WRONLY, false, true, true},   {"w+", O_RDWR, false, true, true},
        {"a", O_WRONLY, true, false, true},   {"a+", O_RDWR, true, false, true},
    };
    mode_t saved = File_setUmask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Rewritten each round so that truncation by 'w' or 'w+' does not carry over to the next
        // case.
        std::string existing = write("existing", "old");
        int fd = File_open(existing.c_str(), c.mode);
        ASSERT_GE(fd, 0);
        int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, c.access);
        // File_open always adds O_NONBLOCK and close-on-exec; File_fopen below adds close-on-exec
        // only.
        EXPECT_TRUE(flags & O_NONBLOCK);
        EXPECT_EQ((bool)(flags & O_APPEND), c.appends);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(File_close(fd));
        EXPECT_EQ(File_size(existing.c_str()), c.truncates ? 0 : 3);

        FILE *f = File_fopen(existing.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(fcntl(fileno(f), F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
        fclose(f);

        std::string fresh = dir + "/fresh";
        fd = File_open(fresh.c_str(), c.mode);
        EXPECT_EQ(fd >= 0, c.creates);
        if (fd >= 0) {
            // Umask 022 applied to a newly created file gives 0644.
            EXPECT_EQ(File_mod(fresh.c_str()) & 0777, (mode_t)0644);
            File_close(fd);
            File_delete(fresh.c_str());
        }
    }
    File_setUmask(saved);

    std::string existing = write("existing", "old");
    // Only the six listed modes are accepted; a 'b' suffix, unknown letters, two letters and a
    // bare '+' all fail with EINVAL.
    for (const char *bad : {"", "x", "rw", "rb", "w+b", "+"}) {
        errno = 0;
        EXPECT_EQ(File_open(existing.c_str(), bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
        errno = 0;
        EXPECT_EQ(File_fopen(existing.c_str(), bad), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(File_open(existing.c_str(), nullptr), -1);
    // None of the rejected opens touched the file.
    EXPECT_EQ(read(existing), "old");
}

TEST(FilePath, Readiness) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // An empty pipe is not readable within the timeout, while its write end has room.
    EXPECT_FALSE(File_canRead(p[0], 20));
    EXPECT_TRUE(File_canWrite(p[1], 20));
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    // Once a byte is waiting, even a zero timeout reports the pipe ready.
    EXPECT_TRUE(File_canRead(p[0], 0));
    close(p[0]);
    close(p[1]);
}

TEST_F(FileTest, ObjectCachesOneStat) {
    std::string path = write("page.html", std::string(1234, 'x'));
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    File_T F = File_new("%s/%s", dir.c_str(), "page.html");
    EXPECT_EQ(std::string(File_getPath(F)), path);
    EXPECT_TRUE(File_exist(F));
    EXPECT_TRUE(File_isaFile(F));
    EXPECT_EQ(File_getType(F), 'r');
    EXPECT_EQ(File_getSize(F), 1234);
    EXPECT_EQ(File_getMtime(F), 1700000000);
    EXPECT_EQ(File_getAtime(F), 1700000000);
    EXPECT_GT(File_getCtime(F), 0);
    // The etag is the quoted mtime and size joined by a dash.
    EXPECT_STREQ(File_etag(F), "\"1700000000-1234\"");

    // Getters read the cached stat until the object is updated
    std::ofstream(path, std::ios::app) << "more";
    times[1].tv_sec = 1700000100;
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    EXPECT_EQ(File_getSize(F), 1234);
    EXPECT_STREQ(File_etag(F), "\"1700000000-1234\"");
    // Re-stats and returns 0; the four appended bytes bring the size to 1238 and the mtime to the
    // new value.
    EXPECT_EQ(File_update(F), 0);
    EXPECT_STREQ(File_etag(F), "\"1700000100-1238\"");

    // Changes the mode on disk and in the cached stat alike.
    ASSERT_TRUE(File_setMod(F, 0600));
    EXPECT_EQ(File_getMod(F), (mode_t)(S_IFREG | 0600));
    EXPECT_EQ(File_mod(path.c_str()), (mode_t)(S_IFREG | 0600));

    // Reset to a directory, then to nothing at all
    File_reset(F, "%s", dir.c_str());
    EXPECT_EQ(File_getType(F), 'd');
    EXPECT_FALSE(File_isaFile(F));
    fs::remove(path);
    File_reset(F, "%s", path.c_str());
    EXPECT_FALSE(File_exist(F));
    EXPECT_TRUE(File_isaFile(F)); // an absent file counts as a file
    EXPECT_EQ(File_getType(F), '?');
    EXPECT_EQ(File_getSize(F), -1);
    EXPECT_EQ(File_getMtime(F), -1);
    // Without a stat, the mode reads as 0xFFFF, and setMod fails.
    EXPECT_EQ(File_getMod(F), 0xFFFF);
    EXPECT_FALSE(File_setMod(F, 0644));
    EXPECT_STREQ(File_etag(F), "");
    // Refreshing an absent path returns -1.
    EXPECT_EQ(File_update(F), -1);
    File_free(&F);
    EXPECT_EQ(F, nullptr);

    // The path has no length limit; an empty one is not looked up
    std::string longPath(5000, 'p');
    // The object keeps the long path as given, and stat simply finds nothing there.
    F = File_new("%s", longPath.c_str());
    EXPECT_EQ(std::string(File_getPath(F)), longPath);
    EXPECT_FALSE(File_exist(F));
    File_reset(F, "%s", "");
    EXPECT_FALSE(File_exist(F));
    File_free(&F);
}

TEST(FileObject, NullFormatAndHandle) {
    // Through a pointer, which carries no format attribute to warn about
    File_T (*fileNew)(const char *, ...) = File_new;
    EXPECT_EQ(CAUGHT(fileNew(nullptr)), "AssertException: Illegal path parameter value - null");
    File_T F = nullptr;
    EXPECT_EQ(CAUGHT(File_getSize(F)), "AssertException: F");
    EXPECT_EQ(CAUGHT(File_map(F, "r")), "AssertException: F");
    EXPECT_EQ(CAUGHT(File_free(&F)), "AssertException: F && *F");
}

TEST_F(FileTest, Digest) {
    std::string content(100000, 'd');
    content += "tail";
    File_T F = File_new("%s", write("data", content).c_str());
    // On success, File_md returns the object itself and keeps the digest string for
    // File_getDigest.
    ASSERT_EQ(File_md(F, "sha256"), F);
    char expected[CRYPTO_SHA256_SIZE];
    // The content holds no NUL byte, so c_str covers all of it.
    ASSERT_NE(Crypto_sha256(content.c_str(), expected), nullptr);
    EXPECT_STREQ(File_getDigest(F), expected);
    ASSERT_EQ(File_md(F, "md5"), F);
    ASSERT_NE(Crypto_md5(content.c_str(), expected), nullptr);
    EXPECT_STREQ(File_getDigest(F), expected);

    errno = 0;
    // An unknown algorithm sets EINVAL and clears the stored digest.
    EXPECT_EQ(File_md(F, "no-such-digest"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(File_getDigest(F), "");

    // Reset to a missing path, so the digest cannot be read and ENOENT is reported.
    File_reset(F, "%s/missing", dir.c_str());
    errno = 0;
    EXPECT_EQ(File_md(F, "md5"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    File_free(&F);
}

TEST_F(FileTest, MapFailures) {
    write("empty", "");
    std::string data = write("data", "contents");
    struct Case {
        std::string path;
        const char *mode;
        int errnoValue;
    };
    // Empty files and /dev/null have nothing to map and give ENOMSG, including with 'rz'. A
    // directory, a write mode, and an empty or null mode give EINVAL. A missing path gives ENOENT.
    const Case cases[] = {
        {dir + "/empty", "r", ENOMSG}, {dir, "r", EINVAL},
        {data, "w", EINVAL},           {data, "", EINVAL},
        {data, nullptr, EINVAL},       {dir + "/none", "r", ENOENT},
        {"/dev/null", "r", ENOMSG},    {dir + "/empty", "rz", ENOMSG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + (c.mode ? c.mode : "null"));
        File_T F = File_new("%s", c.path.c_str());
        errno = 0;
        EXPECT_EQ(File_map(F, c.mode), nullptr);
        EXPECT_EQ(errno, c.errnoValue);
        // Unmapping succeeds even when nothing was mapped.
        EXPECT_TRUE(File_unmap(F));
        File_free(&F);
    }
    // A file removed after the object was made is found absent by the map
    File_T F = File_new("%s", data.c_str());
    fs::remove(data);
    errno = 0;
    // The map checks the file again rather than trusting the stat cached at creation, and
    // File_exist then reports the file as gone.
    EXPECT_EQ(File_map(F, "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(File_exist(F));
    File_free(&F);
}

TEST_F(FileTest, MapReadOnlyAndShared) {
    std::string path = write("data", "0123456789");
    File_T F = File_new("%s", path.c_str());
    FileMap_T map = File_map(F, "r");
    ASSERT_NE(map, nullptr);
    // The map records its owning object, mode, bytes and the mtime of the stat behind it.
    EXPECT_EQ(map->file, F);
    EXPECT_STREQ(map->mode, "r");
    EXPECT_EQ(std::string((char *)map->address, map->size), "0123456789");
    EXPECT_EQ(map->mtime, File_getMtime(F));
    EXPECT_EQ(File_map(F, "r+"), map); // already mapped: the same map
    EXPECT_STREQ(map->mode, "r");
    EXPECT_TRUE(File_unmap(F));
    // Unmapping clears address and size in the FileMap, so its earlier address must not be used.
    EXPECT_EQ(map->address, nullptr);
    EXPECT_EQ(map->size, 0u);

    map = File_map(F, "r+");
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(map->mode, "r+");
    // 'r+' gives a writable shared map; the first two bytes are overwritten in place.
    memcpy(map->address, "AB", 2);
    File_update(F); // unmaps, which writes the shared map through
    EXPECT_EQ(read(path), "AB23456789");
    File_free(&F);
}

// A file truncated under its map: reading the pages past the new end through
// File_readMap fails with EFAULT instead of ending the process, the pages still backed
// read as before, and the thread can go on reading
TEST_F(FileTest, ReadingAMapOfAShrunkFile) {
    long page = sysconf(_SC_PAGESIZE);
    std::string content((size_t)page * 3, 'a');
    // A marker at the start of the third page shows the read really came from that page.
    content[(size_t)page * 2] = 'z';
    std::string path = write("shrinking", content);
    File_T F = File_new("%s", path.c_str());
    FileMap_T map = File_map(F, "r");
    ASSERT_NE(map, nullptr);
    const char *base = (const char *)map->address;
    std::vector<char> buffer((size_t)page);
    ASSERT_TRUE(File_readMap(buffer.data(), base + 2 * page, (size_t)page));
    EXPECT_EQ(buffer[0], 'z');
    // Cutting the file to one page leaves the second and third pages of the map without backing.
    ASSERT_EQ(truncate(path.c_str(), page), 0);
    // Two rounds, so the second failure must behave exactly like the first.
    for (int round = 0; round < 2; round++) {
        errno = 0;
        EXPECT_FALSE(File_readMap(buffer.data(), base + 2 * page, (size_t)page));
        EXPECT_EQ(errno, EFAULT);
        // A copy that starts in a backed page and runs past the end fails as a whole
        EXPECT_FALSE(File_readMap(buffer.data(), base + page / 2, (size_t)page));
        EXPECT_TRUE(File_readMap(buffer.data(), base, (size_t)page));
        EXPECT_EQ(buffer[page - 1], 'a');
    }
    // A null destination with a nonzero length fails with EINVAL, while a zero-length copy
    // succeeds even with null pointers.
    EXPECT_FALSE(File_readMap(nullptr, base, 1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(File_readMap(nullptr, nullptr, 0));
    File_free(&F);
}

TEST_F(FileTest, CompressedMapInflatesBackToTheFile) {
    std::string work = dir + "/work";
    fs::create_directory(work);
    WorkDir wd(work);
    std::string content;
    // Repetitive text of over 300000 bytes compresses to well below its size.
    for (int i = 0; content.size() < 300000; i++)
        content += "line " + std::to_string(i % 100) + "\n";
    std::string path = write("big.txt", content);
    File_T F = File_new("%s", path.c_str());
    FileMap_T map = File_map(F, "rz");
    ASSERT_NE(map, nullptr) << File_getLastError();
    EXPECT_STREQ(map->mode, "rz");
    EXPECT_EQ(map->mtime, File_getMtime(F));
    ASSERT_GE(map->size, 2u);
    const unsigned char *bytes = (const unsigned char *)map->address;
    // The map holds gzip data, recognised by its two standard header bytes.
    EXPECT_EQ(bytes[0], 0x1f);
    EXPECT_EQ(bytes[1], 0x8b);
    // The compressed map is smaller than the file on disk.
    EXPECT_LT((off_t)map->size, File_getSize(F));
    // Inflating the map gives back the original content.
    EXPECT_EQ(gunzip(map->address, map->size), content);
    EXPECT_TRUE(entries(work).empty()); // the copy is gone, the map stays valid
    File_free(&F);
}

// A copy that cannot be written fails with EIO and leaves nothing in the work directory;
// the object can still be mapped afterwards
TEST_F(FileTest, CompressedMapThatCannotBeWritten) {
    std::string work = dir + "/work";
    fs::create_directory(work);
    // Random bytes barely compress, so the copy has to exceed the 4096-byte file size limit set
    // below.
    std::string random(262144, 0);
    std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), (long)random.size());
    std::string path = write("random.bin", random);
    File_T F = File_new("%s", path.c_str());
    {
        WorkDir wd(work);
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        // Passing RLIMIT_FSIZE raises SIGXFSZ, which would end the process; ignoring it turns the
        // overlong write into an error.
        auto old = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        errno = 0;
        FileMap_T map = File_map(F, "rz");
        // Saved at once, because restoring the limit and the signal handler may change errno.
        int error = errno;
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(error, EIO);
        EXPECT_TRUE(entries(work).empty());
    }
    {
        // Reported at debug level
        WorkDir wd(dir + "/no-such-directory");
        int debug = Container_Debug;
        Container_Debug = 1;
        testing::internal::CaptureStdout();
        errno = 0;
        EXPECT_EQ(File_map(F, "rz"), nullptr);
        EXPECT_EQ(errno, EIO);
        std::string out = testing::internal::GetCapturedStdout();
        Container_Debug = debug;
        // The debug line names the temporary file under the work directory, followed by the
        // system's reason.
        std::string prefix = "File_map: can't open temporary file " + wd.path + "/";
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
        EXPECT_NE(out.find(" -- No such file or directory\n"), std::string::npos) << out;
    }
    {
        // No name can be drawn for the copy
        WorkDir wd(work);
        auto source = Crypto_RandomSource;
        // A captureless lambda that always fails; the copy's name cannot be made without random
        // bytes.
        Crypto_RandomSource = [](unsigned char *, int) { return false; };
        errno = 0;
        EXPECT_EQ(File_map(F, "rz"), nullptr);
        EXPECT_EQ(errno, EIO);
        Crypto_RandomSource = source;
        EXPECT_TRUE(entries(work).empty());
    }
    // After all three failures, a plain map still works and reads back the full random content.
    FileMap_T map = File_map(F, "r");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(std::string((char *)map->address, map->size), random);
    File_free(&F);
}
