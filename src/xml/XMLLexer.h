#ifndef XMLLEXER_INCLUDED
#define XMLLEXER_INCLUDED

/*
 * The scanner of the XML reader. It has two states: inside a tag (the initial state)
 * and between tags (entered after each '>'). Inside a tag it returns '<', '>', "/>",
 * "</", element names, attribute names and attribute values, and skips comments,
 * declarations and processing instructions. Between tags it returns character data and
 * CDATA sections as text, trimmed at both ends; any '<' there is scanned in the tag
 * state.
 *
 * Input is a null-terminated text, scanned in place, or an input stream read in chunks
 * of 2048 bytes into a sliding buffer that grows to hold the current token. Line numbers
 * start at 0 for a text and at 1 for a stream; each LF adds one.
 */

typedef struct XMLLexer_S *XMLLexer_T;
typedef struct InputStream_S *InputStream_T;

/* Token codes; the characters '<', '>' and '=' are returned as themselves */
enum {
    XMLLexer_End = 0,
    XMLLexer_Error = 1,
    XMLLexer_EmptyClose = 258, // "/>"
    XMLLexer_EndOpen = 259,    // "</"
    XMLLexer_Text = 260,
    XMLLexer_Name = 261,
    XMLLexer_AttributeName = 262,
    XMLLexer_AttributeValue = 263
};

/* The lexer states */
enum { XMLLexer_InTag = 0, XMLLexer_BetweenTags = 1 };

/* A lexer over text (non-null), which must stay unchanged while it is scanned */
XMLLexer_T XMLLexer_newFromBuffer(const char *text);
/* A lexer reading stream (non-null), which it does not own */
XMLLexer_T XMLLexer_newFromStream(InputStream_T stream);
void XMLLexer_free(XMLLexer_T *L);

/* The next token code */
int XMLLexer_lex(XMLLexer_T L);
/* The text of the last text, name or value token; valid until the next token */
const char *XMLLexer_getText(XMLLexer_T L);
/* The input from the start of the last token to the end of what is buffered */
const char *XMLLexer_getTokenStart(XMLLexer_T L);
int XMLLexer_getLineNumber(XMLLexer_T L);
int XMLLexer_getState(XMLLexer_T L);

#endif
