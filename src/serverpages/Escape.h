#ifndef ESCAPE_INCLUDED
#define ESCAPE_INCLUDED

#include "serverpages/Template.h"

/*
 * The text functions server pages offer to templates. Each takes a text (null counts as
 * empty) and answers a new heap string (Mem_free), never null.
 */

/* URL-encodes: letters, digits and "-_.~" stay, a space becomes '+', every other byte
 * "%XX" */
char *Escape_url(const char *s);
/* Escapes the HTML special characters: & < > " ' become &amp; &lt; &gt; &quot; &#39; */
char *Escape_html(const char *s);
/* Turns plain text into HTML: escapes it as Escape_html, turns line ends into "<br/>\n",
 * the second of two spaces into "&nbsp;", and http, https and ftp URLs into links */
char *Escape_textHtml(const char *s);
/* Escapes for a JavaScript string: quotes, backslash, '/', '<', '>', '&', ';', '=' and
 * control characters become "\xXX" */
char *Escape_js(const char *s);
/* Removes HTML markup: tags, comments, and the contents of script and style elements;
 * character references are kept as they are, so the result is still safe HTML text */
char *Escape_htmlStrip(const char *s);
/* Passes only safe URLs: a URL without a scheme, or with the scheme http, https, ftp or
 * mailto, comes back HTML-escaped; anything else becomes "#" */
char *Escape_urlValidate(const char *s);

/* The escapes of Escape_html, Escape_js and Escape_url, one byte at a time: a renderer
 * writes them straight into its output */
typedef enum { Escape_Html, Escape_Js, Escape_Url } Escape_Mode;
/* Bytes the n bytes at s take once escaped for mode */
size_t Escape_size(Escape_Mode mode, const char *s, size_t n);
/* Escapes as much of the n bytes at s as fits in capacity bytes at out (no NUL is added);
 * answers the bytes written and sets *consumed to the bytes of s escaped. With 6 bytes
 * of room or more it always escapes at least one byte */
size_t Escape_into(Escape_Mode mode, const char *s, size_t n, size_t *consumed, char *out,
                   size_t capacity);
/* Registers the six above in T as "url_escape" (escaping), "html_escape" (escaping),
 * "text_html" (string), "js_escape" (escaping), "html_strip" (string) and
 * "url_validate" (escaping), in that order */
void Escape_register(Template_T T);

#endif
