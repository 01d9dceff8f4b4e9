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

/* Registers the six above in T as "url_escape" (escaping), "html_escape" (escaping),
 * "text_html" (string), "js_escape" (escaping), "html_strip" (string) and
 * "url_validate" (escaping), in that order */
void Escape_register(Template_T T);

#endif
