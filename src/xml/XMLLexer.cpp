#include "xml/XMLLexer.h"

#include <cctype>
#include <cstring>
#include <string>

#include "exceptions/Exception.h"
#include "io/InputStream.h"
#include "kernel/Error.h"
#include "system/Mem.h"
#include "util/Str.h"

// Bytes read from a stream at a time, and the step the text buffer grows by
#define XMLLEXER_CHUNK 2048
#define XMLLEXER_TEXT_STEP 2048

struct XMLLexer_S {
    int line = 0;
    bool eof = false;
    std::string token; // the last name or value
    InputStream_T stream = nullptr;
    int state = XMLLexer_InTag;
    // The input held is data[start, limit): start is where the current token began and
    // pos the read position. A text is scanned in place; a stream fills buffer.
    const char *data = nullptr;
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t start = 0;
    size_t pos = 0;
    size_t limit = 0;
    // Character data and CDATA, null-terminated
    char *text = nullptr;
    size_t textLength = 0;
    size_t textCapacity = 0;
    bool isText = false; // the last token's text is in text, not in token
};

/* ------------------------------------------------------------ Private helpers */

// Moves the unread input of the current token to the front, makes room for a chunk and
// reads it; false at the end of the input
static bool _fill(XMLLexer_T L) {
    if (L->eof) return false;
    if (L->start > 0) {
        memmove(L->buffer, L->buffer + L->start, L->limit - L->start);
        L->pos -= L->start;
        L->limit -= L->start;
        L->start = 0;
    }
    if (L->capacity - L->limit < XMLLEXER_CHUNK) {
        size_t capacity = L->capacity ? L->capacity * 2 : 2 * XMLLEXER_CHUNK;
        if (L->buffer)
            RESIZE(L->buffer, (int64_t)capacity + 1);
        else
            L->buffer = (char *)ALLOC((int64_t)capacity + 1);
        L->capacity = capacity;
        L->data = L->buffer;
    }
    int n = InputStream_readBytes(L->stream, L->buffer + L->limit, XMLLEXER_CHUNK);
    if (n > 0)
        L->limit += (size_t)n;
    else
        L->eof = true;
    L->buffer[L->limit] = 0;
    return n > 0;
}

// The byte k places after the read position, or -1 past the end of the input
static inline int _peek(XMLLexer_T L, size_t k) {
    while (L->pos + k >= L->limit)
        if (!_fill(L)) return -1;
    return (unsigned char)L->data[L->pos + k];
}

static inline bool _isControl(int c) {
    return c < 0x20 || c == 0x7f;
}

static inline bool _isNameChar(int c) {
    return c >= 0 && !_isControl(c) && c != ' ' && c != '/' && c != '<' && c != '=' && c != '>';
}

// Skips space, TAB, CR and LF, counting lines; the skipped input is not kept
static void _skipSpace(XMLLexer_T L) {
    for (int c; (c = _peek(L, 0)) == ' ' || c == '\t' || c == '\r' || c == '\n'; L->pos++) {
        L->start = L->pos;
        if (c == '\n') L->line++;
    }
}

static void _textReset(XMLLexer_T L) {
    if (!L->text) {
        L->text = (char *)ALLOC(XMLLEXER_TEXT_STEP);
        L->textCapacity = XMLLEXER_TEXT_STEP;
    }
    L->textLength = 0;
    *L->text = 0;
}

static inline void _textAppend(XMLLexer_T L, char c) {
    if (L->textLength + 2 > L->textCapacity) {
        RESIZE(L->text, (int64_t)(L->textCapacity + XMLLEXER_TEXT_STEP));
        L->textCapacity += XMLLEXER_TEXT_STEP;
    }
    L->text[L->textLength++] = c;
}

static int _textToken(XMLLexer_T L) {
    L->text[L->textLength] = 0;
    Str_trim(L->text);
    L->isText = true;
    return XMLLexer_Text;
}

static void _replaceAll(std::string &s, const char *old, const char *with) {
    size_t n = strlen(old), m = strlen(with);
    for (size_t i = 0; (i = s.find(old, i, n)) != std::string::npos; i += m) s.replace(i, n, with);
}

// Attribute values decode these five references, "&amp;" last so that its result is
// not decoded again
static void _decode(std::string &s) {
    if (s.find('&') == std::string::npos) return;
    _replaceAll(s, "&quot;", "\"");
    _replaceAll(s, "&apos;", "'");
    _replaceAll(s, "&lt;", "<");
    _replaceAll(s, "&gt;", ">");
    _replaceAll(s, "&amp;", "&");
}

// Skips a comment after its "<!--"; -1 when it ended, else the token to return
static int _skipComment(XMLLexer_T L) {
    for (int c; (c = _peek(L, 0)) >= 0; L->pos++) {
        L->start = L->pos; // comment text is not kept
        if (c == '-' && _peek(L, 1) == '-' && _peek(L, 2) == '>') {
            L->pos += 3;
            return -1;
        }
        if (c == '<' && _peek(L, 1) == '!' && _peek(L, 2) == '-' && _peek(L, 3) == '-') {
            Error_error("Error: Nested xml comment not allowed at line: %d\n", L->line);
            L->pos += 4;
            return XMLLexer_Error;
        }
        if (c == '\n') L->line++;
    }
    L->start = L->pos;
    return XMLLexer_End;
}

// Skips a declaration after its "<!" up to the next '>'
static int _skipDeclaration(XMLLexer_T L) {
    for (int c; (c = _peek(L, 0)) >= 0; L->pos++) {
        L->start = L->pos;
        if (c == '>') {
            L->pos++;
            return -1;
        }
        if (c == '<' && _peek(L, 1) == '!') {
            Error_error("Error: Nested DTD not allowed at line: %d\n", L->line);
            L->pos += 2;
            return XMLLexer_Error;
        }
        if (c == '\n') L->line++;
    }
    L->start = L->pos;
    return XMLLexer_End;
}

// Skips a processing instruction after its "<?" up to "?>"
static int _skipDirective(XMLLexer_T L) {
    for (int c; (c = _peek(L, 0)) >= 0; L->pos++) {
        L->start = L->pos;
        if (c == '?' && _peek(L, 1) == '>') {
            L->pos += 2;
            return -1;
        }
        if (c == '<' && _peek(L, 1) == '?') {
            Error_error("Error: Nested directive not allowed at line: %d\n", L->line);
            L->pos += 2;
            return XMLLexer_Error;
        }
        if (c == '\n') L->line++;
    }
    L->start = L->pos;
    return XMLLexer_End;
}

// True when "<![CDATA[" (the word in any case) begins at the read position
static bool _isCDATA(XMLLexer_T L) {
    static const char open[] = "<![cdata[";
    for (size_t i = 0; i < sizeof(open) - 1; i++) {
        int c = _peek(L, i);
        if (c < 0 || tolower(c) != open[i]) return false;
    }
    return true;
}

// Between tags: CDATA, character data, or a switch to the tag state at '<'. -1 when
// the scan goes on in the tag state
static int _betweenTags(XMLLexer_T L) {
    _skipSpace(L);
    L->start = L->pos;
    int c = _peek(L, 0);
    if (c < 0) return XMLLexer_End;
    if (c == '<') {
        L->state = XMLLexer_InTag;
        if (!_isCDATA(L)) return -1;
        L->pos += 9;
        _textReset(L);
        for (;; L->pos++) {
            c = _peek(L, 0);
            if (c < 0) {
                L->start = L->pos;
                return XMLLexer_End;
            }
            if (c == ']' && _peek(L, 1) == ']' && _peek(L, 2) == '>') break;
            if (c == '\n') L->line++;
            _textAppend(L, (char)c);
        }
        L->pos += 3;
        // An empty section gives no token
        return L->textLength ? _textToken(L) : -1;
    }
    _textReset(L);
    for (; (c = _peek(L, 0)) >= 0 && c != '<'; L->pos++) {
        if (c == '\n') L->line++;
        _textAppend(L, (char)c);
    }
    L->state = XMLLexer_InTag;
    return _textToken(L);
}

// '=' and a quoted value on one line give the value, unquoted and decoded; otherwise
// the '=' alone
static int _value(XMLLexer_T L) {
    size_t k = 1;
    int c;
    while ((c = _peek(L, k)) == ' ' || c == '\t' || c == '\r') k++;
    if (c == '"' || c == '\'') {
        int quote = c;
        size_t j = k + 1;
        while ((c = _peek(L, j)) >= 0 && c != quote && !_isControl(c)) j++;
        if (c == quote) {
            L->token.assign(L->data + L->pos + 1, j - 1);
            L->pos += j + 1;
            L->token.resize(strlen(Str_unquote(L->token.data())));
            _decode(L->token);
            return XMLLexer_AttributeValue;
        }
    }
    L->pos++;
    return '=';
}

// A name; an attribute name when '=' follows after spaces or TABs
static int _name(XMLLexer_T L) {
    size_t k = 1;
    while (_isNameChar(_peek(L, k))) k++;
    L->token.assign(L->data + L->pos, k);
    L->pos += k;
    size_t j = 0;
    int c;
    while ((c = _peek(L, j)) == ' ' || c == '\t') j++;
    if (c == '=') {
        L->pos += j;
        return XMLLexer_AttributeName;
    }
    return XMLLexer_Name;
}

// At '<': an end tag's "</", a skipped comment, declaration or processing instruction
// (-1), or '<'
static int _tagOpen(XMLLexer_T L) {
    switch (_peek(L, 1)) {
    case '/':
        L->pos += 2;
        return XMLLexer_EndOpen;
    case '!':
        if (_peek(L, 2) == '-' && _peek(L, 3) == '-') {
            L->pos += 4;
            return _skipComment(L);
        }
        L->pos += 2;
        return _skipDeclaration(L);
    case '?':
        L->pos += 2;
        return _skipDirective(L);
    default:
        L->pos++;
        return '<';
    }
}

static int _inTag(XMLLexer_T L) {
    _skipSpace(L);
    L->start = L->pos;
    int c = _peek(L, 0);
    if (c < 0) return XMLLexer_End;
    switch (c) {
    case '>':
        L->pos++;
        L->state = XMLLexer_BetweenTags;
        return '>';
    case '/':
        if (_peek(L, 1) == '>') {
            L->pos += 2;
            return XMLLexer_EmptyClose;
        }
        break;
    case '<':
        return _tagOpen(L);
    case '=':
        return _value(L);
    default:
        if (c != '"' && _isNameChar(c)) return _name(L);
        break;
    }
    // A byte that begins no token: a control character, a lone '/' or a double quote
    L->pos++;
    return XMLLexer_Error;
}

/* ------------------------------------------------------------ Public */

XMLLexer_T XMLLexer_newFromBuffer(const char *text) {
    ASSERT(text);
    XMLLexer_T L = new XMLLexer_S;
    L->data = text;
    L->limit = strlen(text);
    L->eof = true;
    L->line = 0;
    return L;
}

XMLLexer_T XMLLexer_newFromStream(InputStream_T stream) {
    ASSERT(stream);
    XMLLexer_T L = new XMLLexer_S;
    L->stream = stream;
    L->line = 1;
    return L;
}

void XMLLexer_free(XMLLexer_T *L) {
    ASSERT(L && *L);
    FREE((*L)->buffer);
    FREE((*L)->text);
    delete *L;
    *L = nullptr;
}

int XMLLexer_lex(XMLLexer_T L) {
    ASSERT(L);
    L->isText = false;
    L->start = L->pos; // the previous token's input is no longer needed
    for (;;) {
        int token = L->state == XMLLexer_BetweenTags ? _betweenTags(L) : _inTag(L);
        if (token >= 0) return token;
    }
}

const char *XMLLexer_getText(XMLLexer_T L) {
    ASSERT(L);
    return L->isText ? L->text : L->token.c_str();
}

const char *XMLLexer_getTokenStart(XMLLexer_T L) {
    ASSERT(L);
    return L->data ? L->data + L->start : "";
}

int XMLLexer_getLineNumber(XMLLexer_T L) {
    ASSERT(L);
    return L->line;
}

int XMLLexer_getState(XMLLexer_T L) {
    ASSERT(L);
    return L->state;
}
