#include "serverpages/HDF.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

#include "exceptions/Exception.h"
#include "io/File.h"
#include "system/Mem.h"
#include "util/Str.h"

struct HDF_S {
    std::string name;
    std::string value;
    bool hasValue = false;
    bool isLink = false; // value holds the target's name
    int depth = 0;       // levels below the root
    size_t position = 0; // index in the parent's children
    HDF_S *parent = nullptr;
    std::vector<std::unique_ptr<HDF_S>> children;
    // By name, once there are more children than a scan handles well: none, or every
    // child (keys view the children's names)
    std::unique_ptr<std::unordered_map<std::string_view, HDF_S *>> index;
    std::string error;                                   // the root's last error
    // Children made on demand (HDF_setFill): called once, just before anything first looks
    // at, adds below or copies this node's children
    void (*fill)(HDF_S *node, void *context) = nullptr;
    void *fillContext = nullptr;
    static void *operator new(size_t size);
    static void operator delete(void *p);
};

/* Released nodes a thread keeps for its next data sets: a page's data set makes and frees a
 * few dozen nodes per request, more than the allocator keeps at hand per thread. A kept
 * node is poisoned for the address sanitizer, so a use after free is still caught */
namespace {
constexpr int KEPT_NODES = 256;
struct _Kept {
    void *head = nullptr;
    int count = 0;
    ~_Kept() {
        while (head) {
            ASAN_UNPOISON_MEMORY_REGION(head, sizeof(HDF_S));
            void *next = *(void **)head;
            ::operator delete(head);
            head = next;
        }
        count = KEPT_NODES; // nodes freed later in the thread's exit go to the heap
    }
};
thread_local _Kept _kept;
} // namespace

void *HDF_S::operator new(size_t size) {
    void *p = _kept.head;
    if (!p) return ::operator new(size);
    ASAN_UNPOISON_MEMORY_REGION(p, sizeof(HDF_S));
    _kept.head = *(void **)p;
    _kept.count--;
    return p;
}

void HDF_S::operator delete(void *p) {
    if (_kept.count >= KEPT_NODES) return ::operator delete(p);
    *(void **)p = _kept.head;
    _kept.head = p;
    _kept.count++;
    ASAN_POISON_MEMORY_REGION(p, sizeof(HDF_S));
}

/* ---------------------------------------------------------------- Private methods */

static HDF_S *_root(HDF_S *h) {
    while (h->parent) h = h->parent;
    return h;
}

static bool _fail(HDF_S *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static bool _fail(HDF_S *h, const char *fmt, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    _root(h)->error = buffer;
    return false;
}

/* The segments of a dotted name: held in place for the usual few, on the heap beyond
 * that, since every lookup and every set of a page's data set splits a name */
class _Segments {
  public:
    // A segment; the few held in place are left unset until pushed, so making a
    // _Segments costs nothing
    struct Segment {
        const char *data;
        size_t size;
        operator std::string_view() const { return {data, size}; }
    };
    void push_back(std::string_view s) {
        if (n < sizeof few / sizeof few[0]) {
            few[n++] = {s.data(), s.size()};
            return;
        }
        if (many.empty()) many.assign(few, few + n);
        many.push_back({s.data(), s.size()});
        n++;
    }
    const Segment *begin() const { return many.empty() ? few : many.data(); }
    const Segment *end() const { return begin() + n; }

  private:
    Segment few[16];
    std::vector<Segment> many;
    size_t n = 0;
};

/* Splits a dotted name into its segments; false for a bad name, reported in h's root
 * when report is set (lookups of bad names just find nothing) */
static bool _split(HDF_S *h, const char *name, _Segments &segments,
                   bool report = true) {
    if (!name || !*name) return report && _fail(h, "Invalid name: empty");
    size_t length = strlen(name);
    if (length > HDF_MAX_NAME)
        return report &&
               _fail(h, "Invalid name '%.64s...': longer than %d bytes", name, HDF_MAX_NAME);
    std::string_view s(name, length);
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        std::string_view segment =
            s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (segment.empty()) return report && _fail(h, "Invalid name '%s': empty segment", name);
        segments.push_back(segment);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// Children found by a scan (names of other lengths cost one comparison); a node with
// more gets its index
#define SCANNED_CHILDREN 32

/* Makes h's children on demand, the first time they are needed */
static void _fillNow(HDF_S *h) {
    void (*fill)(HDF_S *, void *) = h->fill;
    void *context = h->fillContext;
    h->fill = nullptr; // what fill does below h must not call it again
    h->fillContext = nullptr;
    fill(h, context);
}

static inline void _ready(const HDF_S *h) {
    if (h->fill) _fillNow(const_cast<HDF_S *>(h)); // filling is not a change callers see
}

/* Puts h's newest child in the index once h has more children than a scan serves */
static void _indexChild(HDF_S *h, HDF_S *child) {
    if (h->index) {
        h->index->emplace(std::string_view(child->name), child);
    } else if (h->children.size() > SCANNED_CHILDREN) {
        h->index = std::make_unique<std::unordered_map<std::string_view, HDF_S *>>();
        for (const auto &c : h->children) h->index->emplace(std::string_view(c->name), c.get());
    }
}

/* Whether the n bytes at a and b, W <= n <= 2 W, are the same: the first and the last W
 * of each in one load */
template <class W> static inline bool _sameEnds(const char *a, const char *b, size_t n) {
    W a1, a2, b1, b2;
    memcpy(&a1, a, sizeof(W));
    memcpy(&b1, b, sizeof(W));
    memcpy(&a2, a + n - sizeof(W), sizeof(W));
    memcpy(&b2, b + n - sizeof(W), sizeof(W));
    return a1 == b1 && a2 == b2;
}

/* Whether the n bytes at a and b are the same: a node's usual short name without a call */
static inline bool _same(const char *a, const char *b, size_t n) {
    if (n >= 8 && n <= 16) return _sameEnds<uint64_t>(a, b, n);
    if (n >= 4 && n < 8) return _sameEnds<uint32_t>(a, b, n);
    return !memcmp(a, b, n);
}

/* A child of a node with many, by its index; apart, so that the scan of the usual few
 * saves no registers for it */
__attribute__((noinline)) static HDF_S *_indexed(const HDF_S *h, std::string_view name) {
    auto i = h->index->find(name);
    return i == h->index->end() ? nullptr : i->second;
}

static HDF_S *_child(HDF_S *h, std::string_view name) {
    _ready(h);
    if (h->index) return _indexed(h, name);
    for (const auto &c : h->children)
        if (c->name.size() == name.size() && (name.empty() || c->name[0] == name[0]) &&
            _same(c->name.data(), name.data(), name.size()))
            return c.get();
    return nullptr;
}

/* The node a link leads to, or null for a missing target or too many links */
static HDF_S *_follow(HDF_S *h, int hops) {
    while (h && h->isLink) {
        if (++hops > HDF_MAX_LINKS) return nullptr;
        HDF_S *node = _root(h);
        _Segments segments;
        if (!_split(node, h->value.c_str(), segments, false)) return nullptr;
        for (auto segment : segments) {
            node = _follow(node, hops);
            if (!node || !(node = _child(node, segment))) return nullptr;
        }
        h = node;
    }
    return h;
}

static HDF_S *_lookup(HDF_S *h, const char *name) {
    _Segments segments;
    if (!_split(h, name, segments, false)) return nullptr;
    for (auto segment : segments) {
        h = _follow(h, 0);
        if (!h || !(h = _child(h, segment))) return nullptr;
    }
    return _follow(h, 0);
}

/* A new child of h; the callers looked the name up first (_child), which made h's children
 * on demand, so they come before it */
static HDF_S *_addChild(HDF_S *h, std::string_view name) {
    auto node = std::make_unique<HDF_S>();
    node->name.assign(name);
    node->parent = h;
    node->depth = h->depth + 1;
    node->position = h->children.size();
    HDF_S *n = node.get();
    if (h->children.empty()) h->children.reserve(8); // fewer moves as a node fills
    h->children.push_back(std::move(node));
    _indexChild(h, n);
    return n;
}

/* The node name below h, created with its parents when missing; links on the way are
 * followed. Null (with the error set) for a bad name or too deep a node */
static HDF_S *_create(HDF_S *h, const char *name) {
    _Segments segments;
    if (!_split(h, name, segments)) return nullptr;
    for (auto segment : segments) {
        if (h->isLink) {
            HDF_S *target = _follow(h, 0);
            if (!target) return _fail(h, "Invalid name '%s': broken link", name), nullptr;
            h = target;
        }
        HDF_S *next = _child(h, segment);
        if (!next) {
            if (h->depth >= HDF_MAX_DEPTH)
                return _fail(h, "Invalid name '%s': deeper than %d levels", name, HDF_MAX_DEPTH),
                       nullptr;
            next = _addChild(h, segment);
        }
        h = next;
    }
    return h;
}

/* Deepest level below h, h itself counting 0 (h is a detached copy: nothing to fill) */
static int _height(const HDF_S *h) {
    int height = 0;
    for (const auto &c : h->children) height = std::max(height, _height(c.get()) + 1);
    return height;
}

/* A detached copy of h's value and subtree */
static std::unique_ptr<HDF_S> _clone(const HDF_S *h) {
    _ready(h);
    auto copy = std::make_unique<HDF_S>();
    copy->name = h->name;
    copy->value = h->value;
    copy->hasValue = h->hasValue;
    copy->isLink = h->isLink;
    for (const auto &c : h->children) {
        auto child = _clone(c.get());
        child->parent = copy.get();
        child->position = copy->children.size();
        HDF_S *added = child.get();
        copy->children.push_back(std::move(child));
        _indexChild(copy.get(), added);
    }
    return copy;
}

/* Merges the detached tree from (a copy: nothing to fill) into h: values and children,
 * recursively; a node without a value leaves h's value alone */
static void _merge(HDF_S *h, const HDF_S *from) {
    if (from->hasValue || from->isLink) {
        h->value = from->value;
        h->hasValue = from->hasValue;
        h->isLink = from->isLink;
    }
    for (const auto &c : from->children) {
        HDF_S *child = _child(h, c->name);
        if (!child) child = _addChild(h, c->name);
        _merge(child, c.get());
    }
}

static std::string _path(const HDF_S *h) {
    std::string path;
    for (; h && h->parent; h = h->parent) path.insert(0, path.empty() ? h->name : h->name + ".");
    return path;
}

/* ---------------------------------------------------------------- Reader */

namespace {

struct _Reader {
    HDF_S *root;
    const char *file; // for messages
    const char *path; // for includes relative to it, or null
    int include;      // nesting of includes
};

} // namespace

static bool _read(_Reader &R, HDF_S *h, std::string_view text);

static inline bool _isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

static std::string_view _trim(std::string_view s) {
    while (!s.empty() && _isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && _isBlank(s.back())) s.remove_suffix(1);
    return s;
}

static inline bool _isNameChar(char c) {
    return !_isBlank(c) && !strchr("=:<{}[]#\"'!", c) && c != '\n' && c != 0;
}

static bool _readFile(_Reader &R, HDF_S *h, const char *name, const char *relativeTo, int line) {
    char *path = HDF_searchPath(R.root, name, relativeTo);
    if (!path) {
        if (line) return _fail(R.root, "%s:%d: include file '%s' not found", R.file, line, name);
        return _fail(R.root, "HDF file '%s' not found", name);
    }
    char *text = HDF_loadText(path);
    if (!text) {
        bool ok = _fail(R.root, "cannot read HDF file '%s' -- %s", path, strerror(errno));
        Mem_free(path);
        return ok;
    }
    _Reader inner = {R.root, path, path, R.include + 1};
    bool ok = _read(inner, h, text);
    Mem_free(text);
    Mem_free(path);
    return ok;
}

/* Reads the statements of text into h */
static bool _read(_Reader &R, HDF_S *h, std::string_view text) {
    struct Block {
        HDF_S *node;
        int line;
    };
    std::vector<Block> blocks;
    HDF_S *current = h;
    int lineNumber = 0;
    size_t at = 0;
    auto nextLine = [&](std::string_view &line) -> bool {
        if (at >= text.size()) return false;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        line = text.substr(at, end - at);
        at = end + 1;
        lineNumber++;
        return true;
    };
    std::string_view line;
    while (nextLine(line)) {
        std::string_view s = _trim(line);
        if (s.empty()) continue;
        if (s.substr(0, 8) == "#include" && (s.size() == 8 || _isBlank(s[8]) || s[8] == '"')) {
            if (R.include >= HDF_MAX_INCLUDE)
                return _fail(R.root, "%s:%d: includes nested deeper than %d", R.file, lineNumber,
                             HDF_MAX_INCLUDE);
            std::string_view name = _trim(s.substr(8));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                name = name.substr(1, name.size() - 2);
            if (name.empty())
                return _fail(R.root, "%s:%d: #include without a file name", R.file, lineNumber);
            if (!_readFile(R, current, std::string(name).c_str(), R.path, lineNumber)) return false;
            continue;
        }
        if (s.front() == '#') continue;
        if (s.front() == '}') {
            if (blocks.empty()) return _fail(R.root, "%s:%d: '}' without '{'", R.file, lineNumber);
            if (!_trim(s.substr(1)).empty())
                return _fail(R.root, "%s:%d: text after '}'", R.file, lineNumber);
            blocks.pop_back();
            current = blocks.empty() ? h : blocks.back().node;
            continue;
        }
        size_t n = 0;
        while (n < s.size() && _isNameChar(s[n])) n++;
        if (n == 0)
            return _fail(R.root, "%s:%d: expected a name, found '%c'", R.file, lineNumber, s[0]);
        std::string name(s.substr(0, n));
        std::string_view rest = _trim(s.substr(n));
        auto failName = [&]() {
            std::string message = _root(R.root)->error;
            return _fail(R.root, "%s:%d: %s", R.file, lineNumber, message.c_str());
        };
        if (rest.substr(0, 2) == ":=") {
            std::string from(_trim(rest.substr(2)));
            HDF_S *source = _lookup(R.root, from.c_str());
            HDF_S *node = _create(current, name.c_str());
            if (!node) return failName();
            node->isLink = false;
            node->hasValue = source && source->hasValue && !source->isLink;
            node->value = node->hasValue ? source->value : std::string();
        } else if (rest.substr(0, 1) == ":") {
            std::string target(_trim(rest.substr(1)));
            if (!HDF_setLink(current, name.c_str(), target.c_str())) return failName();
        } else if (rest.substr(0, 1) == "=") {
            std::string value(_trim(rest.substr(1)));
            if (!HDF_setValue(current, name.c_str(), value.c_str())) return failName();
        } else if (rest.substr(0, 2) == "<<") {
            std::string_view end = _trim(rest.substr(2));
            if (end.empty())
                return _fail(R.root, "%s:%d: missing end marker after '<<'", R.file, lineNumber);
            int start = lineNumber;
            std::string value;
            bool closed = false;
            while (nextLine(line)) {
                if (_trim(line) == end) {
                    closed = true;
                    break;
                }
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                value.append(line).append("\n");
            }
            if (!closed)
                return _fail(R.root, "%s:%d: multi-line value of '%s' not ended by '%.*s'", R.file,
                             start, name.c_str(), (int)end.size(), end.data());
            if (!HDF_setValue(current, name.c_str(), value.c_str())) {
                lineNumber = start;
                return failName();
            }
        } else if (rest.substr(0, 1) == "{") {
            if (!_trim(rest.substr(1)).empty())
                return _fail(R.root, "%s:%d: text after '{'", R.file, lineNumber);
            HDF_S *node = _create(current, name.c_str());
            if (!node) return failName();
            blocks.push_back({node, lineNumber});
            current = node;
        } else {
            return _fail(R.root, "%s:%d: expected '=', '<<', ':' or '{' after '%s'", R.file,
                         lineNumber, name.c_str());
        }
    }
    if (!blocks.empty()) return _fail(R.root, "%s:%d: '{' not closed", R.file, blocks.back().line);
    return true;
}

static void _write(const HDF_S *h, std::string &out) {
    _ready(h);
    for (const auto &c : h->children) {
        const HDF_S *n = c.get();
        if (n->isLink) {
            // children first: once the link is read, names below it lead to its target
            _write(n, out);
            out += _path(n) + " : " + n->value + "\n";
            continue;
        }
        if (n->hasValue) {
            if (n->value.find('\n') != std::string::npos) {
                std::string marker = "EOM";
                while (n->value.find(marker) != std::string::npos) marker += "M";
                out += _path(n) + " << " + marker + "\n" + n->value;
                if (n->value.back() != '\n') out += "\n";
                out += marker + "\n";
            } else {
                out += _path(n) + " = " + n->value + "\n";
            }
        }
        _write(n, out);
    }
}

/* ---------------------------------------------------------------- Public methods */

HDF_T HDF_new(void) {
    return new HDF_S();
}

void HDF_free(HDF_T *H) {
    ASSERT(H && *H);
    ASSERT(!(*H)->parent);
    delete *H;
    *H = nullptr;
}

bool HDF_setValue(HDF_T H, const char *name, const char *value) {
    ASSERT(H);
    HDF_S *node = _create(H, name);
    if (!node) return false;
    HDF_setObjValue(node, value);
    return true;
}

bool HDF_setInt(HDF_T H, const char *name, long long value) {
    char number[24];
    *std::to_chars(number, number + sizeof number - 1, value).ptr = 0;
    return HDF_setValue(H, name, number);
}

HDF_T HDF_makeNode(HDF_T H, const char *name) {
    ASSERT(H);
    return _create(H, name);
}

bool HDF_vsetFormat(HDF_T H, const char *format, va_list ap) {
    ASSERT(H);
    if (!format) return _fail(H, "Invalid format: null");
    char *text = Str_vcat(format, ap);
    char *equals = strchr(text, '=');
    bool ok;
    if (!equals) {
        ok = _fail(H, "Invalid format '%s': no '='", text);
    } else {
        *equals = 0;
        ok = HDF_setValue(H, Str_trim(text), equals + 1);
    }
    Mem_free(text);
    return ok;
}

bool HDF_setFormat(HDF_T H, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    bool ok = HDF_vsetFormat(H, format, ap);
    va_end(ap);
    return ok;
}

void HDF_setObjValue(HDF_T H, const char *value) {
    ASSERT(H);
    H->isLink = false;
    H->hasValue = value != nullptr;
    H->value = value ? value : "";
}

bool HDF_setLink(HDF_T H, const char *name, const char *target) {
    ASSERT(H);
    _Segments segments;
    if (!_split(H, target, segments)) return false;
    HDF_S *node = _create(H, name);
    if (!node) return false;
    node->isLink = true;
    node->hasValue = false;
    node->value = target;
    return true;
}

HDF_T HDF_getNode(HDF_T H, const char *name) {
    ASSERT(H);
    return _lookup(H, name);
}

HDF_T HDF_getChild(HDF_T H, const char *name, size_t length) {
    ASSERT(H);
    HDF_S *h = H->isLink ? _follow(H, 0) : H;
    if (!h || !(h = _child(h, std::string_view(name, length)))) return nullptr;
    return h->isLink ? _follow(h, 0) : h;
}

const char *HDF_getValue(HDF_T H, const char *name, const char *defaultValue) {
    ASSERT(H);
    HDF_S *node = _lookup(H, name);
    return node && node->hasValue ? node->value.c_str() : defaultValue;
}

long long HDF_getInt(HDF_T H, const char *name, long long defaultValue) {
    const char *value = HDF_getValue(H, name, nullptr);
    if (!value) return defaultValue;
    char *end;
    errno = 0;
    long long n = strtoll(value, &end, 10);
    if (end == value || errno == ERANGE) return defaultValue;
    return n;
}

const char *HDF_objName(HDF_T H) {
    ASSERT(H);
    return H->name.c_str();
}

const char *HDF_objValue(HDF_T H) {
    ASSERT(H);
    HDF_S *node = H->isLink ? _follow(H, 0) : H;
    return node && node->hasValue ? node->value.c_str() : nullptr;
}

HDF_T HDF_getObj(HDF_T H, const char *name) {
    ASSERT(H);
    _Segments segments;
    if (!_split(H, name, segments, false)) return nullptr;
    HDF_S *node = H;
    for (auto segment : segments) {
        node = _follow(node, 0);
        if (!node || !(node = _child(node, segment))) return nullptr;
    }
    return node;
}

size_t HDF_objValueSize(HDF_T H) {
    ASSERT(H);
    HDF_S *node = H->isLink ? _follow(H, 0) : H;
    return node && node->hasValue ? node->value.size() : 0;
}

bool HDF_appendObjValue(HDF_T H, const char *data, size_t length) {
    ASSERT(H);
    if (H->isLink) return false;
    H->hasValue = true;
    H->value.append(data, length);
    return true;
}

void HDF_setFill(HDF_T H, void (*fill)(HDF_T node, void *context), void *context) {
    ASSERT(H);
    ASSERT(fill);
    H->fill = fill;
    H->fillContext = context;
}

HDF_T HDF_objChild(HDF_T H) {
    ASSERT(H);
    HDF_S *node = _follow(H, 0);
    if (node) _ready(node);
    return node && !node->children.empty() ? node->children.front().get() : nullptr;
}

HDF_T HDF_objNext(HDF_T H) {
    ASSERT(H);
    if (!H->parent || H->position + 1 >= H->parent->children.size()) return nullptr;
    return H->parent->children[H->position + 1].get();
}

int HDF_childCount(HDF_T H) {
    ASSERT(H);
    HDF_S *node = _follow(H, 0);
    if (node) _ready(node);
    return node ? (int)node->children.size() : 0;
}

char *HDF_objPath(HDF_T H) {
    ASSERT(H);
    return Str_dup(_path(H).c_str());
}

bool HDF_copy(HDF_T dest, const char *name, HDF_T src) {
    ASSERT(dest);
    ASSERT(src);
    std::unique_ptr<HDF_S> copy = _clone(src); // detached first: src may lie inside dest
    HDF_S *node = _create(dest, name);
    if (!node) return false;
    if (node->depth + _height(copy.get()) > HDF_MAX_DEPTH)
        return _fail(dest, "Cannot copy to '%s': deeper than %d levels", name, HDF_MAX_DEPTH);
    _merge(node, copy.get());
    return true;
}

bool HDF_remove(HDF_T H, const char *name) {
    ASSERT(H);
    _Segments segments;
    if (!_split(H, name, segments, false)) return false;
    HDF_S *node = H;
    for (auto segment : segments) {
        node = _follow(node, 0);
        if (!node || !(node = _child(node, segment))) return false;
    }
    HDF_S *parent = node->parent;
    size_t position = node->position;
    if (parent->index) parent->index->erase(std::string_view(node->name));
    parent->children.erase(parent->children.begin() + (long)position);
    for (size_t i = position; i < parent->children.size(); i++) parent->children[i]->position = i;
    return true;
}

bool HDF_readString(HDF_T H, const char *text) {
    ASSERT(H);
    if (!text) return _fail(H, "<string>: no text");
    _Reader R = {_root(H), "<string>", nullptr, 0};
    return _read(R, H, text);
}

bool HDF_readFile(HDF_T H, const char *path) {
    ASSERT(H);
    if (!path || !*path) return _fail(H, "HDF file name is empty");
    _Reader R = {_root(H), "<file>", nullptr, 0};
    return _readFile(R, H, path, nullptr, 0);
}

char *HDF_writeString(HDF_T H) {
    ASSERT(H);
    std::string out;
    _write(H, out);
    return Str_dup(out.c_str());
}

const char *HDF_getError(HDF_T H) {
    ASSERT(H);
    return _root(H)->error.c_str();
}

char *HDF_searchPath(HDF_T H, const char *path, const char *relativeTo) {
    ASSERT(H);
    if (!path || !*path) return nullptr;
    if (*path == '/') return File_isFile(path) && File_isReadable(path) ? Str_dup(path) : nullptr;
    auto found = [](const std::string &p) {
        return File_isFile(p.c_str()) && File_isReadable(p.c_str());
    };
    HDF_S *loadpaths = _lookup(_root(H), "hdf.loadpaths");
    if (loadpaths) {
        _ready(loadpaths);
        for (const auto &c : loadpaths->children) {
            const char *dir = HDF_objValue(c.get());
            if (!dir || !*dir) continue;
            std::string p = std::string(dir) + (dir[strlen(dir) - 1] == '/' ? "" : "/") + path;
            if (found(p)) return Str_dup(p.c_str());
        }
    }
    if (relativeTo) {
        std::string p(relativeTo);
        size_t slash = p.rfind('/');
        if (slash != std::string::npos) {
            p = p.substr(0, slash + 1) + path;
            if (found(p)) return Str_dup(p.c_str());
        }
    }
    return nullptr;
}

char *HDF_loadText(const char *path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    FILE *f = File_fopen(path, "r");
    if (!f) return nullptr;
    std::string text;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (text.size() + n > (size_t)HDF_MAX_FILE) {
            fclose(f);
            errno = EFBIG;
            return nullptr;
        }
        text.append(buffer, n);
    }
    bool failed = ferror(f);
    int saved = errno;
    fclose(f);
    if (failed) {
        errno = saved ? saved : EIO;
        return nullptr;
    }
    if (text.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return Str_dup(text.c_str());
}
