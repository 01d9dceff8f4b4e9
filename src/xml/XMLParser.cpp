#include "xml/XMLParser.h"

#include <cstdio>
#include <cstring>

#include "exceptions/Exception.h"
#include "net/URL.h"
#include "system/Mem.h"
#include "util/Str.h"
#include "xml/XMLLexer.h"

// Name and value of every attribute, then a null
#define XMLPARSER_ATTRIBUTE_SLOTS (2 * XMLPARSER_MAX_ATTRIBUTES + 1)
// The state stack starts with this many entries on the call stack and doubles up to
// the limit, beyond which the parse fails with "memory exhausted"
#define XMLPARSER_INITIAL_DEPTH 200
#define XMLPARSER_MAX_DEPTH 10000

struct XMLParser_S {
    void *userData = nullptr;
    URL_T source = nullptr;
    int token = XMLLexer_End;
    int attributeCount = 0;
    char *attributes[XMLPARSER_ATTRIBUTE_SLOTS] = {};
    XMLParser_EndElementHandler endElement = nullptr;
    XMLParser_DocumentHandler endDocument = nullptr;
    XMLParser_ErrorHandler errorHandler = nullptr;
    XMLParser_DocumentHandler startDocument = nullptr;
    XMLParser_StartElementHandler startElement = nullptr;
    XMLLexer_T lexer = nullptr;
};

/*
 * The grammar, an LR automaton over it below:
 *
 *   1  document      : content
 *   2  content       : start-element content end-element content
 *   3  content       : empty-element content
 *   4  content       :
 *   5  start-element : '<' NAME attributes '>'
 *   6  start-element : '<' NAME attributes '>' TEXT
 *   7  end-element   : "</" NAME '>'
 *   8  empty-element : '<' NAME attributes "/>"
 *   9  attributes    :
 *  10  attributes    : attributes attribute
 *  11  attribute     : ATTRIBUTE-NAME ATTRIBUTE-VALUE
 *
 * A state whose only action is a reduction reduces without reading a token, so a text
 * is handed over before the next token replaces it. A state with a reduction among
 * shifts takes that reduction for every token it cannot shift; an error then shows in a
 * later state, after the reduction's callback ran.
 */

namespace {

enum _Symbol { _Document, _Content, _StartElement, _EndElement, _EmptyElement, _Attributes, _Attribute };

struct _Rule {
    _Symbol left;
    int length;
};

const _Rule _rules[] = {{_Document, 0},     {_Document, 1},     {_Content, 4},
                        {_Content, 2},      {_Content, 0},      {_StartElement, 4},
                        {_StartElement, 5}, {_EndElement, 3},   {_EmptyElement, 4},
                        {_Attributes, 0},   {_Attributes, 2},   {_Attribute, 2}};

enum _State {
    _Start,           // the document begins
    _Open,            // '<'
    _OpenName,        // '<' NAME
    _Tag,             // '<' NAME attributes
    _TagClose,        // '<' NAME attributes '>'
    _TagEmpty,        // '<' NAME attributes "/>"
    _AttributeName,   // ATTRIBUTE-NAME
    _AttributeValue,  // ATTRIBUTE-NAME ATTRIBUTE-VALUE
    _AttributeAdded,  // attributes attribute
    _TagText,         // '<' NAME attributes '>' TEXT
    _Started,         // start-element
    _StartedContent,  // start-element content
    _EndOpen,         // "</"
    _EndName,         // "</" NAME
    _EndClose,        // "</" NAME '>'
    _Ended,           // start-element content end-element
    _EndedContent,    // start-element content end-element content
    _Empty,           // empty-element
    _EmptyContent,    // empty-element content
    _ContentDone,     // content, as the document
    _DocumentDone     // document, waiting for the end of input
};

enum _Kind { _Shift, _Reduce, _Accept, _Fail };

struct _Action {
    _Kind kind;
    int n; // the state shifted to, or the rule reduced by
};

// The rule a state reduces by without reading a token, or 0
int _onlyReduction(int state) {
    switch (state) {
    case _OpenName: return 9;
    case _TagEmpty: return 8;
    case _AttributeValue: return 11;
    case _AttributeAdded: return 10;
    case _TagText: return 6;
    case _EndClose: return 7;
    case _EndedContent: return 2;
    case _EmptyContent: return 3;
    case _ContentDone: return 1;
    default: return 0;
    }
}

_Action _action(int state, int token) {
    switch (state) {
    case _Start:
    case _Started:
    case _Ended:
    case _Empty:
        if (token == '<') return {_Shift, _Open};
        return {_Reduce, 4};
    case _Open:
        if (token == XMLLexer_Name) return {_Shift, _OpenName};
        break;
    case _Tag:
        if (token == '>') return {_Shift, _TagClose};
        if (token == XMLLexer_EmptyClose) return {_Shift, _TagEmpty};
        if (token == XMLLexer_AttributeName) return {_Shift, _AttributeName};
        break;
    case _TagClose:
        if (token == XMLLexer_Text) return {_Shift, _TagText};
        return {_Reduce, 5};
    case _AttributeName:
        if (token == XMLLexer_AttributeValue) return {_Shift, _AttributeValue};
        break;
    case _StartedContent:
        if (token == XMLLexer_EndOpen) return {_Shift, _EndOpen};
        break;
    case _EndOpen:
        if (token == XMLLexer_Name) return {_Shift, _EndName};
        break;
    case _EndName:
        if (token == '>') return {_Shift, _EndClose};
        break;
    case _DocumentDone:
        if (token == XMLLexer_End) return {_Accept, 0};
        break;
    default:
        break;
    }
    return {_Fail, 0};
}

// The state after recognising symbol in state
int _goto(int state, _Symbol symbol) {
    switch (symbol) {
    case _Document: return _DocumentDone;
    case _Content:
        switch (state) {
        case _Start: return _ContentDone;
        case _Started: return _StartedContent;
        case _Ended: return _EndedContent;
        default: return _EmptyContent;
        }
    case _StartElement: return _Started;
    case _EmptyElement: return _Empty;
    case _EndElement: return _Ended;
    case _Attributes: return _Tag;
    case _Attribute: return _AttributeAdded;
    }
    return _Start;
}

bool _ownsText(int token) {
    return token == XMLLexer_Name || token == XMLLexer_AttributeName ||
           token == XMLLexer_AttributeValue;
}

struct _Entry {
    int state;
    char *value; // a name or attribute text, or a text token (not owned)
    bool owned;
};

// The state stack with the values of the symbols; frees the texts it still owns
class _Stack {
  public:
    _Stack() = default;
    _Stack(const _Stack &) = delete;
    _Stack &operator=(const _Stack &) = delete;
    ~_Stack() {
        for (int i = 0; i < count; i++)
            if (entries[i].owned) Mem_free(entries[i].value);
        if (entries != local) Mem_free(entries);
    }
    // False when the stack would grow beyond its limit
    bool push(int state, char *value, bool owned) {
        if (count == size) {
            if (size >= XMLPARSER_MAX_DEPTH) return false;
            int grown = size * 2 > XMLPARSER_MAX_DEPTH ? XMLPARSER_MAX_DEPTH : size * 2;
            _Entry *e = (_Entry *)ALLOC((int64_t)grown * (int64_t)sizeof(_Entry));
            memcpy(e, entries, (size_t)count * sizeof(_Entry));
            if (entries != local) Mem_free(entries);
            entries = e;
            size = grown;
        }
        entries[count++] = {state, value, owned};
        return true;
    }
    int top() const { return entries[count - 1].state; }
    // The entry i places from the first of the n on top
    _Entry &at(int n, int i) { return entries[count - n + i]; }
    // Takes over an owned text from the entry
    char *take(int n, int i) {
        _Entry &e = at(n, i);
        e.owned = false;
        return e.value;
    }
    void pop(int n) {
        for (; n > 0; n--) {
            _Entry &e = entries[--count];
            if (e.owned) Mem_free(e.value);
        }
    }

  private:
    _Entry local[XMLPARSER_INITIAL_DEPTH];
    _Entry *entries = local;
    int size = XMLPARSER_INITIAL_DEPTH;
    int count = 0;
};

// An owned text that is freed unless handed over
struct _Owned {
    char *p = nullptr;
    _Owned() = default;
    _Owned(const _Owned &) = delete;
    _Owned &operator=(const _Owned &) = delete;
    ~_Owned() { Mem_free(p); }
    char *release() {
        char *r = p;
        p = nullptr;
        return r;
    }
};

} // namespace

/* ------------------------------------------------------------ Private helpers */

static void _clearAttributes(XMLParser_T P) {
    for (int i = 0; i < P->attributeCount; i++) FREE(P->attributes[i]);
    P->attributeCount = 0;
    P->attributes[0] = nullptr;
}

// Frees the attribute texts when a start-element callback returns or throws
struct _AttributesGuard {
    XMLParser_T P;
    ~_AttributesGuard() { _clearAttributes(P); }
};

static void _addAttribute(XMLParser_T P, char *name, char *value) {
    if (P->attributeCount >= 2 * XMLPARSER_MAX_ATTRIBUTES)
        THROW(AssertException,
              "XMLParser: Element attribute table size exceeded. The maximum number of "
              "attributes in a <tag> is %d",
              XMLPARSER_MAX_ATTRIBUTES);
    P->attributes[P->attributeCount++] = name;
    P->attributes[P->attributeCount++] = value;
    P->attributes[P->attributeCount] = nullptr;
}

static void _startElement(XMLParser_T P, const char *name, const char *text) {
    _AttributesGuard guard{P};
    if (P->startElement) P->startElement(name, (const char **)P->attributes, text, P->userData);
}

static void _endElement(XMLParser_T P, const char *name) {
    if (P->endElement) P->endElement(name, P->userData);
}

// The semantic actions of the rules, on the n values on top of the stack
static void _reduce(XMLParser_T P, _Stack &stack, int rule, int n) {
    switch (rule) {
    case 5:
        _startElement(P, stack.at(n, 1).value, nullptr);
        break;
    case 6:
        _startElement(P, stack.at(n, 1).value, stack.at(n, 4).value);
        break;
    case 7:
        _endElement(P, stack.at(n, 1).value);
        break;
    case 8:
        _startElement(P, stack.at(n, 1).value, nullptr);
        _endElement(P, stack.at(n, 1).value);
        break;
    case 11:
        _addAttribute(P, stack.at(n, 0).value, stack.at(n, 1).value);
        // The table owns both texts now
        stack.take(n, 0);
        stack.take(n, 1);
        break;
    default:
        break;
    }
}

static void _error(XMLParser_T P, const char *reason) {
    if (!P->errorHandler) return;
    const char *near = XMLLexer_getTokenStart(P->lexer);
    char message[256];
    snprintf(message, sizeof(message), "Parse error at line [%d] near \"%-.29s%s\" -- %s",
             XMLLexer_getLineNumber(P->lexer), near, strnlen(near, 30) >= 30 ? "..." : "",
             reason);
    P->errorHandler(message, P->userData);
}

// Runs the automaton over the whole input; true when it accepted
static bool _run(XMLParser_T P) {
    _Stack stack;
    _Owned value; // the text of a pending name or value token
    const char *text = nullptr;
    bool pending = false;
    stack.push(_Start, nullptr, false);
    for (;;) {
        int state = stack.top();
        _Action action;
        int rule = _onlyReduction(state);
        if (rule) {
            action = {_Reduce, rule};
        } else {
            if (!pending) {
                P->token = XMLLexer_lex(P->lexer);
                pending = true;
                text = XMLLexer_getText(P->lexer);
                if (_ownsText(P->token)) value.p = Str_dup(text);
            }
            action = _action(state, P->token);
        }
        switch (action.kind) {
        case _Shift: {
            bool owned = value.p != nullptr;
            char *v = owned ? value.release() : (char *)(P->token == XMLLexer_Text ? text : nullptr);
            pending = false;
            if (!stack.push(action.n, v, owned)) {
                if (owned) Mem_free(v);
                _error(P, "memory exhausted");
                return false;
            }
            break;
        }
        case _Reduce: {
            const _Rule &r = _rules[action.n];
            _reduce(P, stack, action.n, r.length);
            stack.pop(r.length);
            if (!stack.push(_goto(stack.top(), r.left), nullptr, false)) {
                FREE(value.p);
                _error(P, "memory exhausted");
                return false;
            }
            break;
        }
        case _Accept:
            return true;
        case _Fail:
            FREE(value.p);
            _error(P, "syntax error");
            return false;
        }
    }
}

static XMLParser_T _create(void *userData) {
    XMLParser_T P = new XMLParser_S;
    P->userData = userData;
    return P;
}

/* ------------------------------------------------------------ Public */

XMLParser_T XMLParser_new(URL_T url, void *userData) {
    ASSERT(url);
    InputStream_T stream;
    try {
        stream = URL_getInputStream(url);
    } catch (...) {
        URL_free(&url);
        throw;
    }
    XMLParser_T P = _create(userData);
    P->source = url;
    P->lexer = XMLLexer_newFromStream(stream);
    return P;
}

XMLParser_T XMLParser_createFromBuffer(const char *text, void *userData) {
    ASSERT(text);
    XMLParser_T P = _create(userData);
    P->lexer = XMLLexer_newFromBuffer(text);
    return P;
}

XMLParser_T XMLParser_createFromStream(InputStream_T stream, void *userData) {
    ASSERT(stream);
    XMLParser_T P = _create(userData);
    P->lexer = XMLLexer_newFromStream(stream);
    return P;
}

void XMLParser_free(XMLParser_T *P) {
    ASSERT(P && *P);
    _clearAttributes(*P);
    if ((*P)->source) URL_free(&(*P)->source);
    XMLLexer_free(&(*P)->lexer);
    delete *P;
    *P = nullptr;
}

void XMLParser_setErrorHandler(XMLParser_T P, XMLParser_ErrorHandler errorHandler) {
    ASSERT(P);
    ASSERT(errorHandler);
    P->errorHandler = errorHandler;
}

void XMLParser_setStartDocumentHandler(XMLParser_T P, XMLParser_DocumentHandler startDocument) {
    ASSERT(P);
    ASSERT(startDocument);
    P->startDocument = startDocument;
}

void XMLParser_setEndDocumentHandler(XMLParser_T P, XMLParser_DocumentHandler endDocument) {
    ASSERT(P);
    ASSERT(endDocument);
    P->endDocument = endDocument;
}

void XMLParser_setStartElementHandler(XMLParser_T P, XMLParser_StartElementHandler startElement) {
    ASSERT(P);
    ASSERT(startElement);
    P->startElement = startElement;
}

void XMLParser_setEndElementHandler(XMLParser_T P, XMLParser_EndElementHandler endElement) {
    ASSERT(P);
    ASSERT(endElement);
    P->endElement = endElement;
}

bool XMLParser_parse(XMLParser_T P) {
    ASSERT(P);
    _clearAttributes(P);
    if (P->startDocument) P->startDocument(P->userData);
    bool accepted = _run(P);
    if (P->endDocument) P->endDocument(P->userData);
    return accepted;
}

int XMLParser_getCurrentLine(XMLParser_T P) {
    ASSERT(P);
    return XMLLexer_getLineNumber(P->lexer);
}

const char *XMLParser_getAttribute(const char *name, const char **attributes) {
    if (!name || !attributes) return nullptr;
    for (int i = 0; attributes[i] && attributes[i + 1]; i += 2)
        if (Str_isEqual(attributes[i], name)) return attributes[i + 1];
    return nullptr;
}
