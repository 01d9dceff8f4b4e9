#include "serverpages/Template.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions/Exception.h"
#include "serverpages/Escape.h"
#include "system/Mem.h"

// Blocks, macro bodies and run-time parses rendered inside one another at most this deep
#define TEMPLATE_MAX_RENDER_DEPTH 1000
// Escaped texts up to this long are kept for a call that escapes the same text again
#define ESCAPED_KEPT 1024

namespace {

/* ---------------------------------------------------------------- The parsed tree */

enum class Op {
    Text,
    Number,
    Var,
    Not,
    Negate,
    ToNumber,
    Exists,
    Mul,
    Div,
    Mod,
    Add,
    Sub,
    Lt,
    Le,
    Gt,
    Ge,
    Eq,
    Ne,
    And,
    Or,
    Comma,
    Call
};

enum Builtin { Registered, Len, Subcount, Name, Slice, Find, Length, Abs, Max, Min, First, Last };

const struct {
    const char *name;
    Builtin id;
    int arity;
    bool needsVariable;
} _builtins[] = {
    {"len", Len, 1, false},          {"subcount", Subcount, 1, true},
    {"name", Name, 1, true},         {"string.slice", Slice, 3, false},
    {"string.find", Find, 2, false}, {"string.length", Length, 1, false},
    {"abs", Abs, 1, false},          {"max", Max, 2, false},
    {"min", Min, 2, false},          {"first", First, 1, true},
    {"last", Last, 1, true},
};

struct Expr;
using ExprP = std::unique_ptr<Expr>;

struct Segment {
    std::string name; // a plain segment
    ExprP index;      // or a [expr] segment
};

struct Expr {
    Op op;
    int height = 1;
    std::string text;             // Text literal; the function's name for Call
    long long number = 0;         // Number literal
    std::vector<Segment> path;    // Var
    ExprP left, right;            // operands
    Builtin builtin = Registered; // Call
    Template_Function function = nullptr;
    bool escapes = false; // the function's kind when the call was parsed
    std::vector<ExprP> args;
    bool grouped = false; // written in parentheses
};

enum class Cmd { Text, Var, Name, Lvar, Alt, If, Each, With, Loop, Set, Call, Linclude, Escape, Evar };

/* How output is escaped: not at all, or for HTML, JavaScript strings or URLs */
enum class Esc { Unset, None, Html, Js, Url };

struct Node;
using NodeP = std::unique_ptr<Node>;
using Nodes = std::vector<NodeP>;

struct Macro {
    std::string name;
    std::vector<std::string> params;
    Nodes body;
};

struct Branch {
    ExprP condition; // null for else
    Nodes body;
};

struct Node {
    Cmd cmd;
    const char *file;
    int line;
    std::string text; // Text; the local's name for each, with and loop
    ExprP expr;       // the argument; each/with source; set value; loop start
    ExprP target;     // set target; loop end
    ExprP step;       // loop step, may be null
    Nodes body;
    std::vector<Branch> branches; // if
    Macro *macro = nullptr;       // call
    std::vector<ExprP> args;
    bool raw = false; // uvar
};

/* The status of a file a parse read, to tell whether a parse is still current */
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime = 0, ctime = 0;
    bool operator==(const Stamp &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime &&
               ctime == o.ctime;
    }
};

/* A file's status as a stamp */
void _stampOf(const struct stat &st, Stamp &s) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctime = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

/* The status of the file at path into s; false when there is none, or it is not a regular
 * file where file is asked for */
bool _stamp(const char *path, Stamp &s, bool file = false) {
    struct stat st;
    if (stat(path, &st) != 0 || (file && !S_ISREG(st.st_mode))) return false;
    _stampOf(st, s);
    return true;
}

/* What one parse produced: the nodes, the file names and macros they point to, and the
 * files it read. Once parsed, a program is only read, so renderings on many threads can
 * share it */
struct Program {
    Nodes nodes;
    std::set<std::string> files; // names the nodes point to, each kept once
    const char *file(const std::string &name) { return files.insert(name).first->c_str(); }
    std::vector<std::unique_ptr<Macro>> macroStore; // every macro it defines
    std::map<std::string, Macro *> macros;          // by name, the last definition
    struct Dependency {
        std::string name, relativeTo, path; // an include as written, and where it was found
        Stamp stamp;
    };
    std::vector<Dependency> dependencies;
    Stamp stamp;            // of the template file
    bool cacheable = true;  // false when the parse read the data set (evar, computed include)
    size_t bytes = 0;       // template text parsed, the measure of its size in the cache
};
using ProgramP = std::shared_ptr<Program>;

/* ---------------------------------------------------------------- Values */

/* A value of an expression. Texts read from the data set or from the template are views
 * of the text where it lies, valid while the expression is evaluated; only computed
 * texts are owned. */
struct Value {
    enum Type { Text, Number, Var } type = Text;
    long long number = 0;
    bool missing = false; // a variable without a value
    bool escaped = false; // the result of an escaping function
    bool owned = false;
    std::string own;
    const char *ptr = "";
    size_t len = 0;
    std::string_view text() const {
        return owned ? std::string_view(own) : std::string_view(ptr, len);
    }
    /* The text, always followed by a NUL */
    const char *c_str() const { return owned ? own.c_str() : ptr; }
    /* Makes a view an owned copy, for a value that outlives the expression */
    void keep() {
        if (owned || type == Number) return;
        own.assign(ptr, len);
        owned = true;
    }
};

struct Local {
    enum Kind { Alias, Counter, Constant } kind;
    std::string name;
    Local(Kind kind, std::string name) : kind(kind), name(std::move(name)) {}
    HDF_T node = nullptr; // Alias: the node, or null ...
    std::string path;     // ... then its full name
    Value value;          // Constant, owned
    long long count = 0;  // Counter
    bool first = false, last = false;
};

/* Where a variable leads */
struct Ref {
    Local *local = nullptr; // a counter or a constant
    HDF_T base = nullptr;   // the rest is relative to this node ...
    std::string basePath;   // ... or, when there is none, to this full name
    std::string rest;       // dotted, may be empty ...
    // ... or, for a name written in the template and resolved without its dotted rest,
    // the path whose segments from "from" on lead on from the base
    const std::vector<Segment> *segments = nullptr;
    size_t from = 0;
    bool nothing = false;   // the name goes on below a local that has no children
    bool empty = false;     // a computed segment is empty: the name leads nowhere
};

/* A text read as a number: decimal or 0x hexadecimal, with an optional sign and leading
 * blanks; false for any other text */
bool _parseNumber(std::string_view s, long long &n) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    if (s.size() - i > 64) return false; // no number is that long
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    unsigned long long u = 0;
    int base = 10;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return false;
    for (; i < s.size(); i++) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        u = u * (unsigned)base + (unsigned)d; // wraps for absurd lengths, never faults
    }
    n = (long long)(negative ? 0ULL - u : u);
    return true;
}

long long _toNumber(const Value &v) {
    if (v.type == Value::Number) return v.number;
    long long n;
    return _parseNumber(v.text(), n) ? n : 0;
}

/* The text of v; a number is written into buffer */
std::string_view _textOf(const Value &v, std::string &buffer) {
    if (v.type != Value::Number) return v.text();
    buffer = std::to_string(v.number);
    return buffer;
}

bool _isTrue(const Value &v) {
    if (v.type == Value::Number) return v.number != 0;
    if (v.missing) return false;
    long long n;
    if (_parseNumber(v.text(), n)) return n != 0;
    return !v.text().empty();
}

Value _number(long long n) {
    Value v;
    v.type = Value::Number;
    v.number = n;
    return v;
}

Value _text(std::string s) {
    Value v;
    v.own = std::move(s);
    v.owned = true;
    return v;
}

Value _view(const char *p, size_t n) {
    Value v;
    v.ptr = p;
    v.len = n;
    return v;
}

/* Make v a number or a view in place: every step of an expression does, and a fresh
 * Value would move its string each time */
void _setNumber(Value &v, long long n) {
    v.type = Value::Number;
    v.number = n;
    v.missing = v.escaped = v.owned = false;
    v.own.clear();
    v.ptr = "";
    v.len = 0;
}

void _setView(Value &v, const char *p, size_t n) {
    v.type = Value::Text;
    v.number = 0;
    v.missing = v.escaped = v.owned = false;
    v.own.clear();
    v.ptr = p;
    v.len = n;
}

/* Arithmetic that wraps instead of overflowing */
long long _wrap(unsigned long long n) {
    return (long long)n;
}

Esc _escMode(std::string_view s) {
    auto is = [&](const char *name) {
        return s.size() == strlen(name) && strncasecmp(s.data(), name, s.size()) == 0;
    };
    if (is("html")) return Esc::Html;
    if (is("js")) return Esc::Js;
    if (is("url")) return Esc::Url;
    if (is("none")) return Esc::None;
    return Esc::Unset;
}

} // namespace

struct Template_S {
    HDF_T hdf;
    std::vector<ProgramP> programs; // parsed so far, rendered in order
    Program scratch;                // names and macros of texts parsed while rendering
    std::map<std::string, Macro *> macros; // every macro known to later parses
    // Callable functions by name, with whether each escapes; shared between templates
    // until one registers another (Template_shareFunctions)
    struct Functions {
        std::map<std::string, std::pair<Template_Function, bool>> byName;
        std::string key; // names, addresses and kinds, as a parse's cache key holds them
    };
    std::shared_ptr<const Functions> functions = std::make_shared<const Functions>();
    std::string tag; // "<?" and the command prefix, read from Config.TagStart at a parse
    std::string error;
    // A function was registered after a parse: a call's kind is looked up when it runs,
    // not taken from the parse
    bool lateFunctions = false;
    void readTag() {
        const char *start = HDF_getValue(hdf, "Config.TagStart", nullptr);
        tag = std::string("<?") + (start && *start ? start : "cs");
    }
};

namespace {

/* ---------------------------------------------------------------- Evaluation and rendering */

/* Copies n bytes: the short pieces between commands in two overlapping moves, without a
 * call, and the shortest byte by byte */
__attribute__((always_inline)) static inline void _copy(char *to, const char *from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        memcpy(&a, from, 8);
        memcpy(&b, from + n - 8, 8);
        memcpy(to, &a, 8);
        memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        memcpy(&a, from, 4);
        memcpy(&b, from + n - 4, 4);
        memcpy(to, &a, 4);
        memcpy(to + n - 4, &b, 4);
    } else if (n > 0 && n < 4) { // a number's few digits: first, middle and last byte
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    } else {
        memcpy(to, from, n);
    }
}

class Renderer {
  public:
    /* Output is gathered in the room bytes at buffer and handed over when they are full
     * and at flush; a renderer without output (one that evaluates while parsing) has none */
    Renderer(Template_S &T, Template_Output output, void *context, int nesting,
             char *buffer = nullptr, size_t room = 0)
        : T(T), output(output), context(context), nesting(nesting), buffer(buffer), room(room) {}

    bool render(const Nodes &nodes);
    bool eval(const Expr &e, Value &v);
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool flush();

    const char *file = "";
    int line = 0;

  private:
    Template_S &T;
    Template_Output output;
    void *context;
    int nesting; // run-time parses inside one another
    char *buffer;
    size_t room, used = 0;
    unsigned long flushes = 0; // hand-overs of the gathered output so far
    // The last text each of a few escaping calls wrote, by the call: see emitEscapingCall
    struct _Escaped {
        const Expr *call = nullptr;
        Escape_Mode mode = Escape_Html;
        std::string input, output;
    } escaped[4];
    // The node a plain name of the rendered program led to last time, by the variable. The
    // data set changes during a rendering only through set, which starts a new epoch; within
    // one the same variable leads to the same node (or to none). The variables of a text
    // parsed while rendering are not remembered: they are freed after it, and new ones could
    // take their places
    struct _Found {
        const Expr *var = nullptr;
        unsigned long epoch = 0;
        HDF_T node = nullptr;
    } found[8];
    unsigned long epoch = 0;
    const int outer = nesting; // the rendered program's nesting
    HDF_T rootChild(const Expr &var) {
        const std::string &name = var.path[0].name;
        if (nesting != outer) return HDF_getChild(T.hdf, name.data(), name.size());
        _Found &f = found[((uintptr_t)&var >> 4) % (sizeof found / sizeof *found)];
        if (f.var == &var && f.epoch == epoch) return f.node;
        HDF_T node = HDF_getChild(T.hdf, name.data(), name.size());
        f = {&var, epoch, node};
        return node;
    }
    bool broken = false; // the output failed
    int depth = 0;
    long long steps = 0;
    long long work = 0; // bytes built, copied, compared and written
    int calls = 0;
    std::deque<Local> locals; // where they stay while they are in scope ...
    std::vector<Local *> scope; // ... and the same, for a quick search from the innermost
    Local &push(Local &&l) {
        locals.push_back(std::move(l));
        scope.push_back(&locals.back());
        return locals.back();
    }
    void pop() {
        scope.pop_back();
        locals.pop_back();
    }
    Esc varMode = Esc::Unset; // Config.VarEscapeMode: how var escapes by default
    Esc blockMode = Esc::Unset; // of the innermost escape block
    Esc filter = Esc::Unset;    // escapes all output of an evar or lvar inside a block

    bool charge(size_t bytes);
    void readVarMode() { varMode = _escMode(HDF_getValue(T.hdf, "Config.VarEscapeMode", "")); }
    /* Writes s: most pieces fit the gathered output and take the path inlined here */
    __attribute__((always_inline)) bool emit(std::string_view s) {
        if ((filter == Esc::Unset || filter == Esc::None) && output && s.size() <= room - used &&
            work + (long long)s.size() <= TEMPLATE_MAX_WORK) {
            work += (long long)s.size();
            _copy(buffer + used, s.data(), s.size());
            used += s.size();
            return true;
        }
        return emitSlow(s);
    }
    bool emitSlow(std::string_view s);
    bool hand(const char *data, size_t length);
    bool emitEscaped(std::string_view s, Esc mode);
    bool emitEscapes(std::string_view s, Escape_Mode mode, int charges = 1);
    bool emitEscapingCall(const Expr &e, Escape_Mode mode);
    bool emitValue(const Value &v, bool raw);
    bool emitNumber(long long n);
    bool renderFiltered(const Nodes &nodes);
    bool setLocal(Local &l, Value &v);
    bool appendSet(const Node &n, Ref &target, bool &done);
    bool renderNode(const Node &n);
    bool renderCommand(const Node &n);
    bool resolve(const std::vector<Segment> &path, Ref &ref, bool named = false);
    HDF_T nodeOf(const Ref &ref);
    bool evalVar(const Expr &e, Value &v);
    bool evalCall(const Expr &e, Value &v);
    bool evalOperator(const Expr &e, Value &v);
    bool numberAt(const Expr &e, long long &n);
    /* numberAt, with its usual operands (a literal, a counter read as it is or with #)
     * answered here without a call */
    __attribute__((always_inline)) bool operand(const Expr &e, long long &n) {
        if (e.op == Op::Number) {
            n = e.number;
            return true;
        }
        const Expr &v = e.op == Op::ToNumber ? *e.left : e;
        if (v.op == Op::Var && v.path.size() == 1 && !v.path[0].index) {
            Local *l = findLocal(v.path[0].name);
            if (!l || l->kind != Local::Counter) return false;
            n = l->count;
            return true;
        }
        return numberAt(e, n);
    }
    bool renderParsed(const std::string &text, const std::string &name, bool filtered);
    bool step();

  public:
    void start() { readVarMode(); }
    Local *findLocal(const std::string &name) {
        for (size_t k = scope.size(); k-- > 0;)
            if (scope[k]->name.size() == name.size() && scope[k]->name == name) return scope[k];
        return nullptr;
    }
};

/* ---------------------------------------------------------------- Parser */

class Parser {
  public:
    Parser(Template_S &T, Program &P, const char *file, int nesting)
        : T(T), P(P), file(file), nesting(nesting) {}
    bool parse(std::string_view text, Nodes &out);

  private:
    Template_S &T;
    Program &P; // where names, macros and dependencies go
    const char *file;
    int nesting;
    int line = 1;

    enum Kind { If, Each, With, Loop, Def, Alt, Escape };
    struct Frame {
        Kind kind;
        int line;
        Nodes *target;
        Node *node;
    };
    std::vector<Frame> frames;

    bool fail(int at, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    bool command(std::string_view s, int at, Nodes &root);
    Nodes &target(Nodes &root) { return frames.empty() ? root : *frames.back().target; }
    NodeP make(Cmd cmd, int at) {
        auto n = std::make_unique<Node>();
        n->cmd = cmd;
        n->file = file;
        n->line = at;
        return n;
    }
    bool parseInline(Renderer &R, const Expr &e, int at, bool asFile, Nodes &into);

    // expressions
    std::string_view src; // the argument being read
    size_t pos = 0;
    int exprDepth = 0;
    int exprLine = 0;
    std::string exprError;
    bool exprFail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void blanks() {
        while (pos < src.size() &&
               (src[pos] == ' ' || src[pos] == '\t' || src[pos] == '\r' || src[pos] == '\n'))
            pos++;
    }
    bool accept(const char *token) {
        blanks();
        size_t n = strlen(token);
        if (src.substr(pos, n) != token) return false;
        pos += n;
        return true;
    }
    // the text at the current position, for messages
    std::string near() { return std::string(src.substr(pos, 20)); }
    bool atEnd() {
        blanks();
        return pos >= src.size();
    }
    ExprP binary(Op op, ExprP l, ExprP r);
    ExprP parseComma();
    ExprP parseOr();
    ExprP parseAnd();
    ExprP parseEquality();
    ExprP parseRelation();
    ExprP parseSum();
    ExprP parseProduct();
    ExprP parseUnary();
    ExprP parsePrimary();
    bool parseName(std::string &name);
    ExprP parsePath(std::string first);
    ExprP expression(std::string_view text, int at);
    bool begin(std::string_view text, int at) {
        src = text;
        pos = 0;
        exprDepth = 0;
        exprLine = at;
        exprError.clear();
        return true;
    }
    bool finish(const char *what);
    bool parseArgs(std::vector<ExprP> &args);
};

static bool _isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static bool _isNameChar(char c) {
    return _isNameStart(c) || (c >= '0' && c <= '9');
}

bool Parser::fail(int at, const char *fmt, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    T.error = std::string(file) + ":" + std::to_string(at) + ": " + buffer;
    return false;
}

bool Parser::exprFail(const char *fmt, ...) {
    if (!exprError.empty()) return false; // keep the first
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    exprError = buffer;
    return false;
}

ExprP Parser::binary(Op op, ExprP l, ExprP r) {
    if (!l || !r) return nullptr;
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->height = std::max(l->height, r->height) + 1;
    if (e->height > TEMPLATE_MAX_EXPRESSION)
        return exprFail("nested deeper than %d", TEMPLATE_MAX_EXPRESSION), nullptr;
    e->left = std::move(l);
    e->right = std::move(r);
    return e;
}

/* "a, b": both evaluated, the value is the last */
ExprP Parser::parseComma() {
    ExprP e = parseOr();
    while (e && accept(",")) e = binary(Op::Comma, std::move(e), parseOr());
    return e;
}

ExprP Parser::parseOr() {
    if (++exprDepth > TEMPLATE_MAX_EXPRESSION)
        return exprFail("nested deeper than %d", TEMPLATE_MAX_EXPRESSION), nullptr;
    ExprP e = parseAnd();
    while (e && accept("||")) e = binary(Op::Or, std::move(e), parseAnd());
    exprDepth--;
    return e;
}

ExprP Parser::parseAnd() {
    ExprP e = parseEquality();
    while (e && accept("&&")) e = binary(Op::And, std::move(e), parseEquality());
    return e;
}

ExprP Parser::parseEquality() {
    ExprP e = parseRelation();
    while (e) {
        if (accept("=="))
            e = binary(Op::Eq, std::move(e), parseRelation());
        else if (accept("!="))
            e = binary(Op::Ne, std::move(e), parseRelation());
        else
            break;
    }
    return e;
}

ExprP Parser::parseRelation() {
    ExprP e = parseSum();
    while (e) {
        if (accept("<="))
            e = binary(Op::Le, std::move(e), parseSum());
        else if (accept(">="))
            e = binary(Op::Ge, std::move(e), parseSum());
        else if (accept("<"))
            e = binary(Op::Lt, std::move(e), parseSum());
        else if (accept(">"))
            e = binary(Op::Gt, std::move(e), parseSum());
        else
            break;
    }
    return e;
}

ExprP Parser::parseSum() {
    ExprP e = parseProduct();
    while (e) {
        if (accept("+"))
            e = binary(Op::Add, std::move(e), parseProduct());
        else if (accept("-"))
            e = binary(Op::Sub, std::move(e), parseProduct());
        else
            break;
    }
    return e;
}

ExprP Parser::parseProduct() {
    ExprP e = parseUnary();
    while (e) {
        if (accept("*"))
            e = binary(Op::Mul, std::move(e), parseUnary());
        else if (accept("/"))
            e = binary(Op::Div, std::move(e), parseUnary());
        else if (accept("%"))
            e = binary(Op::Mod, std::move(e), parseUnary());
        else
            break;
    }
    return e;
}

ExprP Parser::parseUnary() {
    Op op;
    if (accept("!"))
        op = Op::Not;
    else if (accept("-"))
        op = Op::Negate;
    else if (accept("#"))
        op = Op::ToNumber;
    else if (accept("?"))
        op = Op::Exists;
    else
        return parsePrimary();
    if (++exprDepth > TEMPLATE_MAX_EXPRESSION)
        return exprFail("nested deeper than %d", TEMPLATE_MAX_EXPRESSION), nullptr;
    ExprP operand = parseUnary();
    exprDepth--;
    if (!operand) return nullptr;
    if (op == Op::Negate && operand->op == Op::Number) { // a negative literal
        operand->number = _wrap(0ULL - (unsigned long long)operand->number);
        return operand;
    }
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->height = operand->height + 1;
    e->left = std::move(operand);
    return e;
}

bool Parser::parseName(std::string &name) {
    blanks();
    size_t start = pos;
    if (pos < src.size() && _isNameStart(src[pos]))
        while (pos < src.size() && _isNameChar(src[pos])) pos++;
    name.assign(src.substr(start, pos - start));
    return !name.empty();
}

/* The rest of a variable after its first segment, or a function call */
ExprP Parser::parsePath(std::string first) {
    auto e = std::make_unique<Expr>();
    e->op = Op::Var;
    e->path.push_back({std::move(first), nullptr});
    for (;;) {
        if (pos < src.size() && src[pos] == '.') {
            pos++;
            size_t start = pos;
            while (pos < src.size() && _isNameChar(src[pos])) pos++;
            if (pos == start) return exprFail("expected a name after '.'"), nullptr;
            e->path.push_back({std::string(src.substr(start, pos - start)), nullptr});
        } else if (pos < src.size() && src[pos] == '[') {
            pos++;
            ExprP index = parseComma();
            if (!index) return nullptr;
            if (!accept("]")) return exprFail("missing ']'"), nullptr;
            e->height = std::max(e->height, index->height + 1);
            e->path.push_back({std::string(), std::move(index)});
        } else {
            break;
        }
    }
    size_t save = pos;
    if (!accept("(")) {
        pos = save;
        return e;
    }
    // a function call: the path is its name
    std::string name;
    for (auto &s : e->path) {
        if (s.index) return exprFail("bad function name"), nullptr;
        name += (name.empty() ? "" : ".") + s.name;
    }
    auto call = std::make_unique<Expr>();
    call->op = Op::Call;
    call->text = name;
    int arity = 1;
    bool needsVariable = false;
    bool known = false;
    for (auto &b : _builtins)
        if (name == b.name) {
            call->builtin = b.id;
            arity = b.arity;
            needsVariable = b.needsVariable;
            known = true;
        }
    if (!known) {
        auto f = T.functions->byName.find(name);
        if (f == T.functions->byName.end())
            return exprFail("unknown function '%s'", name.c_str()), nullptr;
        call->function = f->second.first;
        call->escapes = f->second.second;
    }
    if (!parseArgs(call->args)) return nullptr;
    if ((int)call->args.size() != arity)
        return exprFail("'%s' takes %d argument%s, not %zu", name.c_str(), arity,
                        arity == 1 ? "" : "s", call->args.size()),
               nullptr;
    for (auto &a : call->args) {
        if (needsVariable && a->op != Op::Var)
            return exprFail("'%s' needs a variable", name.c_str()), nullptr;
        call->height = std::max(call->height, a->height + 1);
    }
    return call;
}

/* Arguments after '(' up to the closing ')' */
bool Parser::parseArgs(std::vector<ExprP> &args) {
    if (accept(")")) return true;
    for (;;) {
        ExprP a = parseOr();
        if (!a) return false;
        args.push_back(std::move(a));
        if (accept(")")) return true;
        if (!accept(",")) return exprFail("missing ')'");
    }
}

ExprP Parser::parsePrimary() {
    blanks();
    if (pos >= src.size()) return exprFail("expected a value at the end"), nullptr;
    char c = src[pos];
    if (c == '(') {
        pos++;
        ExprP e = parseComma();
        if (e && !accept(")")) return exprFail("missing ')'"), nullptr;
        if (e) e->grouped = true;
        return e;
    }
    if (c == '"' || c == '\'') {
        size_t end = src.find(c, pos + 1);
        if (end == std::string_view::npos) return exprFail("unterminated string"), nullptr;
        auto e = std::make_unique<Expr>();
        e->op = Op::Text;
        e->text.assign(src.substr(pos + 1, end - pos - 1));
        pos = end + 1;
        return e;
    }
    if (c >= '0' && c <= '9') {
        size_t start = pos;
        int base = 10;
        if (c == '0' && pos + 1 < src.size() && (src[pos + 1] == 'x' || src[pos + 1] == 'X')) {
            base = 16;
            pos += 2;
        }
        while (pos < src.size() && isxdigit((unsigned char)src[pos]) &&
               (base == 16 || isdigit((unsigned char)src[pos])))
            pos++;
        if (pos < src.size() && _isNameChar(src[pos]))
            return exprFail("bad number '%.*s'", (int)(pos - start + 1), src.data() + start),
                   nullptr;
        std::string digits(src.substr(start, pos - start));
        errno = 0;
        char *end;
        unsigned long long n = strtoull(digits.c_str(), &end, base);
        if (errno == ERANGE || n > (unsigned long long)LLONG_MAX || *end)
            return exprFail("bad number '%s'", digits.c_str()), nullptr;
        auto e = std::make_unique<Expr>();
        e->op = Op::Number;
        e->number = (long long)n;
        return e;
    }
    if (c == '$') { // a variable whatever its name looks like: $0, $if
        size_t start = ++pos;
        while (pos < src.size() && _isNameChar(src[pos])) pos++;
        if (pos == start) return exprFail("expected a name after '$'"), nullptr;
        return parsePath(std::string(src.substr(start, pos - start)));
    }
    std::string name;
    if (parseName(name)) return parsePath(std::move(name));
    return exprFail("expected a value at '%s'", near().c_str()), nullptr;
}

/* A whole argument as one expression */
ExprP Parser::expression(std::string_view text, int at) {
    begin(text, at);
    ExprP e = parseComma();
    if (e && !atEnd()) {
        exprFail("unexpected '%s'", near().c_str());
        e.reset();
    }
    if (!e) fail(at, "bad expression '%.*s': %s", (int)text.size(), text.data(), exprError.c_str());
    return e;
}

/* Parses a template (a file, an include, a variable's value) into nodes in place */
bool Parser::parseInline(Renderer &R, const Expr &e, int at, bool asFile, Nodes &into) {
    Value v;
    R.file = file;
    R.line = at;
    // what the data set holds may differ at the next parse: such a parse is not kept
    if (!asFile || e.op != Op::Text) P.cacheable = false;
    if (!R.eval(e, v)) return false;
    if (nesting >= TEMPLATE_MAX_INCLUDE)
        return fail(at, "includes nested deeper than %d", TEMPLATE_MAX_INCLUDE);
    std::string buffer;
    std::string name(_textOf(v, buffer));
    if (!asFile) {
        if (name.empty()) return true;
        // its output is escaped as a whole inside an escape block
        NodeP node = make(Cmd::Evar, at);
        Parser inner(T, P, P.file(std::string(file) + ":" + std::to_string(at) + ": evar"),
                     nesting + 1);
        if (!inner.parse(name, node->body)) return false;
        into.push_back(std::move(node));
        return true;
    }
    char *path = HDF_searchPath(T.hdf, name.c_str(), file);
    if (!path) return fail(at, "include file '%s' not found", name.c_str());
    Program::Dependency dependency{name, file, path, {}};
    _stamp(path, dependency.stamp);
    char *text = HDF_loadText(path);
    if (!text) {
        fail(at, "cannot read include file '%s' -- %s", path, strerror(errno));
        Mem_free(path);
        return false;
    }
    P.dependencies.push_back(std::move(dependency));
    Parser inner(T, P, P.file(path), nesting + 1);
    Mem_free(path);
    size_t length = strlen(text);
    P.bytes += length;
    bool ok = inner.parse(std::string_view(text, length), into);
    Mem_free(text);
    return ok;
}

bool Parser::command(std::string_view s, int at, Nodes &root) {
    // the command word
    size_t n = 0;
    bool closing = !s.empty() && s[0] == '/';
    if (closing) n++;
    while (n < s.size() && s[n] >= 'a' && s[n] <= 'z') n++;
    std::string word(s.substr(0, n));
    // include! and linclude!: a missing file is an error, as it is for include and linclude
    if (n < s.size() && s[n] == '!' && (word == "include" || word == "linclude")) n++;
    std::string_view rest = s.substr(n);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    bool hasArg = !rest.empty() && rest[0] == ':';
    std::string_view arg = hasArg ? rest.substr(1) : rest;
    while (!arg.empty() && strchr(" \t\r\n", arg.front())) arg.remove_prefix(1);
    while (!arg.empty() && strchr(" \t\r\n", arg.back())) arg.remove_suffix(1);

    static const struct {
        const char *name;
        Kind kind;
    } blocks[] = {{"if", If},   {"each", Each}, {"with", With},     {"loop", Loop},
                  {"def", Def}, {"alt", Alt},   {"escape", Escape}};
    if (closing) {
        const char *opened = nullptr;
        for (auto &b : blocks)
            if (word.substr(1) == b.name) opened = b.name;
        if (!opened || !rest.empty())
            return fail(at, "unknown command '%.*s'", (int)s.size(), s.data());
        if (frames.empty()) return fail(at, "'%s' without '%s'", word.c_str(), opened);
        Frame &f = frames.back();
        if (strcmp(blocks[f.kind].name, opened) != 0)
            return fail(at, "'%s' does not close '%s' opened at line %d", word.c_str(),
                        blocks[f.kind].name, f.line);
        frames.pop_back();
        return true;
    }

    static const char *const withArgs[] = {"var",  "uvar",    "name",    "evar", "lvar",
                                           "alt",  "if",      "elif",    "elseif", "each",
                                           "with", "loop",    "set",     "def",  "call",
                                           "include", "linclude", "escape"};
    bool known = word == "else";
    for (auto w : withArgs) known = known || word == w;
    if (!known) {
        size_t end = std::min<size_t>(s.find_first_of(": \t\r\n"), 40);
        return fail(at, "unknown command '%.*s'", (int)std::min(end, s.size()), s.data());
    }
    if (word == "else") {
        if (!rest.empty()) return fail(at, "unexpected text after 'else'");
    } else if (!hasArg) {
        return fail(at, "missing ':' after '%s'", word.c_str());
    } else if (arg.empty()) {
        return fail(at, "missing argument of '%s'", word.c_str());
    }
    if (frames.size() >= TEMPLATE_MAX_NESTING &&
        (word == "if" || word == "each" || word == "with" || word == "loop" || word == "def" ||
         word == "alt" || word == "escape"))
        return fail(at, "blocks nested deeper than %d", TEMPLATE_MAX_NESTING);

    Nodes &out = target(root);
    auto push = [&](NodeP node, Kind kind, Nodes *body) {
        Node *raw = node.get();
        out.push_back(std::move(node));
        frames.push_back({kind, at, body ? body : &raw->body, raw});
    };
    // "name = expression" of each, with and loop; the expression text in arg
    auto local = [&](std::string &name) -> bool {
        begin(arg, at);
        if (!parseName(name) || !accept("=") || (pos < src.size() && src[pos] == '='))
            return fail(at, "expected 'name = ...' in '%s:%.*s'", word.c_str(), (int)arg.size(),
                        arg.data());
        arg = arg.substr(pos);
        while (!arg.empty() && strchr(" \t\r\n", arg.front())) arg.remove_prefix(1);
        return true;
    };

    if (word == "var" || word == "uvar" || word == "name" || word == "lvar" || word == "linclude") {
        Cmd cmd = word == "name"       ? Cmd::Name
                  : word == "lvar"     ? Cmd::Lvar
                  : word == "linclude" ? Cmd::Linclude
                                       : Cmd::Var;
        NodeP node = make(cmd, at);
        node->raw = word == "uvar";
        if (!(node->expr = expression(arg, at))) return false;
        if (cmd == Cmd::Name && node->expr->op != Op::Var)
            return fail(at, "'name' needs a variable");
        out.push_back(std::move(node));
    } else if (word == "escape") {
        NodeP node = make(Cmd::Escape, at);
        if (!(node->expr = expression(arg, at))) return false;
        push(std::move(node), Escape, nullptr);
    } else if (word == "evar" || word == "include") {
        ExprP e = expression(arg, at);
        if (!e) return false;
        if (word == "evar" && e->op != Op::Var) return fail(at, "'evar' needs a variable");
        Renderer R(T, nullptr, nullptr, nesting);
        R.file = file;
        if (!parseInline(R, *e, at, word == "include", out)) {
            if (T.error.empty()) T.error = "include failed";
            return false;
        }
    } else if (word == "if" || word == "alt") {
        NodeP node = make(word == "if" ? Cmd::If : Cmd::Alt, at);
        ExprP e = expression(arg, at);
        if (!e) return false;
        if (word == "alt") {
            node->expr = std::move(e);
            push(std::move(node), Alt, nullptr);
        } else {
            node->branches.push_back({std::move(e), {}});
            Nodes *body = &node->branches.back().body;
            push(std::move(node), If, body);
        }
    } else if (word == "elif" || word == "elseif" || word == "else") {
        if (frames.empty() || frames.back().kind != If)
            return fail(at, "'%s' outside 'if'", word.c_str());
        Node *node = frames.back().node;
        if (!node->branches.back().condition) return fail(at, "'%s' after 'else'", word.c_str());
        ExprP e;
        if (word != "else" && !(e = expression(arg, at))) return false;
        node->branches.push_back({std::move(e), {}});
        frames.back().target = &node->branches.back().body;
    } else if (word == "each" || word == "with") {
        NodeP node = make(word == "each" ? Cmd::Each : Cmd::With, at);
        if (!local(node->text)) return false;
        if (!(node->expr = expression(arg, at))) return false;
        if (node->expr->op != Op::Var) return fail(at, "'%s' needs a variable", word.c_str());
        push(std::move(node), word == "each" ? Each : With, nullptr);
    } else if (word == "loop") {
        NodeP node = make(Cmd::Loop, at);
        if (!local(node->text)) return false;
        std::vector<ExprP> parts;
        begin(arg, at);
        for (;;) {
            ExprP e = parseOr();
            if (!e) break;
            parts.push_back(std::move(e));
            if (!accept(",")) break;
        }
        if (exprError.empty() && !atEnd()) exprFail("unexpected '%s'", near().c_str());
        if (exprError.empty() && (parts.size() < 2 || parts.size() > 3))
            exprFail("expected 'from, to' or 'from, to, step'");
        if (!exprError.empty())
            return fail(at, "bad expression '%.*s': %s", (int)arg.size(), arg.data(),
                        exprError.c_str());
        node->expr = std::move(parts[0]);
        node->target = std::move(parts[1]);
        if (parts.size() == 3) node->step = std::move(parts[2]);
        push(std::move(node), Loop, nullptr);
    } else if (word == "set") {
        NodeP node = make(Cmd::Set, at);
        begin(arg, at);
        std::string first;
        if (!arg.empty() && (arg[0] == '"' || arg[0] == '\'')) {
            // a quoted name: its dotted segments as they are, blanks and all
            size_t end = arg.find(arg[0], 1);
            if (end != std::string_view::npos) {
                auto target = std::make_unique<Expr>();
                target->op = Op::Var;
                std::string_view name = arg.substr(1, end - 1);
                for (;;) {
                    size_t dot = name.find('.');
                    target->path.push_back({std::string(name.substr(0, dot)), nullptr});
                    if (dot == std::string_view::npos) break;
                    name.remove_prefix(dot + 1);
                }
                node->target = std::move(target);
                pos = end + 1;
            }
        } else if (parseName(first)) {
            node->target = parsePath(first);
        }
        if (!node->target || node->target->op != Op::Var || !accept("=") ||
            (pos < src.size() && src[pos] == '='))
            return fail(at, "expected 'variable = expression' in 'set:%.*s'", (int)arg.size(),
                        arg.data());
        if (!(node->expr = expression(arg.substr(pos), at))) return false;
        out.push_back(std::move(node));
    } else if (word == "def") {
        begin(arg, at);
        std::string name, param;
        if (!parseName(name))
            return fail(at, "expected a macro name in 'def:%.*s'", (int)arg.size(), arg.data());
        while (pos < src.size() && src[pos] == '.') {
            pos++;
            std::string more;
            if (!parseName(more))
                return fail(at, "bad macro name in 'def:%.*s'", (int)arg.size(), arg.data());
            name += "." + more;
        }
        auto macro = std::make_unique<Macro>();
        macro->name = name;
        if (!accept("(")) return fail(at, "missing '(' after macro name '%s'", name.c_str());
        if (!accept(")")) {
            for (;;) {
                if (!parseName(param))
                    return fail(at, "bad parameter list of macro '%s'", name.c_str());
                macro->params.push_back(param);
                if (accept(")")) break;
                if (!accept(",")) return fail(at, "bad parameter list of macro '%s'", name.c_str());
            }
        }
        if (!atEnd()) return fail(at, "unexpected text after macro '%s'", name.c_str());
        Macro *m = macro.get();
        P.macroStore.push_back(std::move(macro));
        T.macros[name] = m; // known inside its own body, so it may call itself
        P.macros[name] = m;
        frames.push_back({Def, at, &m->body, nullptr});
    } else if (word == "call") {
        NodeP node = make(Cmd::Call, at);
        begin(arg, at);
        std::string name, more;
        bool named = parseName(name);
        while (named && pos < src.size() && src[pos] == '.') {
            pos++;
            named = parseName(more);
            name += "." + more;
        }
        if (!named || !accept("("))
            return fail(at, "expected 'macro(arguments)' in 'call:%.*s'", (int)arg.size(),
                        arg.data());
        auto m = T.macros.find(name);
        if (m == T.macros.end()) return fail(at, "undefined macro '%s'", name.c_str());
        if (!parseArgs(node->args) || !atEnd()) {
            if (exprError.empty()) exprFail("unexpected '%s'", near().c_str());
            return fail(at, "bad expression '%.*s': %s", (int)arg.size(), arg.data(),
                        exprError.c_str());
        }
        node->macro = m->second;
        if (node->args.size() != node->macro->params.size())
            return fail(at, "macro '%s' takes %zu argument%s, not %zu", name.c_str(),
                        node->macro->params.size(), node->macro->params.size() == 1 ? "" : "s",
                        node->args.size());
        out.push_back(std::move(node));
    }
    return true;
}

bool Parser::parse(std::string_view text, Nodes &out) {
    Nodes parsed;
    size_t at = 0;
    auto countLines = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            if (text[i] == '\n') line++;
    };
    while (at < text.size()) {
        size_t open = text.find(T.tag, at);
        size_t textEnd = open == std::string_view::npos ? text.size() : open;
        if (textEnd > at) {
            NodeP node = make(Cmd::Text, line);
            node->text.assign(text.substr(at, textEnd - at));
            target(parsed).push_back(std::move(node));
            countLines(at, textEnd);
        }
        if (open == std::string_view::npos) break;
        int start = line;
        size_t b = open + T.tag.size();
        while (b < text.size() && strchr(" \t\r\n", text[b]) && text[b]) b++;
        size_t close = std::string_view::npos;
        if (b < text.size() && text[b] == '#') {
            close = text.find("?>", b);
        } else {
            // the first "?>" outside a quoted string
            for (size_t i = b; i + 1 < text.size(); i++) {
                char c = text[i];
                if (c == '"' || c == '\'') {
                    size_t q = text.find(c, i + 1);
                    if (q == std::string_view::npos) break;
                    i = q;
                } else if (c == '?' && text[i + 1] == '>') {
                    close = i;
                    break;
                }
            }
            if (close == std::string_view::npos) close = text.find("?>", b);
        }
        if (close == std::string_view::npos) return fail(start, "command not closed by '?>'");
        countLines(open, close);
        at = close + 2;
        std::string_view content = text.substr(b, close - b);
        while (!content.empty() && strchr(" \t\r\n", content.back())) content.remove_suffix(1);
        if (content.empty()) return fail(start, "empty command");
        if (content[0] == '#') continue;
        if (!command(content, start, parsed)) return false;
    }
    if (!frames.empty()) {
        static const char *const names[] = {"if", "each", "with", "loop", "def", "alt", "escape"};
        return fail(frames.back().line, "'%s' not closed", names[frames.back().kind]);
    }
    for (auto &n : parsed) out.push_back(std::move(n));
    return true;
}

/* ---------------------------------------------------------------- Renderer */

bool Renderer::fail(const char *fmt, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    T.error = std::string(file) + ":" + std::to_string(line) + ": " + buffer;
    return false;
}

bool Renderer::step() {
    if (++steps > TEMPLATE_MAX_STEPS)
        return fail("rendering takes more than %d steps", TEMPLATE_MAX_STEPS);
    return true;
}

/* Counts bytes built, copied, compared or written; a rendering does a bounded amount */
bool Renderer::charge(size_t bytes) {
    work += (long long)bytes;
    if (work > TEMPLATE_MAX_WORK)
        return fail("rendering handles more than %lld bytes", (long long)TEMPLATE_MAX_WORK);
    return true;
}

/* Hands output over; after a failure nothing more */
bool Renderer::hand(const char *data, size_t length) {
    if (broken || !output(context, data, length)) {
        if (!broken && T.error.empty()) T.error = "output failed";
        broken = true;
        return false;
    }
    return true;
}

bool Renderer::flush() {
    size_t n = used;
    used = 0;
    flushes++;
    return !n || hand(buffer, n);
}

bool Renderer::emitSlow(std::string_view s) {
    if (s.empty() || !output) return true;
    if (filter != Esc::Unset && filter != Esc::None) {
        Esc mode = filter;
        filter = Esc::Unset;
        bool ok = emitEscaped(s, mode);
        filter = mode;
        return ok;
    }
    if (!charge(s.size())) return false;
    if (s.size() > room - used) {
        if (!flush()) return false;
        if (s.size() > room) return hand(s.data(), s.size());
    }
    _copy(buffer + used, s.data(), s.size());
    used += s.size();
    return true;
}

/* The text up to its first NUL, where the text functions, which take C strings, stop */
static std::string_view _terminated(std::string_view s) {
    const void *nul = memchr(s.data(), 0, s.size());
    return nul ? s.substr(0, (size_t)((const char *)nul - s.data())) : s;
}

bool Renderer::emitEscaped(std::string_view s, Esc mode) {
    if (mode == Esc::Unset || mode == Esc::None) return emit(s);
    if (!charge(s.size())) return false;
    return emitEscapes(_terminated(s), mode == Esc::Html ? Escape_Html
                                       : mode == Esc::Js ? Escape_Js
                                                         : Escape_Url);
}

/* Writes s escaped for mode into the gathered output, a piece at a time, without building
 * it, and charges each piece charges times. Inside an evar or lvar in an escape block the
 * pieces go through emit, which escapes them once more as the block's output */
bool Renderer::emitEscapes(std::string_view s, Escape_Mode mode, int charges) {
    if (!output) return true;
    bool filtered = filter != Esc::Unset && filter != Esc::None;
    char piece[256];
    while (!s.empty()) {
        if (!filtered && room - used < 6 && !flush()) return false;
        char *to = filtered ? piece : buffer + used;
        size_t consumed;
        size_t n = Escape_into(mode, s.data(), s.size(), &consumed, to,
                               filtered ? sizeof piece : room - used);
        if (filtered) {
            if ((charges > 1 && !charge(n)) || !emit(std::string_view(piece, n))) return false;
        } else {
            if (!charge(n * (size_t)charges)) return false;
            used += n;
        }
        s.remove_prefix(consumed);
    }
    return true;
}

/* The mode of a call var prints as it is, when it is html_escape, js_escape or url_escape
 * of one argument (or another name registered for them as escaping) */
static bool _escapingCall(const Expr &e, Escape_Mode &mode) {
    if (e.op != Op::Call || e.builtin != Registered || !e.escapes || e.args.size() != 1)
        return false;
    if (e.function == Escape_html) mode = Escape_Html;
    else if (e.function == Escape_js) mode = Escape_Js;
    else if (e.function == Escape_url) mode = Escape_Url;
    else return false;
    return true;
}

/* var:html_escape(x) and its kin: what the call answers goes out as it is made, with the
 * charges and limits of the call and of its output */
bool Renderer::emitEscapingCall(const Expr &e, Escape_Mode mode) {
    Value a;
    if (!eval(*e.args[0], a)) return false;
    std::string text;
    std::string_view in = _textOf(a, text);
    if (!charge(in.size())) return false;
    in = _terminated(in);
    // An escape takes six bytes at most, so only a long text can grow past the limit
    if (in.size() > TEMPLATE_MAX_TEXT / 6 &&
        Escape_size(mode, in.data(), in.size()) > TEMPLATE_MAX_TEXT)
        return fail("text longer than %d bytes", TEMPLATE_MAX_TEXT);
    // A call that escapes the same text again (a title in every row of a loop) writes what
    // it wrote the last time, with the same charges; near a limit or the buffer's end the
    // escape is made anew, so that what fails fails at the same byte
    bool filtered = filter != Esc::Unset && filter != Esc::None;
    _Escaped &last = escaped[((uintptr_t)&e >> 4) % (sizeof escaped / sizeof *escaped)];
    if (!filtered && output && last.call == &e && last.mode == mode && last.input == in) {
        size_t n = last.output.size();
        if (n <= room - used && work + 2 * (long long)n <= TEMPLATE_MAX_WORK) {
            work += 2 * (long long)n; // charged as built and as written
            memcpy(buffer + used, last.output.data(), n);
            used += n;
            return true;
        }
    }
    size_t before = used;
    unsigned long flushed = flushes;
    if (!emitEscapes(in, mode, 2)) return false; // charged as built and as written
    if (!filtered && output && flushes == flushed && in.size() <= ESCAPED_KEPT) {
        last.call = &e;
        last.mode = mode;
        last.input.assign(in);
        last.output.assign(buffer + before, used - before);
    }
    return true;
}

/* Writes a number's digits */
bool Renderer::emitNumber(long long n) {
    static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";
    char digits[24]; // a long long's sign and digits, written from the end two at a time
    char *p = digits + sizeof digits;
    unsigned long long u = n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n;
    for (; u >= 100; u /= 100) {
        p -= 2;
        memcpy(p, pairs + 2 * (u % 100), 2);
    }
    if (u >= 10) {
        p -= 2;
        memcpy(p, pairs + 2 * u, 2);
    } else {
        *--p = (char)('0' + u);
    }
    if (n < 0) *--p = '-';
    return emit(std::string_view(p, (size_t)(digits + sizeof digits - p)));
}

/* The output of var and alt: escaped by the innermost escape block, else by
 * Config.VarEscapeMode; uvar, numbers and results of escaping functions go out as they
 * are */
bool Renderer::emitValue(const Value &v, bool raw) {
    if (v.type == Value::Number) return emitNumber(v.number); // as it is
    std::string buffer;
    std::string_view s = _textOf(v, buffer);
    if (raw || v.escaped || filter != Esc::Unset) return emit(s);
    return emitEscaped(s, blockMode != Esc::Unset ? blockMode : varMode);
}

/* Renders the output of an evar or lvar: escaped as a whole inside an escape block */
bool Renderer::renderFiltered(const Nodes &nodes) {
    Esc saved = filter;
    if (filter == Esc::Unset && blockMode != Esc::Unset && blockMode != Esc::None)
        filter = blockMode;
    bool ok = render(nodes);
    filter = saved;
    return ok;
}

/* Where path leads. The dotted rest of the name is built when named is set (or a
 * segment is computed); else a name written in the template is walked segment by
 * segment where it lies, so a plain variable costs no allocation */
bool Renderer::resolve(const std::vector<Segment> &path, Ref &ref, bool named) {
    // Only computed segments ([expr]) are built
    std::vector<std::string> computed;
    bool indexed = false;
    for (auto &s : path) indexed = indexed || s.index;
    if (indexed) {
        computed.reserve(path.size());
        for (auto &s : path) {
            if (!s.index) {
                computed.push_back(s.name);
                continue;
            }
            Value v;
            if (!eval(*s.index, v)) return false;
            std::string buffer;
            computed.emplace_back(_textOf(v, buffer));
        }
    }
    auto name = [&](size_t i) -> const std::string & {
        return indexed ? computed[i] : path[i].name;
    };
    for (size_t i = 0; i < path.size(); i++)
        if (name(i).empty()) ref.empty = true;
    size_t first = 0;
    Local *l = findLocal(name(0));
    if (l && l->kind != Local::Alias) {
        if (path.size() == 1) {
            ref.local = l;
            return true;
        }
        ref.nothing = true; // below a number or a text
    } else if (l) {
        ref.base = l->node;
        ref.basePath = l->path;
        first = 1;
    } else {
        ref.base = T.hdf;
    }
    if (!indexed && !named) {
        ref.segments = &path;
        ref.from = first;
        return true;
    }
    for (size_t i = first; i < path.size(); i++) {
        if (!ref.rest.empty()) ref.rest += '.';
        ref.rest += name(i);
    }
    return true;
}

HDF_T Renderer::nodeOf(const Ref &ref) {
    if (ref.local || ref.empty) return nullptr;
    if (ref.segments) {
        HDF_T node = ref.base;
        if (!node) {
            if (ref.nothing || ref.basePath.empty()) return nullptr;
            node = HDF_getNode(T.hdf, ref.basePath.c_str());
        }
        for (size_t i = ref.from; node && i < ref.segments->size(); i++) {
            const std::string &name = (*ref.segments)[i].name;
            node = HDF_getChild(node, name.data(), name.size());
        }
        return node;
    }
    if (ref.base) return ref.rest.empty() ? ref.base : HDF_getNode(ref.base, ref.rest.c_str());
    if (ref.nothing || ref.basePath.empty()) return nullptr;
    std::string name = ref.rest.empty() ? ref.basePath : ref.basePath + "." + ref.rest;
    return HDF_getNode(T.hdf, name.c_str());
}

/* A local's value as an expression sees it: a view of a text the local holds. Whoever
 * keeps it beyond the expression makes it its own (Value::keep) */
static Value _localValue(const Local &l) {
    if (l.kind == Local::Counter) return _number(l.count);
    if (l.value.type == Value::Number) return l.value;
    Value v = _view(l.value.own.c_str(), l.value.own.size());
    v.type = l.value.type;
    v.missing = l.value.missing;
    v.escaped = l.value.escaped;
    return v;
}

bool Renderer::evalVar(const Expr &e, Value &v) {
    HDF_T node;
    if (e.path.size() == 1 && !e.path[0].index && !e.path[0].name.empty()) {
        // A plain name, the usual variable: a local, or a child of the root
        const std::string &name = e.path[0].name;
        Local *l = findLocal(name);
        if (l && l->kind == Local::Counter) {
            _setNumber(v, l->count);
            return true;
        }
        if (l && l->kind != Local::Alias) {
            v = _localValue(*l);
            return true;
        }
        node = !l                ? rootChild(e)
               : l->node         ? l->node
               : l->path.empty() ? nullptr
                                 : HDF_getNode(T.hdf, l->path.c_str());
    } else {
        Ref ref;
        if (!resolve(e.path, ref)) return false;
        if (ref.local) {
            v = _localValue(*ref.local);
            return true;
        }
        node = nodeOf(ref);
    }
    _setView(v, "", 0);
    v.type = Value::Var;
    const char *value = node ? HDF_objValue(node) : nullptr;
    v.missing = value == nullptr;
    if (value) {
        v.ptr = value;
        v.len = HDF_objValueSize(node);
    }
    return true;
}

bool Renderer::evalCall(const Expr &e, Value &v) {
    // The arguments: in place for the builtins' few, on the heap for more
    Value few[3];
    std::vector<Value> many;
    if (e.args.size() > 3) many.resize(e.args.size());
    Value *a = many.empty() ? few : many.data();
    HDF_T node = nullptr;
    Ref ref;
    if (e.builtin == Len || e.builtin == Subcount || e.builtin == Name || e.builtin == First ||
        e.builtin == Last) {
        if (e.args[0]->op == Op::Var) {
            if (!resolve(e.args[0]->path, ref)) return false;
            node = nodeOf(ref);
        }
    }
    if (e.builtin != Subcount && e.builtin != Name && e.builtin != First && e.builtin != Last)
        for (size_t i = 0; i < e.args.size(); i++)
            if (!eval(*e.args[i], a[i])) return false;
    auto local = [&]() -> Local * {
        return e.args[0]->path.size() == 1 ? findLocal(e.args[0]->path[0].name) : nullptr;
    };
    std::string b0, b1;
    switch (e.builtin) {
    case Len:
        v = node ? _number(HDF_childCount(node)) : _number((long long)_textOf(a[0], b0).size());
        return true;
    case Subcount:
        _setNumber(v, node ? HDF_childCount(node) : 0);
        return true;
    case Name:
        v = _text(node ? HDF_objName(node) : "");
        return true;
    case First:
    case Last: {
        Local *l = local();
        _setNumber(v, l && (e.builtin == First ? l->first : l->last));
        return true;
    }
    case Slice: {
        std::string_view s = _textOf(a[0], b0);
        long long size = (long long)s.size(), from = _toNumber(a[1]), to = _toNumber(a[2]);
        if (from < 0 && to == 0) to = size; // a negative start with end 0: to the end
        if (from < 0) from = std::max(0LL, size + std::max(from, -size));
        if (to < 0) to = std::max(0LL, size + std::max(to, -size));
        from = std::min(from, size);
        to = std::min(to, size);
        if (from >= to) {
            v = _text("");
            return true;
        }
        if (!charge((size_t)(to - from))) return false;
        v = _text(std::string(s.substr((size_t)from, (size_t)(to - from))));
        return true;
    }
    case Find: {
        std::string_view s = _textOf(a[0], b0);
        if (!charge(s.size())) return false;
        size_t at = s.find(_textOf(a[1], b1));
        _setNumber(v, at == std::string::npos ? -1 : (long long)at);
        return true;
    }
    case Length:
        _setNumber(v, (long long)_textOf(a[0], b0).size());
        return true;
    case Abs: {
        long long n = _toNumber(a[0]);
        _setNumber(v, n < 0 ? _wrap(0ULL - (unsigned long long)n) : n);
        return true;
    }
    case Max:
    case Min: {
        long long x = _toNumber(a[0]), y = _toNumber(a[1]);
        _setNumber(v, e.builtin == Max ? std::max(x, y) : std::min(x, y));
        return true;
    }
    case Registered: {
        std::string_view in = _textOf(a[0], b0);
        if (!charge(in.size())) return false;
        const char *arg = a[0].type == Value::Number ? b0.c_str() : a[0].c_str();
        char *result = e.function(arg);
        v = _text(result ? result : "");
        Mem_free(result);
        if (v.own.size() > TEMPLATE_MAX_TEXT)
            return fail("text longer than %d bytes", TEMPLATE_MAX_TEXT);
        if (!charge(v.own.size())) return false;
        if (T.lateFunctions) {
            auto f = T.functions->byName.find(e.text);
            v.escaped = f != T.functions->byName.end() && f->second.second;
        } else {
            v.escaped = e.escapes;
        }
        return true;
    }
    }
    return true;
}

bool Renderer::eval(const Expr &e, Value &v) {
    switch (e.op) {
    case Op::Text:
        _setView(v, e.text.c_str(), e.text.size());
        return true;
    case Op::Number:
        _setNumber(v, e.number);
        return true;
    case Op::Var:
        return evalVar(e, v);
    case Op::Call:
        return evalCall(e, v);
    default: {
        long long n;
        if (numberAt(e, n)) {
            _setNumber(v, n);
            return true;
        }
        return evalOperator(e, v);
    }
    }
}

/* Whether e is a number computed from numbers at hand -- literals and loop counters, the
 * usual operands of a page's arithmetic -- and which; such an expression needs no values.
 * Anything else, and a division by zero, is left to evalOperator */
bool Renderer::numberAt(const Expr &e, long long &n) {
    switch (e.op) {
    case Op::Number:
        n = e.number;
        return true;
    case Op::Var: {
        if (e.path.size() != 1 || e.path[0].index) return false;
        Local *l = findLocal(e.path[0].name);
        if (!l || l->kind != Local::Counter) return false;
        n = l->count;
        return true;
    }
    case Op::ToNumber:
        return numberAt(*e.left, n);
    case Op::Negate:
        if (!numberAt(*e.left, n)) return false;
        n = _wrap(0ULL - (unsigned long long)n);
        return true;
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
    case Op::Eq:
    case Op::Ne: {
        long long x, y;
        if (!operand(*e.left, x) || !operand(*e.right, y)) return false;
        unsigned long long ux = (unsigned long long)x, uy = (unsigned long long)y;
        switch (e.op) {
        case Op::Add: n = _wrap(ux + uy); break;
        case Op::Sub: n = _wrap(ux - uy); break;
        case Op::Mul: n = _wrap(ux * uy); break;
        case Op::Div:
        case Op::Mod:
            if (y == 0) return false;
            if (y == -1) n = e.op == Op::Div ? _wrap(0ULL - ux) : 0; // LLONG_MIN / -1 wraps
            else n = e.op == Op::Div ? x / y : x % y;
            break;
        case Op::Lt: n = x < y; break;
        case Op::Le: n = x <= y; break;
        case Op::Gt: n = x > y; break;
        case Op::Ge: n = x >= y; break;
        case Op::Eq: n = x == y; break;
        default: n = x != y; break;
        }
        return true;
    }
    default:
        return false;
    }
}

/* The operators, apart from the leaves eval answers itself: their locals would make every
 * evaluation of a leaf save and restore more */
__attribute__((noinline)) bool Renderer::evalOperator(const Expr &e, Value &v) {
    switch (e.op) {
    case Op::Exists: {
        if (e.left->op != Op::Var) { // any other value exists
            if (!eval(*e.left, v)) return false;
            _setNumber(v, 1);
            return true;
        }
        Ref ref;
        if (!resolve(e.left->path, ref)) return false;
        _setNumber(v, ref.local || nodeOf(ref));
        return true;
    }
    default:
        break;
    }
    Value l, r;
    if (!eval(*e.left, l)) return false;
    switch (e.op) {
    case Op::Not:
        _setNumber(v, !_isTrue(l));
        return true;
    case Op::Negate:
        _setNumber(v, _wrap(0ULL - (unsigned long long)_toNumber(l)));
        return true;
    case Op::ToNumber:
        _setNumber(v, _toNumber(l));
        return true;
    case Op::And:
        if (!_isTrue(l)) return _setNumber(v, 0), true;
        if (!eval(*e.right, r)) return false;
        _setNumber(v, _isTrue(r));
        return true;
    case Op::Or:
        if (_isTrue(l)) return _setNumber(v, 1), true;
        if (!eval(*e.right, r)) return false;
        _setNumber(v, _isTrue(r));
        return true;
    case Op::Comma:
        return eval(*e.right, v);
    default:
        break;
    }
    if (!eval(*e.right, r)) return false;
    // + == != compute with numbers when either side is one, else with texts
    bool numeric = l.type == Value::Number || r.type == Value::Number;
    if (!numeric && (e.op == Op::Add || e.op == Op::Eq || e.op == Op::Ne)) {
        std::string_view a = l.text(), b = r.text();
        if (e.op == Op::Add) {
            if (a.size() + b.size() > TEMPLATE_MAX_TEXT)
                return fail("text longer than %d bytes", TEMPLATE_MAX_TEXT);
            if (!charge(a.size() + b.size())) return false;
            std::string joined;
            joined.reserve(a.size() + b.size());
            joined.append(a).append(b);
            v = _text(std::move(joined));
            return true;
        }
        if (!charge(std::min(a.size(), b.size()))) return false;
        // a missing variable equals only another missing one, not even ""
        bool equal = l.missing || r.missing ? l.missing == r.missing : a == b;
        _setNumber(v, e.op == Op::Eq ? equal : !equal);
        return true;
    }
    long long sx = _toNumber(l), sy = _toNumber(r);
    unsigned long long x = (unsigned long long)sx, y = (unsigned long long)sy;
    switch (e.op) {
    case Op::Add:
        _setNumber(v, _wrap(x + y));
        return true;
    case Op::Sub:
        _setNumber(v, _wrap(x - y));
        return true;
    case Op::Mul:
        _setNumber(v, _wrap(x * y));
        return true;
    case Op::Div:
    case Op::Mod:
        if (sy == 0) return fail("division by zero");
        if (sy == -1)
            _setNumber(v, e.op == Op::Div ? _wrap(0ULL - x) : 0); // LLONG_MIN / -1 wraps
        else
            _setNumber(v, e.op == Op::Div ? sx / sy : sx % sy);
        return true;
    case Op::Lt:
        _setNumber(v, sx < sy);
        return true;
    case Op::Le:
        _setNumber(v, sx <= sy);
        return true;
    case Op::Gt:
        _setNumber(v, sx > sy);
        return true;
    case Op::Ge:
        _setNumber(v, sx >= sy);
        return true;
    case Op::Eq:
        _setNumber(v, sx == sy);
        return true;
    case Op::Ne:
        _setNumber(v, sx != sy);
        return true;
    default:
        return fail("bad operator");
    }
}

/* Parses text and renders it at once, as lvar and linclude do */
bool Renderer::renderParsed(const std::string &text, const std::string &name, bool filtered) {
    if (nesting >= TEMPLATE_MAX_INCLUDE)
        return fail("includes nested deeper than %d", TEMPLATE_MAX_INCLUDE);
    if (!charge(text.size())) return false;
    // macros defined by the text last while it renders, so repeated renderings do not pile up
    std::map<std::string, Macro *> macros = T.macros;
    size_t defined = T.scratch.macroStore.size();
    T.readTag();
    Parser parser(T, T.scratch, T.scratch.file(name), nesting + 1);
    Nodes nodes;
    bool ok = parser.parse(text, nodes);
    if (ok) {
        nesting++;
        ok = filtered ? renderFiltered(nodes) : render(nodes);
        nesting--;
    }
    nodes.clear();
    T.macros = std::move(macros);
    T.scratch.macroStore.resize(defined);
    return ok;
}

bool Renderer::render(const Nodes &nodes) {
    if (++depth > TEMPLATE_MAX_RENDER_DEPTH) {
        depth--;
        return fail("templates nested deeper than %d", TEMPLATE_MAX_RENDER_DEPTH);
    }
    bool ok = true;
    for (const auto &n : nodes)
        if (!(ok = renderNode(*n))) break;
    depth--;
    return ok;
}

/* set: on a local that holds a value changes the local */
bool Renderer::setLocal(Local &l, Value &v) {
    if (!charge(v.text().size())) return false;
    v.keep();
    l.kind = Local::Constant;
    l.value = std::move(v);
    l.value.escaped = false;
    return true;
}

/* set:S = S + a + b ... appends to S in place, so that building a text by repeated
 * joins takes time linear in its length. done tells whether it applied */
bool Renderer::appendSet(const Node &n, Ref &target, bool &done) {
    done = false;
    std::vector<const Expr *> parts; // the joined operands after the first, last first
    const Expr *e = n.expr.get();
    while (e->op == Op::Add) {
        parts.push_back(e->right.get());
        e = e->left.get();
    }
    if (e->op != Op::Var || target.local || target.empty || target.nothing) return true;
    HDF_T node = nullptr;
    if (target.base)
        node = target.rest.empty() ? target.base : HDF_getObj(target.base, target.rest.c_str());
    else if (!target.basePath.empty())
        node = HDF_getObj(T.hdf, (target.rest.empty() ? target.basePath
                                                      : target.basePath + "." + target.rest)
                                     .c_str());
    if (!node) return true;
    Ref first;
    if (!resolve(e->path, first)) return false;
    if (first.local || nodeOf(first) != node || !HDF_objValue(node)) return true;
    std::vector<Value> values;
    size_t total = HDF_objValueSize(node);
    for (auto i = parts.rbegin(); i != parts.rend(); ++i) {
        Value v;
        if (!eval(**i, v)) return false;
        if (v.type == Value::Number) return true; // a number turns the join into a sum
        total += v.text().size();
        values.push_back(std::move(v));
    }
    if (total > TEMPLATE_MAX_TEXT) return fail("text longer than %d bytes", TEMPLATE_MAX_TEXT);
    for (auto &v : values) {
        if (!charge(v.text().size())) return false;
        v.keep(); // it may be a view of the very value that grows
    }
    for (auto &v : values)
        if (!HDF_appendObjValue(node, v.text().data(), v.text().size())) return true;
    done = true;
    readVarMode();
    return true;
}

bool Renderer::renderNode(const Node &n) {
    file = n.file;
    line = n.line;
    if (!step()) return false;
    if (n.cmd == Cmd::Text) return emit(n.text);
    if (n.cmd == Cmd::Var) {
        Escape_Mode escape;
        if (!T.lateFunctions && _escapingCall(*n.expr, escape))
            return emitEscapingCall(*n.expr, escape);
        const Expr &e = *n.expr;
        if (e.op == Op::Text || e.op == Op::Call) {
            Value v;
            return eval(e, v) && emitValue(v, n.raw);
        }
        if (e.op != Op::Comma || e.grouped) {
            // A number from counters and literals (var:i, var:#i * 7) goes out without a
            // value; anything else is evaluated as eval would after the same try
            long long x;
            if (operand(e, x)) return emitNumber(x);
            Value v;
            return (e.op == Op::Var ? evalVar(e, v) : evalOperator(e, v)) && emitValue(v, n.raw);
        }
    }
    return renderCommand(n);
}

/* The commands, apart from the texts and values renderNode writes itself: their locals
 * would make every text and value save and restore more */
__attribute__((noinline)) bool Renderer::renderCommand(const Node &n) {
    Value v;
    switch (n.cmd) {
    case Cmd::Text: // written by renderNode
        break;
    case Cmd::Var: {
        // var:a, b prints every value (renderNode writes a single one)
        std::vector<const Expr *> parts;
        const Expr *e = n.expr.get();
        for (; e->op == Op::Comma && (e == n.expr.get() || !e->grouped); e = e->left.get())
            parts.push_back(e->right.get());
        parts.push_back(e);
        for (auto i = parts.rbegin(); i != parts.rend(); ++i)
            if (!eval(**i, v) || !emitValue(v, n.raw)) return false;
        return true;
    }
    case Cmd::Name: {
        Ref ref;
        if (!resolve(n.expr->path, ref)) return false;
        HDF_T node = nodeOf(ref);
        return emit(node ? HDF_objName(node) : "");
    }
    case Cmd::Alt:
        if (!eval(*n.expr, v)) return false;
        return _isTrue(v) ? emitValue(v, false) : render(n.body);
    case Cmd::If:
        for (const auto &b : n.branches) {
            if (b.condition) {
                if (!eval(*b.condition, v)) return false;
                if (!_isTrue(v)) continue;
            }
            return render(b.body);
        }
        return true;
    case Cmd::Escape: {
        if (!eval(*n.expr, v)) return false;
        std::string buffer;
        std::string_view name = _textOf(v, buffer);
        Esc mode = _escMode(name);
        if (mode == Esc::Unset)
            return fail("unknown escape mode '%.*s'", (int)std::min<size_t>(name.size(), 40),
                        name.data());
        Esc saved = blockMode;
        blockMode = mode;
        bool ok = render(n.body);
        blockMode = saved;
        return ok;
    }
    case Cmd::Evar:
        return renderFiltered(n.body);
    case Cmd::Each: {
        Ref ref;
        if (!resolve(n.expr->path, ref)) return false;
        HDF_T node = nodeOf(ref);
        long long count = 0;
        for (HDF_T c = node ? HDF_objChild(node) : nullptr; c; c = HDF_objNext(c)) {
            if (++count > TEMPLATE_MAX_LOOP)
                return fail("'each' runs more than %d times", TEMPLATE_MAX_LOOP);
            Local l{Local::Alias, n.text};
            l.node = c;
            l.first = count == 1;
            l.last = HDF_objNext(c) == nullptr;
            push(std::move(l));
            bool ok = render(n.body);
            pop();
            if (!ok) return false;
        }
        return true;
    }
    case Cmd::With: {
        Ref ref;
        if (!resolve(n.expr->path, ref)) return false;
        Local l{Local::Alias, n.text};
        if (ref.local) {
            l.kind = Local::Constant;
            l.value = _localValue(*ref.local);
            l.value.keep();
        } else if (!(l.node = nodeOf(ref))) {
            return true; // nothing to stand for
        }
        push(std::move(l));
        bool ok = render(n.body);
        pop();
        return ok;
    }
    case Cmd::Loop: {
        Value a, b, s = _number(1);
        if (!eval(*n.expr, a) || !eval(*n.target, b) || (n.step && !eval(*n.step, s))) return false;
        long long from = _toNumber(a), to = _toNumber(b), by = _toNumber(s);
        if (by == 0) return fail("'loop' step is 0");
        if ((by > 0 && from > to) || (by < 0 && from < to)) return true;
        __int128 span = by > 0 ? (__int128)to - from : (__int128)from - to;
        __int128 times = span / (by > 0 ? (__int128)by : -(__int128)by) + 1;
        if (times > TEMPLATE_MAX_LOOP)
            return fail("'loop' runs more than %d times", TEMPLATE_MAX_LOOP);
        // stays in place while the body pushes and pops above it
        Local &l = push(Local(Local::Counter, n.text));
        bool ok = true;
        for (long long i = 0; ok && i < (long long)times; i++) {
            l.kind = Local::Counter; // a set: in the body lasts for its step
            l.count = (long long)((__int128)from + (__int128)i * by);
            l.first = i == 0;
            l.last = i == (long long)times - 1;
            ok = step() && render(n.body);
        }
        pop();
        return ok;
    }
    case Cmd::Set: {
        epoch++; // what the data set held before may have moved
        Ref ref;
        if (!resolve(n.target->path, ref, true)) return false;
        if (ref.empty) return true; // a name with an empty segment leads nowhere
        if (ref.local) return eval(*n.expr, v) && setLocal(*ref.local, v);
        if (ref.nothing || (!ref.base && ref.basePath.empty()))
            return fail("cannot set a variable below a number");
        bool done;
        if (!appendSet(n, ref, done)) return false;
        if (done) return true;
        if (!eval(*n.expr, v)) return false;
        std::string buffer;
        std::string_view text = _textOf(v, buffer);
        if (!charge(text.size())) return false;
        std::string value(text); // may view the value it replaces
        bool ok;
        if (ref.base && ref.rest.empty()) {
            HDF_setObjValue(ref.base, value.c_str());
            ok = true;
        } else if (ref.base) {
            ok = HDF_setValue(ref.base, ref.rest.c_str(), value.c_str());
        } else {
            std::string name = ref.rest.empty() ? ref.basePath : ref.basePath + "." + ref.rest;
            ok = HDF_setValue(T.hdf, name.c_str(), value.c_str());
        }
        readVarMode(); // the page may have set Config.VarEscapeMode
        return ok ? true : fail("cannot set a variable -- %s", HDF_getError(T.hdf));
    }
    case Cmd::Call: {
        if (calls >= TEMPLATE_MAX_CALLS)
            return fail("macro calls nested deeper than %d", TEMPLATE_MAX_CALLS);
        // evaluate every argument before any parameter hides a name
        std::vector<Local> params;
        for (size_t i = 0; i < n.args.size(); i++) {
            const Expr &a = *n.args[i];
            Local l{Local::Constant, n.macro->params[i]};
            if (a.op == Op::Var) {
                Ref ref;
                if (!resolve(a.path, ref, true)) return false;
                if (ref.local) {
                    l.value = _localValue(*ref.local);
                    l.value.keep();
                } else {
                    l.kind = Local::Alias;
                    l.node = nodeOf(ref);
                    if (!l.node && !ref.empty) {
                        if (ref.base) {
                            char *p = HDF_objPath(ref.base);
                            l.path = p;
                            Mem_free(p);
                            l.path += (l.path.empty() || ref.rest.empty() ? "" : ".") + ref.rest;
                        } else if (!ref.nothing && !ref.basePath.empty()) {
                            l.path =
                                ref.rest.empty() ? ref.basePath : ref.basePath + "." + ref.rest;
                        }
                    }
                }
            } else {
                if (!eval(a, l.value)) return false;
                if (!charge(l.value.text().size())) return false;
                l.value.keep();
            }
            params.push_back(std::move(l));
        }
        for (auto &p : params) push(std::move(p));
        calls++;
        bool ok = render(n.macro->body);
        calls--;
        for (size_t i = 0; i < params.size(); i++) pop();
        return ok;
    }
    case Cmd::Lvar: {
        if (!eval(*n.expr, v)) return false;
        std::string buffer;
        return renderParsed(std::string(_textOf(v, buffer)),
                            std::string(n.file) + ":" + std::to_string(n.line) + ": lvar", true);
    }
    case Cmd::Linclude: {
        if (!eval(*n.expr, v)) return false;
        std::string buffer;
        std::string name(_textOf(v, buffer));
        char *path = HDF_searchPath(T.hdf, name.c_str(), n.file);
        if (!path) return fail("include file '%s' not found", name.c_str());
        char *text = HDF_loadText(path);
        std::string where(path);
        Mem_free(path);
        if (!text)
            return fail("cannot read include file '%s' -- %s", where.c_str(), strerror(errno));
        std::string content(text);
        Mem_free(text);
        return renderParsed(content, where, false); // an include's own text is not escaped
    }
    }
    return true;
}

} // namespace

/* ---------------------------------------------------------------- The cache of parsed files */

namespace {

/* Parsed template files shared by all renderings, so that a page is parsed once per
 * version of its files. A program is found by its file's real path, the command prefix
 * and the functions it was parsed with; it is used while the template file and every
 * file it included are as they were when it was parsed. The least recently used
 * programs go when the cache holds more than Template_CacheSize bytes of template text. */
struct Cache {
    struct Entry {
        ProgramP program;
        std::list<std::string>::iterator use;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> uses; // keys, most recently used first
    size_t bytes = 0;

    ProgramP find(const std::string &key, const Stamp &stamp) {
        std::lock_guard<std::mutex> lock(mutex);
        auto i = entries.find(key);
        if (i == entries.end()) return nullptr;
        if (!(i->second.program->stamp == stamp)) {
            drop(i);
            return nullptr;
        }
        uses.splice(uses.begin(), uses, i->second.use);
        return i->second.program;
    }
    void drop(std::unordered_map<std::string, Entry>::iterator i) {
        bytes -= i->second.program->bytes;
        uses.erase(i->second.use);
        entries.erase(i);
    }
    void dropKey(const std::string &key) {
        std::lock_guard<std::mutex> lock(mutex);
        auto i = entries.find(key);
        if (i != entries.end()) drop(i);
    }
    void put(const std::string &key, const ProgramP &program) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t limit = Template_CacheSize;
        if (program->bytes > limit) return;
        auto i = entries.find(key);
        if (i != entries.end()) drop(i);
        while (bytes + program->bytes > limit && !uses.empty()) drop(entries.find(uses.back()));
        uses.push_front(key);
        entries[key] = {program, uses.begin()};
        bytes += program->bytes;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
        uses.clear();
        bytes = 0;
    }
};

Cache &_cache() {
    static Cache *cache = new Cache(); // lives as long as the process: workers may outlive main
    return *cache;
}

/* Whether every file a program included is still the one it read */
bool _current(Template_S &T, const Program &P) {
    for (const auto &d : P.dependencies) {
        char *path = HDF_searchPath(T.hdf, d.name.c_str(), d.relativeTo.c_str());
        bool same = path && d.path == path;
        Mem_free(path);
        Stamp now;
        if (!same || !_stamp(d.path.c_str(), now) || !(now == d.stamp)) return false;
    }
    return true;
}

/* Makes a parsed program part of T: rendered after what T has, its macros known */
void _adopt(Template_S &T, const ProgramP &P) {
    for (const auto &m : P->macros) T.macros[m.first] = m.second;
    T.programs.push_back(P);
}

bool _write(Template_S *T, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool _write(Template_S *T, const char *fmt, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    T->error = buffer;
    return false;
}

} // namespace

size_t Template_CacheSize = 32 * 1024 * 1024;

void Template_clearCache(void) {
    _cache().clear();
}

/* ---------------------------------------------------------------- Public methods */

Template_T Template_new(HDF_T hdf) {
    ASSERT(hdf);
    Template_T T = new Template_S();
    T->hdf = hdf;
    return T;
}

void Template_free(Template_T *T) {
    ASSERT(T && *T);
    delete *T;
    *T = nullptr;
}

void Template_registerFunction(Template_T T, const char *name, Template_Function function,
                               bool escaping) {
    ASSERT(T);
    ASSERT(name && *name);
    ASSERT(function);
    auto functions = std::make_shared<Template_S::Functions>(*T->functions);
    functions->byName[name] = {function, escaping};
    functions->key.clear();
    for (const auto &f : functions->byName) {
        // "=" the function's address in hexadecimal, then its kind
        char pointer[2 * sizeof(uintptr_t) + 3], *p = pointer + sizeof pointer;
        *--p = 0;
        *--p = f.second.second ? 'e' : 's';
        uintptr_t address = (uintptr_t)f.second.first;
        do {
            *--p = "0123456789abcdef"[address & 15];
            address >>= 4;
        } while (address);
        *--p = '=';
        functions->key.append(1, '\n').append(f.first).append(p);
    }
    T->functions = std::move(functions);
    if (!T->programs.empty()) T->lateFunctions = true;
}

void Template_shareFunctions(Template_T T, Template_T from) {
    ASSERT(T);
    ASSERT(from);
    T->functions = from->functions;
    if (!T->programs.empty()) T->lateFunctions = true;
}

bool Template_isEscaping(Template_T T, const char *name) {
    ASSERT(T);
    auto f = name ? T->functions->byName.find(name) : T->functions->byName.end();
    return f != T->functions->byName.end() && f->second.second;
}

bool Template_parseString(Template_T T, const char *text, const char *name) {
    ASSERT(T);
    T->error.clear();
    ProgramP P = std::make_shared<Program>();
    const char *file = P->file(name && *name ? name : "<string>");
    if (!text) return _write(T, "%s: no template text", file);
    T->readTag();
    Parser parser(*T, *P, file, 0);
    bool ok = parser.parse(text, P->nodes);
    T->programs.push_back(P); // also after a failure: it holds the macros the parse defined
    return ok;
}

/* Parses the file at path; checked, when given, is its status the caller took and found a
 * regular file it may read */
static bool _parseFile(Template_T T, const char *path, const struct stat *checked) {
    ASSERT(T);
    T->error.clear();
    std::string where;
    Stamp stamp;
    bool stamped = false;
    if (checked) {
        _stampOf(*checked, stamp);
        where = path;
        stamped = true;
    } else if (path && *path == '/') {
        // A path from the root is not searched: one stat tells it is a file and stamps it
        if (!_stamp(path, stamp, true) || access(path, R_OK) != 0)
            return _write(T, "template file '%s' not found", path);
        where = path;
        stamped = true;
    } else {
        char *found = HDF_searchPath(T->hdf, path, nullptr);
        if (!found) return _write(T, "template file '%s' not found", path ? path : "null");
        where = found;
        Mem_free(found);
    }
    T->readTag();
    // a parse can be shared only when no macro of an earlier parse can change it
    bool shareable = T->macros.empty() && Template_CacheSize > 0;
    std::string key;
    if (shareable && (stamped || _stamp(where.c_str(), stamp))) {
        key = where + '\n' + T->tag;
        key += T->functions->key;
        ProgramP cached = _cache().find(key, stamp);
        if (cached && _current(*T, *cached)) {
            _adopt(*T, cached);
            return true;
        }
        if (cached) _cache().dropKey(key);
    } else {
        shareable = false;
    }
    char *text = HDF_loadText(where.c_str());
    if (!text) return _write(T, "cannot read template file '%s' -- %s", where.c_str(), strerror(errno));
    ProgramP P = std::make_shared<Program>();
    P->stamp = stamp;
    size_t length = strlen(text);
    P->bytes = length;
    Parser parser(*T, *P, P->file(where), 0);
    bool ok = parser.parse(std::string_view(text, length), P->nodes);
    Mem_free(text);
    T->programs.push_back(P); // also after a failure: it holds the macros the parse defined
    if (!ok) return false;
    if (shareable && P->cacheable) _cache().put(key, P);
    return true;
}

bool Template_parseFile(Template_T T, const char *path) {
    return _parseFile(T, path, nullptr);
}

bool Template_parseCheckedFile(Template_T T, const char *path, const struct stat *checked) {
    ASSERT(path && *path == '/');
    ASSERT(checked);
    return _parseFile(T, path, checked);
}

bool Template_render(Template_T T, Template_Output output, void *context) {
    ASSERT(T);
    ASSERT(output);
    T->error.clear();
    char buffer[8192];
    Renderer R(*T, output, context, 0, buffer, sizeof buffer);
    R.start();
    bool ok = true;
    for (const auto &P : T->programs)
        if (!(ok = R.render(P->nodes))) break;
    // What a failed rendering produced up to its fault goes out as well
    return R.flush() && ok;
}

const char *Template_getError(Template_T T) {
    ASSERT(T);
    return T->error.c_str();
}
