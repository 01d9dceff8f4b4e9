#include "serverpages/Template.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions/Exception.h"
#include "system/Mem.h"

// Blocks, macro bodies and run-time parses rendered inside one another at most this deep
#define TEMPLATE_MAX_RENDER_DEPTH 1000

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
    std::vector<ExprP> args;
};

enum class Cmd { Text, Var, Name, Lvar, Alt, If, Each, With, Loop, Set, Call, Linclude };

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
};

/* ---------------------------------------------------------------- Values */

struct Value {
    enum Type { Text, Number, Var } type = Text;
    std::string text; // Text, or a Var's value
    long long number = 0;
    bool hasValue = false; // Var
};

struct Local {
    enum Kind { Alias, Counter, Constant } kind;
    std::string name;
    Local(Kind kind, std::string name) : kind(kind), name(std::move(name)) {}
    HDF_T node = nullptr; // Alias: the node, or null ...
    std::string path;     // ... then its full name
    Value value;          // Constant
    long long count = 0;  // Counter
    bool first = false, last = false;
};

/* Where a variable leads */
struct Ref {
    Local *local = nullptr; // a counter or a constant
    HDF_T base = nullptr;   // the rest is relative to this node ...
    std::string basePath;   // ... or, when there is none, to this full name
    std::string rest;       // dotted, may be empty
    bool nothing = false;   // the name goes on below a local that has no children
};

bool _isNumeric(const std::string &s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size()) return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

long long _toNumber(const Value &v) {
    if (v.type == Value::Number) return v.number;
    errno = 0;
    long long n = strtoll(v.text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : n;
}

std::string _toText(const Value &v) {
    return v.type == Value::Number ? std::to_string(v.number) : v.text;
}

bool _isTrue(const Value &v) {
    if (v.type == Value::Number) return v.number != 0;
    if (_isNumeric(v.text)) return _toNumber(v) != 0;
    return !v.text.empty();
}

Value _number(long long n) {
    Value v;
    v.type = Value::Number;
    v.number = n;
    return v;
}

Value _text(std::string s) {
    Value v;
    v.text = std::move(s);
    return v;
}

/* Arithmetic that wraps instead of overflowing */
long long _wrap(unsigned long long n) {
    return (long long)n;
}

} // namespace

struct Template_S {
    HDF_T hdf;
    Nodes nodes;
    std::set<std::string> files; // names the nodes point to, each kept once
    const char *file(const std::string &name) { return files.insert(name).first->c_str(); }
    std::map<std::string, Macro *> macros;
    std::vector<std::unique_ptr<Macro>> macroStore; // every macro ever defined
    std::map<std::string, std::pair<Template_Function, bool>> functions;
    std::string error;
};

namespace {

/* ---------------------------------------------------------------- Evaluation and rendering */

class Renderer {
  public:
    Renderer(Template_S &T, Template_Output output, void *context, int nesting)
        : T(T), output(output), context(context), nesting(nesting) {}

    bool render(const Nodes &nodes);
    bool eval(const Expr &e, Value &v);
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    const char *file = "";
    int line = 0;

  private:
    Template_S &T;
    Template_Output output;
    void *context;
    int nesting; // run-time parses inside one another
    int depth = 0;
    long long steps = 0;
    int calls = 0;
    std::deque<Local> locals;

    bool emit(const std::string &s);
    bool renderNode(const Node &n);
    bool resolve(const std::vector<Segment> &path, Ref &ref);
    HDF_T nodeOf(const Ref &ref);
    bool evalVar(const Expr &e, Value &v);
    bool evalCall(const Expr &e, Value &v);
    bool renderParsed(const std::string &text, const std::string &name);
    bool step();
    Local *findLocal(const std::string &name) {
        for (auto i = locals.rbegin(); i != locals.rend(); ++i)
            if (i->name == name) return &*i;
        return nullptr;
    }
};

/* ---------------------------------------------------------------- Parser */

class Parser {
  public:
    Parser(Template_S &T, const char *file, int nesting) : T(T), file(file), nesting(nesting) {}
    bool parse(std::string_view text, Nodes &out);

  private:
    Template_S &T;
    const char *file;
    int nesting;
    int line = 1;

    enum Kind { If, Each, With, Loop, Def, Alt };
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
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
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
    if (op == Op::Exists && operand->op != Op::Var)
        return exprFail("'?' needs a variable"), nullptr;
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
            ExprP index = parseOr();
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
        auto f = T.functions.find(name);
        if (f == T.functions.end()) return exprFail("unknown function '%s'", name.c_str()), nullptr;
        call->function = f->second.first;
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
        ExprP e = parseOr();
        if (e && !accept(")")) return exprFail("missing ')'"), nullptr;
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
    std::string name;
    if (parseName(name)) return parsePath(std::move(name));
    return exprFail("expected a value at '%s'", near().c_str()), nullptr;
}

/* A whole argument as one expression */
ExprP Parser::expression(std::string_view text, int at) {
    begin(text, at);
    ExprP e = parseOr();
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
    if (!R.eval(e, v)) return false;
    if (nesting >= TEMPLATE_MAX_INCLUDE)
        return fail(at, "includes nested deeper than %d", TEMPLATE_MAX_INCLUDE);
    std::string name = _toText(v);
    if (!asFile) {
        if (name.empty()) return true;
        Parser inner(T, T.file(std::string(file) + ":" + std::to_string(at) + ": evar"),
                     nesting + 1);
        return inner.parse(name, into);
    }
    char *path = HDF_searchPath(T.hdf, name.c_str(), file);
    if (!path) return fail(at, "include file '%s' not found", name.c_str());
    char *text = HDF_loadText(path);
    if (!text) {
        fail(at, "cannot read include file '%s' -- %s", path, strerror(errno));
        Mem_free(path);
        return false;
    }
    Parser inner(T, T.file(path), nesting + 1);
    Mem_free(path);
    bool ok = inner.parse(text, into);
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
    std::string_view rest = s.substr(n);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    bool hasArg = !rest.empty() && rest[0] == ':';
    std::string_view arg = hasArg ? rest.substr(1) : rest;
    while (!arg.empty() && strchr(" \t\r\n", arg.front())) arg.remove_prefix(1);
    while (!arg.empty() && strchr(" \t\r\n", arg.back())) arg.remove_suffix(1);

    static const struct {
        const char *name;
        Kind kind;
    } blocks[] = {{"if", If},     {"each", Each}, {"with", With},
                  {"loop", Loop}, {"def", Def},   {"alt", Alt}};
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

    static const char *const withArgs[] = {"var", "uvar", "name",   "evar",    "lvar",    "alt",
                                           "if",  "elif", "elseif", "each",    "with",    "loop",
                                           "set", "def",  "call",   "include", "linclude"};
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
         word == "alt"))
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
        if (!(node->expr = expression(arg, at))) return false;
        if (cmd == Cmd::Name && node->expr->op != Op::Var)
            return fail(at, "'name' needs a variable");
        out.push_back(std::move(node));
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
        if (parseName(first)) node->target = parsePath(first);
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
        T.macroStore.push_back(std::move(macro));
        T.macros[name] = m; // known inside its own body, so it may call itself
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
        size_t open = text.find("<?cs", at);
        size_t textEnd = open == std::string_view::npos ? text.size() : open;
        if (textEnd > at) {
            NodeP node = make(Cmd::Text, line);
            node->text.assign(text.substr(at, textEnd - at));
            target(parsed).push_back(std::move(node));
            countLines(at, textEnd);
        }
        if (open == std::string_view::npos) break;
        int start = line;
        size_t b = open + 4;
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
        static const char *const names[] = {"if", "each", "with", "loop", "def", "alt"};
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

bool Renderer::emit(const std::string &s) {
    if (s.empty() || !output) return true;
    if (!output(context, s.data(), s.size())) {
        T.error = "output failed";
        return false;
    }
    return true;
}

bool Renderer::resolve(const std::vector<Segment> &path, Ref &ref) {
    std::vector<std::string> names;
    for (auto &s : path) {
        if (!s.index) {
            names.push_back(s.name);
            continue;
        }
        Value v;
        if (!eval(*s.index, v)) return false;
        names.push_back(_toText(v));
    }
    size_t first = 0;
    Local *l = findLocal(names[0]);
    if (l && l->kind != Local::Alias) {
        if (names.size() == 1) {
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
    for (size_t i = first; i < names.size(); i++)
        ref.rest += (ref.rest.empty() ? "" : ".") + names[i];
    return true;
}

HDF_T Renderer::nodeOf(const Ref &ref) {
    if (ref.local) return nullptr;
    if (ref.base) return ref.rest.empty() ? ref.base : HDF_getNode(ref.base, ref.rest.c_str());
    if (ref.nothing || ref.basePath.empty()) return nullptr;
    std::string name = ref.rest.empty() ? ref.basePath : ref.basePath + "." + ref.rest;
    return HDF_getNode(T.hdf, name.c_str());
}

bool Renderer::evalVar(const Expr &e, Value &v) {
    Ref ref;
    if (!resolve(e.path, ref)) return false;
    if (ref.local) {
        v = ref.local->kind == Local::Counter ? _number(ref.local->count) : ref.local->value;
        return true;
    }
    v = Value();
    v.type = Value::Var;
    HDF_T node = nodeOf(ref);
    const char *value = node ? HDF_objValue(node) : nullptr;
    v.hasValue = value != nullptr;
    if (value) v.text = value;
    return true;
}

bool Renderer::evalCall(const Expr &e, Value &v) {
    std::vector<Value> a(e.args.size());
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
    switch (e.builtin) {
    case Len:
        v = node ? _number(HDF_childCount(node)) : _number((long long)_toText(a[0]).size());
        return true;
    case Subcount:
        v = _number(node ? HDF_childCount(node) : 0);
        return true;
    case Name:
        v = _text(node ? HDF_objName(node) : "");
        return true;
    case First:
    case Last: {
        Local *l = local();
        v = _number(l && (e.builtin == First ? l->first : l->last));
        return true;
    }
    case Slice: {
        std::string s = _toText(a[0]);
        long long size = (long long)s.size(), from = _toNumber(a[1]), to = _toNumber(a[2]);
        if (from < 0) from = std::max(0LL, size + std::max(from, -size));
        if (to < 0) to = std::max(0LL, size + std::max(to, -size));
        from = std::min(from, size);
        to = std::min(to, size);
        v = _text(from < to ? s.substr((size_t)from, (size_t)(to - from)) : "");
        return true;
    }
    case Find: {
        size_t at = _toText(a[0]).find(_toText(a[1]));
        v = _number(at == std::string::npos ? -1 : (long long)at);
        return true;
    }
    case Length:
        v = _number((long long)_toText(a[0]).size());
        return true;
    case Abs: {
        long long n = _toNumber(a[0]);
        v = _number(n < 0 ? _wrap(0ULL - (unsigned long long)n) : n);
        return true;
    }
    case Max:
    case Min: {
        long long x = _toNumber(a[0]), y = _toNumber(a[1]);
        v = _number(e.builtin == Max ? std::max(x, y) : std::min(x, y));
        return true;
    }
    case Registered: {
        char *result = e.function(_toText(a[0]).c_str());
        v = _text(result ? result : "");
        Mem_free(result);
        if (v.text.size() > TEMPLATE_MAX_TEXT)
            return fail("text longer than %d bytes", TEMPLATE_MAX_TEXT);
        return true;
    }
    }
    return true;
}

bool Renderer::eval(const Expr &e, Value &v) {
    switch (e.op) {
    case Op::Text:
        v = _text(e.text);
        return true;
    case Op::Number:
        v = _number(e.number);
        return true;
    case Op::Var:
        return evalVar(e, v);
    case Op::Call:
        return evalCall(e, v);
    case Op::Exists: {
        Ref ref;
        if (!resolve(e.left->path, ref)) return false;
        v = _number(ref.local || nodeOf(ref));
        return true;
    }
    default:
        break;
    }
    Value l, r;
    if (!eval(*e.left, l)) return false;
    switch (e.op) {
    case Op::Not:
        v = _number(!_isTrue(l));
        return true;
    case Op::Negate:
        v = _number(_wrap(0ULL - (unsigned long long)_toNumber(l)));
        return true;
    case Op::ToNumber:
        v = _number(_toNumber(l));
        return true;
    case Op::And:
        if (!_isTrue(l)) return v = _number(0), true;
        if (!eval(*e.right, r)) return false;
        v = _number(_isTrue(r));
        return true;
    case Op::Or:
        if (_isTrue(l)) return v = _number(1), true;
        if (!eval(*e.right, r)) return false;
        v = _number(_isTrue(r));
        return true;
    default:
        break;
    }
    if (!eval(*e.right, r)) return false;
    bool numeric = l.type == Value::Number || r.type == Value::Number;
    unsigned long long x = (unsigned long long)_toNumber(l), y = (unsigned long long)_toNumber(r);
    long long sx = _toNumber(l), sy = _toNumber(r);
    int order = numeric ? (sx < sy ? -1 : sx > sy) : _toText(l).compare(_toText(r));
    switch (e.op) {
    case Op::Add:
        if (l.type == Value::Number && r.type == Value::Number) {
            v = _number(_wrap(x + y));
        } else {
            std::string a = _toText(l), b = _toText(r);
            if (a.size() + b.size() > TEMPLATE_MAX_TEXT)
                return fail("text longer than %d bytes", TEMPLATE_MAX_TEXT);
            v = _text(a + b);
        }
        return true;
    case Op::Sub:
        v = _number(_wrap(x - y));
        return true;
    case Op::Mul:
        v = _number(_wrap(x * y));
        return true;
    case Op::Div:
    case Op::Mod:
        if (sy == 0) return fail("division by zero");
        if (sy == -1)
            v = _number(e.op == Op::Div ? _wrap(0ULL - x) : 0); // LLONG_MIN / -1 wraps
        else
            v = _number(e.op == Op::Div ? sx / sy : sx % sy);
        return true;
    case Op::Lt:
        v = _number(order < 0);
        return true;
    case Op::Le:
        v = _number(order <= 0);
        return true;
    case Op::Gt:
        v = _number(order > 0);
        return true;
    case Op::Ge:
        v = _number(order >= 0);
        return true;
    case Op::Eq:
        v = _number(order == 0);
        return true;
    case Op::Ne:
        v = _number(order != 0);
        return true;
    default:
        return fail("bad operator");
    }
}

/* Parses text and renders it at once, as lvar and linclude do */
bool Renderer::renderParsed(const std::string &text, const std::string &name) {
    if (nesting >= TEMPLATE_MAX_INCLUDE)
        return fail("includes nested deeper than %d", TEMPLATE_MAX_INCLUDE);
    // macros defined by the text last while it renders, so repeated renderings do not pile up
    std::map<std::string, Macro *> macros = T.macros;
    size_t defined = T.macroStore.size();
    Parser parser(T, T.file(name), nesting + 1);
    Nodes nodes;
    bool ok = parser.parse(text, nodes);
    if (ok) {
        nesting++;
        ok = render(nodes);
        nesting--;
    }
    nodes.clear();
    T.macros = std::move(macros);
    T.macroStore.resize(defined);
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

bool Renderer::renderNode(const Node &n) {
    file = n.file;
    line = n.line;
    if (!step()) return false;
    Value v;
    switch (n.cmd) {
    case Cmd::Text:
        return emit(n.text);
    case Cmd::Var:
        return eval(*n.expr, v) && emit(_toText(v));
    case Cmd::Name: {
        Ref ref;
        if (!resolve(n.expr->path, ref)) return false;
        HDF_T node = nodeOf(ref);
        return emit(node ? HDF_objName(node) : "");
    }
    case Cmd::Alt:
        if (!eval(*n.expr, v)) return false;
        return _isTrue(v) ? emit(_toText(v)) : render(n.body);
    case Cmd::If:
        for (const auto &b : n.branches) {
            if (b.condition) {
                if (!eval(*b.condition, v)) return false;
                if (!_isTrue(v)) continue;
            }
            return render(b.body);
        }
        return true;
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
            locals.push_back(std::move(l));
            bool ok = render(n.body);
            locals.pop_back();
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
            l.value =
                ref.local->kind == Local::Counter ? _number(ref.local->count) : ref.local->value;
        } else if (!(l.node = nodeOf(ref))) {
            return true; // nothing to stand for
        }
        locals.push_back(std::move(l));
        bool ok = render(n.body);
        locals.pop_back();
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
        locals.emplace_back(Local::Counter, n.text);
        Local &l = locals.back(); // stays in place while the body pushes and pops above it
        bool ok = true;
        for (long long i = 0; ok && i < (long long)times; i++) {
            l.count = (long long)((__int128)from + (__int128)i * by);
            l.first = i == 0;
            l.last = i == (long long)times - 1;
            ok = step() && render(n.body);
        }
        locals.pop_back();
        return ok;
    }
    case Cmd::Set: {
        Ref ref;
        if (!resolve(n.target->path, ref) || !eval(*n.expr, v)) return false;
        std::string value = _toText(v);
        if (ref.local) return fail("cannot set the local variable '%s'", ref.local->name.c_str());
        bool ok;
        if (ref.base && ref.rest.empty()) {
            HDF_setObjValue(ref.base, value.c_str());
            ok = true;
        } else if (ref.base) {
            ok = HDF_setValue(ref.base, ref.rest.c_str(), value.c_str());
        } else if (ref.nothing || ref.basePath.empty()) {
            return fail("cannot set a variable below a number");
        } else {
            std::string name = ref.rest.empty() ? ref.basePath : ref.basePath + "." + ref.rest;
            ok = HDF_setValue(T.hdf, name.c_str(), value.c_str());
        }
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
                if (!resolve(a.path, ref)) return false;
                if (ref.local) {
                    l.value = ref.local->kind == Local::Counter ? _number(ref.local->count)
                                                                : ref.local->value;
                } else {
                    l.kind = Local::Alias;
                    l.node = nodeOf(ref);
                    if (!l.node) {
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
            } else if (!eval(a, l.value)) {
                return false;
            }
            params.push_back(std::move(l));
        }
        for (auto &p : params) locals.push_back(std::move(p));
        calls++;
        bool ok = render(n.macro->body);
        calls--;
        for (size_t i = 0; i < params.size(); i++) locals.pop_back();
        return ok;
    }
    case Cmd::Lvar:
        if (!eval(*n.expr, v)) return false;
        return renderParsed(_toText(v),
                            std::string(n.file) + ":" + std::to_string(n.line) + ": lvar");
    case Cmd::Linclude: {
        if (!eval(*n.expr, v)) return false;
        std::string name = _toText(v);
        char *path = HDF_searchPath(T.hdf, name.c_str(), n.file);
        if (!path) return fail("include file '%s' not found", name.c_str());
        char *text = HDF_loadText(path);
        std::string where(path);
        Mem_free(path);
        if (!text)
            return fail("cannot read include file '%s' -- %s", where.c_str(), strerror(errno));
        std::string content(text);
        Mem_free(text);
        return renderParsed(content, where);
    }
    }
    return true;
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
    T->functions[name] = {function, escaping};
}

bool Template_isEscaping(Template_T T, const char *name) {
    ASSERT(T);
    auto f = name ? T->functions.find(name) : T->functions.end();
    return f != T->functions.end() && f->second.second;
}

bool Template_parseString(Template_T T, const char *text, const char *name) {
    ASSERT(T);
    T->error.clear();
    const char *file = T->file(name && *name ? name : "<string>");
    if (!text) return _write(T, "%s: no template text", file);
    Parser parser(*T, file, 0);
    return parser.parse(text, T->nodes);
}

bool Template_parseFile(Template_T T, const char *path) {
    ASSERT(T);
    T->error.clear();
    char *found = HDF_searchPath(T->hdf, path, nullptr);
    if (!found) return _write(T, "template file '%s' not found", path ? path : "null");
    char *text = HDF_loadText(found);
    if (!text) {
        _write(T, "cannot read template file '%s' -- %s", found, strerror(errno));
        Mem_free(found);
        return false;
    }
    Parser parser(*T, T->file(found), 0);
    Mem_free(found);
    bool ok = parser.parse(text, T->nodes);
    Mem_free(text);
    return ok;
}

bool Template_render(Template_T T, Template_Output output, void *context) {
    ASSERT(T);
    ASSERT(output);
    T->error.clear();
    Renderer R(*T, output, context, 0);
    return R.render(T->nodes);
}

const char *Template_getError(Template_T T) {
    ASSERT(T);
    return T->error.c_str();
}
