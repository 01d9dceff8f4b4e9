// Runs saved fuzz inputs through the targets built into this program, so that every
// corpus file is checked under the sanitizers of the ordinary build:
//   fuzz_replay <target> <file or directory>...
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "FuzzTarget.h"

// The registry is a function-local static, so targets registering from static initialisers in
// other files find it constructed whatever the initialisation order.
static std::map<std::string, Fuzz_Function> &_targets() {
    static std::map<std::string, Fuzz_Function> targets;
    return targets;
}

// Each FUZZ_TARGET's static initialiser calls this. A repeated name replaces the earlier function.
// It returns 0 only so the call can initialise a static int.
int Fuzz_register(const char *name, Fuzz_Function function) {
    _targets()[name] = function;
    return 0;
}

// Gathers every non-directory path, recursing into directories. A path stat cannot read ends the
// program with status 2, a directory that cannot be opened is skipped, and names starting with a
// dot, "." and ".." among them, are ignored.
static void _collect(const std::string &path, std::vector<std::string> &files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "fuzz_replay: cannot read '%s'\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
    for (auto &n : names) _collect(path + "/" + n, files);
}

int main(int argc, char **argv) {
    if (argc < 3 || !_targets().count(argv[1])) {
        fprintf(stderr, "usage: fuzz_replay <target> <file or directory>...\ntargets:");
        for (auto &t : _targets()) fprintf(stderr, " %s", t.first.c_str());
        fprintf(stderr, "\n");
        return 2;
    }
    Fuzz_Function target = _targets()[argv[1]];
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++) _collect(argv[i], files);
    for (auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string data = bytes.str();
        target((const uint8_t *)data.data(), data.size());
    }
    printf("%s: %zu inputs replayed\n", argv[1], files.size());
    // The status is 1 when no input file was found, so an empty corpus is reported as a failure.
    return files.empty() ? 1 : 0;
}
