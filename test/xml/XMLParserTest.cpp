#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"
#include "io/InputStream.h"
#include "net/URL.h"
#include "xml/XMLParser.h"

namespace fs = std::filesystem;

namespace {

// Every callback as text: "{" and "}" for the document, "<name k=v ...>" for a start
// element followed by 'text' when it carries one, "</name>" for an end element
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> errors;
    std::vector<int> lines;    // the current line at each element callback
    std::string throwAt;       // a start element of this name throws
    std::string throwAtEnd;    // an end element of this name throws
    bool throwOnError = false; // the error handler throws
    XMLParser_T parser = nullptr;

    std::string joined() const {
        std::string s;
        for (const auto &e : events) s += (s.empty() ? "" : " ") + e;
        return s;
    }
};

void onStartDocument(void *u) {
    static_cast<Recorder *>(u)->events.push_back("{");
}

void onEndDocument(void *u) {
    static_cast<Recorder *>(u)->events.push_back("}");
}

void onStartElement(const char *name, const char **attributes, const char *text, void *u) {
    Recorder *r = static_cast<Recorder *>(u);
    std::string e = std::string("<") + name;
    for (int i = 0; attributes[i]; i += 2)
        e += std::string(" ") + attributes[i] + "=" + attributes[i + 1];
    e += ">";
    if (text) e += std::string("'") + text + "'";
    r->events.push_back(e);
    if (r->parser) r->lines.push_back(XMLParser_getCurrentLine(r->parser));
    if (r->throwAt == name) THROW(AssertException, "no <%s> here", name);
}

void onEndElement(const char *name, void *u) {
    Recorder *r = static_cast<Recorder *>(u);
    r->events.push_back(std::string("</") + name + ">");
    if (r->parser) r->lines.push_back(XMLParser_getCurrentLine(r->parser));
    if (r->throwAtEnd == name) THROW(AssertException, "no </%s> here", name);
}

void onError(const char *message, void *u) {
    Recorder *r = static_cast<Recorder *>(u);
    r->errors.push_back(message);
    if (r->throwOnError) THROW(AssertException, "%s", message);
}

void install(XMLParser_T P, Recorder &r) {
    r.parser = P;
    XMLParser_setStartDocumentHandler(P, onStartDocument);
    XMLParser_setEndDocumentHandler(P, onEndDocument);
    XMLParser_setStartElementHandler(P, onStartElement);
    XMLParser_setEndElementHandler(P, onEndElement);
    XMLParser_setErrorHandler(P, onError);
}

struct Result {
    bool accepted = false;
    std::string events;
    std::string error; // the one error reported, if any
    int line = -1;     // the line after the parse
};

Result parseWith(XMLParser_T P, Recorder &r) {
    install(P, r);
    Result res;
    res.accepted = XMLParser_parse(P);
    res.line = XMLParser_getCurrentLine(P);
    XMLParser_free(&P);
    EXPECT_EQ(P, nullptr);
    res.events = r.joined();
    EXPECT_LE(r.errors.size(), 1u);
    if (!r.errors.empty()) res.error = r.errors[0];
    EXPECT_EQ(res.accepted, r.errors.empty()) << res.events;
    return res;
}

Result parseText(const std::string &xml) {
    Recorder r;
    return parseWith(XMLParser_createFromBuffer(xml.c_str(), &r), r);
}

struct XMLParserTest : ::testing::Test {
    TempDir temp{"xmlparsertest"};
    const std::string dir = temp.path;
    std::string write(const std::string &name, const std::string &content) {
        return temp.write(name, content);
    }
    // Parses content through a real file read as a stream
    Result parseStream(const std::string &content) {
        int fd = open(write("stream.xml", content).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        InputStream_T in = InputStream_new(fd);
        Recorder r;
        Result res = parseWith(XMLParser_createFromStream(in, &r), r);
        InputStream_free(&in);
        close(fd);
        return res;
    }
};

struct Case {
    const char *xml;
    const char *events;
};

} // namespace

TEST_F(XMLParserTest, CallbacksFollowTheDocument) {
    const Case cases[] = {
        {"<a x = 'y'/>", "{ <a x=y> </a> }"},
        {"<a>  hello  </a>", "{ <a>'hello' </a> }"},
        {"<a>text<b/></a>", "{ <a>'text' <b> </b> </a> }"},
        {"<a x=\"1 &amp; 2\"/>", "{ <a x=1 & 2> </a> }"},
        {"<a>1 &amp; 2</a>", "{ <a>'1 &amp; 2' </a> }"},
        // References decode once, &amp; last; others stay as written
        {"<a v=\"&quot;&apos;&lt;&gt;&amp;lt;&#65;\"/>", "{ <a v=\"'<>&lt;&#65;> </a> }"},
        // Values are unquoted of surrounding quotes and white space of either kind
        {"<a v=\" 'q' \" w='say \"hi\"'/>", "{ <a v=q w=say \"hi> </a> }"},
        {"<a\tv\t=\r\"1\"\n/>", "{ <a v=1> </a> }"},
        {"<a x=\"\"/>", "{ <a x=> </a> }"},
        {"<a x=\"1\"><b y=\"2\" z='3'>t</b><c/></a>",
         "{ <a x=1> <b y=2 z=3>'t' </b> <c> </c> </a> }"},
        // Character data keeps inner line breaks; entity references stay as written
        {"<a>\n  l1\n  l2\n</a>", "{ <a>'l1\n  l2' </a> }"},
        // CDATA in any case, trimmed; white space only gives an empty text, nothing
        // gives no text at all
        {"<a><![cdata[ <x> & ]]></a>", "{ <a>'<x> &' </a> }"},
        {"<a><![CDATA[\n <x> ]] > & \n]]></a>", "{ <a>'<x> ]] > &' </a> }"},
        {"<a><![CdAtA[\n]]></a>", "{ <a>'' </a> }"},
        {"<a><![CDATA[]]></a>", "{ <a> </a> }"},
        // Declarations, processing instructions and comments are skipped anywhere a
        // tag may stand
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE web-app PUBLIC \"x\">\n<!-- <a/> -->"
         "<r><!-- c --><?pi x?><b/><!-- - -- --></r><!---->",
         "{ <r> <b> </b> </r> }"},
        {"<a/><b></b>\n<c/>", "{ <a> </a> <b> </b> <c> </c> }"},
        {"", "{ }"},
        {" \r\n\t", "{ }"},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", "{ }"},
        // Names hold any printable byte but / < = > and space
        {"<web-app:x.y_1 a-b.c='1' ü='2'/>", "{ <web-app:x.y_1 a-b.c=1 ü=2> </web-app:x.y_1> }"},
        // End tags are not matched against start tags
        {"<a></b>", "{ <a> </b> }"},
    };
    for (const Case &c : cases) {
        Result r = parseText(c.xml);
        EXPECT_TRUE(r.accepted) << c.xml << "\n" << r.error;
        EXPECT_EQ(r.events, c.events) << c.xml;
    }
}

TEST_F(XMLParserTest, SyntaxErrorsReportLineAndInput) {
    struct ErrorCase {
        const char *xml;
        const char *events; // before the end of the document
        const char *error;
    };
    const ErrorCase cases[] = {
        // Text after a child, after an empty element or outside every element
        {"<a><b></b>text</a>", "{ <a> <b> </b>",
         "Parse error at line [0] near \"text</a>\" -- syntax error"},
        {"<a><b/>text</a>", "{ <a> <b> </b>",
         "Parse error at line [0] near \"text</a>\" -- syntax error"},
        {"<a></a>\ntext", "{ <a> </a>", "Parse error at line [1] near \"text\" -- syntax error"},
        {"hello", "{", "Parse error at line [0] near \"hello\" -- syntax error"},
        {"</a>", "{", "Parse error at line [0] near \"</a>\" -- syntax error"},
        // Unclosed and cut tags; the start element is reported before the error shows
        {"<a>", "{ <a>", "Parse error at line [0] near \"\" -- syntax error"},
        {"<a/>>", "{ <a> </a>", "Parse error at line [0] near \">\" -- syntax error"},
        {"<a><b>\n</a>", "{ <a> <b> </a>", "Parse error at line [1] near \"\" -- syntax error"},
        {"<a", "{", "Parse error at line [0] near \"\" -- syntax error"},
        {"<", "{", "Parse error at line [0] near \"\" -- syntax error"},
        {"<a <b/>", "{", "Parse error at line [0] near \"<b/>\" -- syntax error"},
        {"<a/", "{", "Parse error at line [0] near \"/\" -- syntax error"},
        // Bad attributes: no quote, no value, a line break or a TAB in the value, an
        // unterminated value, a stray quote
        {"<a x=y/>", "{", "Parse error at line [0] near \"=y/>\" -- syntax error"},
        {"<a selected/>", "{", "Parse error at line [0] near \"selected/>\" -- syntax error"},
        {"<a x=\"1\n2\"/>", "{", "Parse error at line [0] near \"=\"1\n2\"/>\" -- syntax error"},
        {"<a x='1\t2'/>", "{", "Parse error at line [0] near \"='1\t2'/>\" -- syntax error"},
        {"<a x=\"abc", "{", "Parse error at line [0] near \"=\"abc\" -- syntax error"},
        {"<a \"x\"/>", "{", "Parse error at line [0] near \"\"x\"/>\" -- syntax error"},
        {"<a x\n=\"1\"/>", "{", "Parse error at line [0] near \"x\n=\"1\"/>\" -- syntax error"},
        // Unterminated comment, CDATA, declaration and processing instruction end the
        // input with the element still open
        {"<a>\n<!-- x\n", "{ <a>", "Parse error at line [2] near \"\" -- syntax error"},
        {"<a><![CDATA[x\n", "{ <a>", "Parse error at line [1] near \"\" -- syntax error"},
        {"<a><!DOCTYPE", "{ <a>", "Parse error at line [0] near \"\" -- syntax error"},
        {"<a><?pi", "{ <a>", "Parse error at line [0] near \"\" -- syntax error"},
        // After a comment the scanner stays inside tags, so text there is a name
        {"<a><!-- c -->text</a>", "{ <a>",
         "Parse error at line [0] near \"text</a>\" -- syntax error"},
        // The input shown is cut at 29 characters with "..." when 30 or more remain
        {"<a/>12345678901234567890123456789", "{ <a> </a>",
         "Parse error at line [0] near \"12345678901234567890123456789\" -- syntax error"},
        {"<a/>123456789012345678901234567890", "{ <a> </a>",
         "Parse error at line [0] near \"12345678901234567890123456789...\" -- syntax error"},
    };
    for (const ErrorCase &c : cases) {
        Result r = parseText(c.xml);
        EXPECT_FALSE(r.accepted) << c.xml;
        EXPECT_EQ(r.events, std::string(c.events) + " }") << c.xml;
        EXPECT_EQ(r.error, c.error) << c.xml;
    }
}

TEST_F(XMLParserTest, LinesAreCountedFromTheInputKind) {
    // Buffers count from 0, streams from 1; LFs in text, comments, CDATA and skipped
    // constructs all count
    std::string xml = "<?xml\n?>\n<!--\n\n-->\n<a\nx='1'>\n<![CDATA[\n]]>\n<b>\n"
                      "t\n</b>\n<c/>text\n";
    Result buffer = parseText(xml);
    EXPECT_EQ(buffer.error, "Parse error at line [12] near \"text\n\" -- syntax error");
    Result stream = parseStream(xml);
    EXPECT_EQ(stream.error, "Parse error at line [13] near \"text\n\" -- syntax error");
    EXPECT_EQ(buffer.events, stream.events);
    EXPECT_EQ(buffer.events, "{ <a x=1>'' <b>'t' </b> <c> </c> }");

    // A start element without text is reported once the next token has been read, so
    // the line is that of the next tag
    Recorder r;
    XMLParser_T P = XMLParser_createFromBuffer("<a>\n\n<b/>\n</a>", &r);
    Result res = parseWith(P, r);
    EXPECT_TRUE(res.accepted);
    EXPECT_EQ(r.lines, (std::vector<int>{2, 2, 2, 3}));
}

TEST_F(XMLParserTest, NestedConstructsAreReportedThroughTheErrorLog) {
    struct NestedCase {
        const char *xml;
        const char *log;
        const char *error;
    };
    const NestedCase cases[] = {
        {"\n<!-- a <!-- b --> -->", "Error: Nested xml comment not allowed at line: 1\n",
         "Parse error at line [1] near \"<!-- b --> -->\" -- syntax error"},
        {"<!DOCTYPE a [\n<!ENTITY x 'y'>]>", "Error: Nested DTD not allowed at line: 1\n",
         "Parse error at line [1] near \"<!ENTITY x 'y'>]>\" -- syntax error"},
        {"<a><?pi <?x?> ?></a>", "Error: Nested directive not allowed at line: 0\n",
         "Parse error at line [0] near \"<?x?> ?></a>\" -- syntax error"},
    };
    for (const NestedCase &c : cases) {
        testing::internal::CaptureStderr();
        Result r = parseText(c.xml);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST_F(XMLParserTest, AttributeTableHoldsThirtyTwo) {
    auto tag = [](int n) {
        std::string xml = "<a";
        for (int i = 0; i < n; i++)
            xml += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        return xml + "/>";
    };
    Result r = parseText(tag(32));
    EXPECT_TRUE(r.accepted);
    EXPECT_NE(r.events.find(" n31=31> </a>"), std::string::npos);

    // The 33rd raises and ends the parse; the texts collected so far are freed
    Recorder rec;
    std::string xml = tag(33);
    XMLParser_T P = XMLParser_createFromBuffer(xml.c_str(), &rec);
    install(P, rec);
    EXPECT_EQ(CAUGHT(XMLParser_parse(P)),
              "AssertException: XMLParser: Element attribute table size exceeded. The maximum "
              "number of attributes in a <tag> is 32");
    XMLParser_free(&P);
    EXPECT_EQ(rec.joined(), "{");
}

TEST_F(XMLParserTest, GetAttributeIgnoresCase) {
    const char *attributes[] = {"docBase", "/var/www", "path", "/", "PATH", "/other", nullptr};
    EXPECT_STREQ(XMLParser_getAttribute("DocBase", attributes), "/var/www");
    EXPECT_STREQ(XMLParser_getAttribute("Path", attributes), "/"); // the first one
    EXPECT_EQ(XMLParser_getAttribute("doc", attributes), nullptr);
    EXPECT_EQ(XMLParser_getAttribute(nullptr, attributes), nullptr);
    EXPECT_EQ(XMLParser_getAttribute("path", nullptr), nullptr);
    const char *none[] = {nullptr};
    EXPECT_EQ(XMLParser_getAttribute("path", none), nullptr);
}

TEST_F(XMLParserTest, ExceptionsFromCallbacksEndTheParse) {
    const char *xml = "<a x='1'><b y='2'>t</b><c z='3'/><d/></a>";
    struct ThrowCase {
        const char *start, *end;
        bool onError;
        const char *doc;
        const char *message;
        const char *events;
    };
    const ThrowCase cases[] = {
        {"b", "", false, xml, "AssertException: no <b> here", "{ <a x=1> <b y=2>'t'"},
        {"c", "", false, xml, "AssertException: no <c> here", "{ <a x=1> <b y=2>'t' </b> <c z=3>"},
        {"", "c", false, xml, "AssertException: no </c> here",
         "{ <a x=1> <b y=2>'t' </b> <c z=3> </c>"},
        {"", "b", false, xml, "AssertException: no </b> here", "{ <a x=1> <b y=2>'t' </b>"},
        // An error handler that throws: pending names and values are freed
        {"", "", true, "<a x='1'><b y='2' z",
         "AssertException: Parse error at line [0] near \"z\" -- syntax error", "{ <a x=1>"},
    };
    for (const ThrowCase &c : cases) {
        Recorder r;
        r.throwAt = c.start;
        r.throwAtEnd = c.end;
        r.throwOnError = c.onError;
        XMLParser_T P = XMLParser_createFromBuffer(c.doc, &r);
        install(P, r);
        EXPECT_EQ(CAUGHT(XMLParser_parse(P)), c.message);
        EXPECT_EQ(r.joined(), c.events); // no end of document
        XMLParser_free(&P);
    }
}

TEST_F(XMLParserTest, WithoutHandlersTheParseOnlyAnswers) {
    XMLParser_T P = XMLParser_createFromBuffer("<a x='1'>t<b/></a>", nullptr);
    EXPECT_TRUE(XMLParser_parse(P));
    XMLParser_free(&P);
    P = XMLParser_createFromBuffer("<a x='1'>t<b/>t</a>", nullptr);
    EXPECT_FALSE(XMLParser_parse(P));
    XMLParser_free(&P);

    P = XMLParser_createFromBuffer("", nullptr);
    EXPECT_EQ(CAUGHT(XMLParser_setErrorHandler(P, nullptr)), "AssertException: errorHandler");
    EXPECT_EQ(CAUGHT(XMLParser_setStartDocumentHandler(P, nullptr)),
              "AssertException: startDocument");
    EXPECT_EQ(CAUGHT(XMLParser_setEndDocumentHandler(P, nullptr)), "AssertException: endDocument");
    EXPECT_EQ(CAUGHT(XMLParser_setStartElementHandler(P, nullptr)),
              "AssertException: startElement");
    EXPECT_EQ(CAUGHT(XMLParser_setEndElementHandler(P, nullptr)), "AssertException: endElement");
    XMLParser_free(&P);
}

TEST_F(XMLParserTest, LargeTextsAndValuesGrowTheBuffers) {
    std::string big;
    for (int i = 0; big.size() < 300000; i++)
        big += "line " + std::to_string(i) + (i % 7 ? " " : "\n");
    std::string value(200000, 'v');
    std::string xml = "<a v='" + value + "'>  " + big + "  <b><![CDATA[" + big + "]]></b></a>";
    std::string trimmed = big.substr(0, big.find_last_not_of(" \n") + 1);
    std::string want = "{ <a v=" + value + ">'" + trimmed + "' <b>'" + trimmed + "' </b> </a> }";
    Result fromBuffer = parseText(xml);
    EXPECT_TRUE(fromBuffer.accepted);
    EXPECT_TRUE(fromBuffer.events == want);
    Result fromStream = parseStream(xml);
    EXPECT_TRUE(fromStream.accepted) << fromStream.error;
    EXPECT_TRUE(fromStream.events == want);
    EXPECT_EQ(fromStream.line, fromBuffer.line + 1);
}

TEST_F(XMLParserTest, StreamTokensMayStraddleChunks) {
    // Shifting the document across the 2048-byte chunk boundary puts every token on it
    // in turn; the callbacks never change
    const std::string doc = "<a x=\"1 &amp; 2\"><![CDATA[ cdata ]]></a><!-- c --><?pi?>"
                            "<!DOCTYPE d><b y='2'>text &lt;</b><c/>";
    const std::string want = parseText(doc).events;
    ASSERT_EQ(want, "{ <a x=1 & 2>'cdata' </a> <b y=2>'text &lt;' </b> <c> </c> }");
    for (size_t pad = 2048 - doc.size(); pad <= 2048; pad++) {
        Result r = parseStream(std::string(pad, ' ') + doc);
        ASSERT_TRUE(r.accepted) << pad << ": " << r.error;
        ASSERT_EQ(r.events, want) << pad;
    }
    // An error's input is what is buffered from the start of the bad token
    Result r = parseStream(std::string(2040, ' ') + "<a/>junk and more junk after the end of it");
    EXPECT_EQ(r.error,
              "Parse error at line [1] near \"junk and more junk after the ...\" -- syntax error");
}

TEST_F(XMLParserTest, ReadsFilesThroughURLs) {
    std::string path = write(
        "server.xml", "<?xml version=\"1.0\"?>\n<Server>\n  <Service name='x'/>\n</Server>\n");
    Recorder r;
    URL_T url = URL_create("file://%s", path.c_str());
    ASSERT_NE(url, nullptr);
    XMLParser_T P = XMLParser_new(url, &r);
    Result res = parseWith(P, r);
    EXPECT_TRUE(res.accepted);
    EXPECT_EQ(res.events, "{ <Server> <Service name=x> </Service> </Server> }");
    EXPECT_EQ(r.lines, (std::vector<int>{3, 3, 3, 4}));
    EXPECT_EQ(res.line, 5);

    // A file that cannot be opened: the URL is freed and the exception passes on
    url = URL_create("file://%s/missing.xml", dir.c_str());
    std::string caught = CAUGHT(XMLParser_new(url, &r));
    EXPECT_EQ(caught.rfind("IOException: Cannot open the file", 0), 0u) << caught;
}

TEST_F(XMLParserTest, HostileInputNeverBreaksTheReader) {
    // Deep nesting runs into the stack limit and is reported, not crashed on
    std::string deep;
    for (int i = 0; i < 20000; i++) deep += "<a>";
    Result r = parseText(deep);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(
        r.error,
        "Parse error at line [0] near \"><a><a><a><a><a><a><a><a><a><...\" -- memory exhausted");
    // Nesting within the limit and many siblings are fine
    std::string nested, siblings = "<r>";
    for (int i = 0; i < 3000; i++) nested += "<a>";
    for (int i = 0; i < 3000; i++) nested += "</a>";
    for (int i = 0; i < 3000; i++) siblings += "<s></s>";
    EXPECT_TRUE(parseText(nested).accepted);
    EXPECT_TRUE(parseText(siblings + "</r>").accepted);

    // Control bytes anywhere in a document, and every cut of it, through both inputs
    const std::string doc = "<?xml v='1'?><!DOCTYPE d><a x=\"1\" y='2'><!-- c --><b>t</b>"
                            "<c><![CDATA[d]]></c><e/></a>";
    ASSERT_TRUE(parseText(doc).accepted);
    for (size_t i = 0; i <= doc.size(); i++) {
        Result cut = parseText(doc.substr(0, i));
        // Before the first element an input ending inside a skipped construct is complete
        bool complete = i == doc.size() || (i <= doc.find("<a x") && (i == 0 || doc[i - 1] != '<'));
        EXPECT_EQ(cut.accepted, complete) << doc.substr(0, i);
        for (int c = 1; c <= 0xff; c = c == 0x1f ? 0x7f : c == 0x7f ? 0xff : c + 1) {
            std::string bad = doc;
            bad.insert(i, 1, (char)c);
            parseText(bad);
        }
    }
    for (size_t i = 0; i <= doc.size(); i += 3) {
        bool complete = i == doc.size() || (i <= doc.find("<a x") && (i == 0 || doc[i - 1] != '<'));
        EXPECT_EQ(parseStream(doc.substr(0, i)).accepted, complete) << doc.substr(0, i);
        std::string bad = doc;
        bad.insert(i, 1, '\0');
        parseStream(bad);
    }
    // A NUL byte in a stream is no end of input
    EXPECT_FALSE(parseStream(std::string("<a/>\0<", 6)).accepted);
    EXPECT_EQ(parseStream(std::string("<a>x\0y</a>", 10)).events, "{ <a>'x' </a> }");
}

TEST_F(XMLParserTest, StreamAndBufferAgree) {
    // Random documents from well-formed and broken pieces: both inputs give the same
    // callbacks, the same answer and the same error, one line apart
    const char *pieces[] = {"<a",
                            "<b x='1'",
                            " y=\"&lt;2\"",
                            ">",
                            "/>",
                            "</a>",
                            "</b>",
                            "text",
                            " ",
                            "\n",
                            "<!-- c\n -->",
                            "<![CDATA[d]]>",
                            "<?p?>",
                            "<!D>",
                            "=",
                            "\"",
                            "'",
                            "&amp;",
                            "\x01",
                            "<",
                            "z"};
    srand(7);
    for (int n = 0; n < 400; n++) {
        std::string doc;
        for (int k = rand() % 12; k > 0; k--)
            doc += pieces[rand() % (sizeof(pieces) / sizeof(*pieces))];
        Result b = parseText(doc);
        Result s = parseStream(doc);
        EXPECT_EQ(b.accepted, s.accepted) << doc;
        EXPECT_EQ(b.events, s.events) << doc;
        EXPECT_EQ(s.line, b.line + 1) << doc;
        if (!b.error.empty()) {
            std::string shifted = b.error;
            size_t open = shifted.find('[') + 1, close = shifted.find(']');
            shifted.replace(open, close - open,
                            std::to_string(std::stoi(shifted.substr(open)) + 1));
            EXPECT_EQ(s.error, shifted) << doc;
        }
    }
}
