#ifndef XMLPARSER_INCLUDED
#define XMLPARSER_INCLUDED

/*
 * An event-driven reader of the small XML subset the configuration files use: elements
 * with attributes, text only directly after a start tag (before the first child),
 * comments, CDATA, and skipped declarations and processing instructions. Any number of
 * top-level elements is accepted; an input without elements is an empty document.
 *
 * Callbacks:
 *   <name attributes>           start element, text null
 *   <name attributes>text       start element with the text, trimmed
 *   </name>                     end element (not matched against the start tag)
 *   <name attributes/>          start element, text null, then end element
 *
 * attributes is a null-terminated list name, value, name, value, ...; values are
 * unquoted and decode &quot; &apos; &lt; &gt; &amp;. Name and attributes are freed when
 * the callback returns (the name also when it throws); the text lives until the next
 * token. Callbacks copy what they keep. An exception thrown by a callback ends the
 * parse and passes through XMLParser_parse. A syntax error is reported to the error
 * handler as "Parse error at line [%d] near \"...\" -- %s".
 */

typedef struct XMLParser_S *XMLParser_T;
typedef struct URL_S *URL_T;
typedef struct InputStream_S *InputStream_T;

/* At most this many attributes in one tag */
#define XMLPARSER_MAX_ATTRIBUTES 32

typedef void (*XMLParser_ErrorHandler)(const char *message, void *userData);
typedef void (*XMLParser_DocumentHandler)(void *userData);
typedef void (*XMLParser_StartElementHandler)(const char *name, const char **attributes,
                                              const char *text, void *userData);
typedef void (*XMLParser_EndElementHandler)(const char *name, void *userData);

/* A parser reading url's input stream; the parser owns url. When the stream cannot be
 * opened, url is freed and the exception passes on */
XMLParser_T XMLParser_new(URL_T url, void *userData);
/* A parser over a null-terminated text (lines counted from 0), not owned */
XMLParser_T XMLParser_createFromBuffer(const char *text, void *userData);
/* A parser reading an open stream (lines counted from 1), not owned */
XMLParser_T XMLParser_createFromStream(InputStream_T stream, void *userData);
/* Frees remaining attribute texts, the owned URL, the lexer and the parser; clears *P */
void XMLParser_free(XMLParser_T *P);

/* Install the callbacks; a null handler is an assertion failure */
void XMLParser_setErrorHandler(XMLParser_T P, XMLParser_ErrorHandler errorHandler);
void XMLParser_setStartDocumentHandler(XMLParser_T P, XMLParser_DocumentHandler startDocument);
void XMLParser_setEndDocumentHandler(XMLParser_T P, XMLParser_DocumentHandler endDocument);
void XMLParser_setStartElementHandler(XMLParser_T P, XMLParser_StartElementHandler startElement);
void XMLParser_setEndElementHandler(XMLParser_T P, XMLParser_EndElementHandler endElement);

/* Calls the start-document handler, parses the whole input, calls the end-document
 * handler; true when the input matched the grammar. More than 32 attributes in a tag
 * raise AssertException */
bool XMLParser_parse(XMLParser_T P);
/* The line the scanner is on */
int XMLParser_getCurrentLine(XMLParser_T P);
/* The value of the first attribute named name (case ignored), or null */
const char *XMLParser_getAttribute(const char *name, const char **attributes);

#endif
