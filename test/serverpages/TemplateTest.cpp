/*
 * Tests the template engine against HDF data sets. The areas covered are the command language,
 * expression rules, the registered escape and text functions, the errors for malformed and hostile
 * templates, file includes with their parse cache, and the piecewise escape routines. Most tests
 * create a Template_T on a data set, register the escapes with Escape_register, parse a string or
 * a file, and render through appendOutput into a std::string. The helpers replace any failed parse
 * or render with "ERROR: " and the engine's message, so a single string comparison checks both
 * output and errors. Templates are freed before the data set they were created on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "serverpages/Escape.h"
#include "serverpages/HDF.h"
#include "serverpages/Template.h"
#include "system/Mem.h"
#include "util/Str.h"

namespace {

// Data set the fixture reads before each test, one "name = value" per line, with dots building the
// tree. Cases depend on these exact values: Num is 5, Zero and Empty are false, List has children
// a, b, c in that order, Users has two numbered children, and Key names List.b. Tpl, Each, DefM
// and CallM hold template text for evar and lvar. SelfE evaluates itself, which drives the include
// nesting bound.
const char *const DATA = R"(Name = World
Num = 5
Zero = 0
Empty =
List.a = A
List.b = B
List.c = C
Users.0.name = ann
Users.0.age = 30
Users.1.name = bob
Users.1.age = 25
Key = b
Tpl = <?cs var:Name ?>!
Each = <?cs var:x ?>
SelfE = <?cs evar:SelfE ?>
DefM = <?cs def:m() ?>x<?cs /def ?><?cs call:m() ?>
CallM = <?cs call:m() ?>
)";

// Output callback for Template_render, with context being the std::string to grow. The data is not
// null-terminated, so the length is used. Returning true lets rendering continue;
// FailingOutputEndsRendering shows that false stops it.
bool appendOutput(void *context, const char *data, size_t length) {
    static_cast<std::string *>(context)->append(data, length);
    return true;
}

/* Renders tmpl (or parses the file at path when tmpl is null) against a new data set read
 * from data: the output, or "ERROR: " and the message */
std::string renderOn(const char *data, const char *tmpl, const char *path = nullptr,
                     HDF_T *keep = nullptr) {
    // Each call reads its own data set, so values written by set in one case never reach another.
    HDF_T hdf = HDF_new();
    std::string out;
    // The "DATA " prefix keeps a bad data text apart from a template error in the expected
    // strings.
    if (!HDF_readString(hdf, data)) {
        out = std::string("DATA ERROR: ") + HDF_getError(hdf);
    } else {
        Template_T t = Template_new(hdf);
        Escape_register(t);
        // A failed parse short-circuits, so render is not attempted. Either failure replaces any
        // partial output with the error, and the "a" in "a<?cs var:1 / 0 ?>" therefore never
        // shows.
        if (!(tmpl ? Template_parseString(t, tmpl, "t.cs") : Template_parseFile(t, path)) ||
            !Template_render(t, appendOutput, &out))
            out = std::string("ERROR: ") + Template_getError(t);
        // Freed before the data set it was created on.
        Template_free(&t);
    }
    // With keep, the caller gets the data set to inspect values that set wrote, and must free it
    // with HDF_free.
    if (keep)
        *keep = hdf;
    else
        HDF_free(&hdf);
    return out;
}

// Gives each test a freshly read DATA; render uses that set, so sets made by a template stay in it
// until TearDown.
class TemplateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hdf = HDF_new();
        // ASSERT inside SetUp ends the test at once if DATA fails to read, printing the reader's
        // message.
        ASSERT_TRUE(HDF_readString(hdf, DATA)) << HDF_getError(hdf);
    }
    void TearDown() override { HDF_free(&hdf); }

    // The rendered output, or "ERROR: " and the message of the failing step
    std::string render(const std::string &text) {
        // Same flow as renderOn, but on the fixture's data set, so earlier renders in a test can
        // leave values behind.
        Template_T t = Template_new(hdf);
        Escape_register(t);
        std::string out;
        // "t.cs" is the name error messages begin with, as in "t.cs:1: 'if' not closed".
        if (!Template_parseString(t, text.c_str(), "t.cs") ||
            !Template_render(t, appendOutput, &out))
            out = std::string("ERROR: ") + Template_getError(t);
        Template_free(&t);
        return out;
    }

    // Null until SetUp reads DATA into a new set.
    HDF_T hdf = nullptr;
};

/* An error message beginning with the template's name is expected in full, any other
 * within the message */
void expectError(const std::string &expected, const std::string &out, const std::string &tmpl) {
    // Only the first 80 characters of the template are traced, because the generated templates,
    // such as 200 nested parentheses, would flood the failure report.
    SCOPED_TRACE(tmpl.substr(0, 80));
    // A message with a known location is compared whole. Others, such as nesting limits or
    // included file paths, need only appear somewhere in an output that starts with "ERROR: ".
    if (expected.compare(0, 4, "t.cs") == 0)
        EXPECT_EQ("ERROR: " + expected, out);
    else
        EXPECT_TRUE(out.compare(0, 7, "ERROR: ") == 0 && out.find(expected) != std::string::npos)
            << out;
}

// One table row: a template and its exact rendered output.
struct Case {
    const char *tmpl;
    const char *expected;
};

TEST_F(TemplateTest, Commands) {
    // Notable rows: a quoted "?>" does not end a command; a "#" comment swallows a nested "<?cs";
    // a missing variable prints nothing; loop 10 to 1 by -3 gives 10,7,4,1 and loop 5 to 1 with no
    // step runs zero times; set on an each variable writes through to List. call:init(Fresh.one)
    // creates the node, and count(#3) recurses to 3210. evar reads its text when the page is
    // parsed, so Dyn, set while rendering, prints empty under evar but "dyn" under lvar.
    const Case cases[] = {
        {"plain text\n", "plain text\n"},
        {"Hi <?cs var:Name ?>!", "Hi World!"},
        {"<?cs   var:  Name?>|<?cs uvar:Name ?>", "World|World"},
        {"[<?cs var:Nope ?>]", "[]"},
        {"a<?cs # don't \"print\" <?cs this ?>b", "ab"},
        {"<?cs var:'?>' ?>", "?>"},
        {"<?cs each:x = List ?><?cs name:x ?>=<?cs var:x ?>,<?cs /each ?>", "a=A,b=B,c=C,"},
        {"<?cs name:Users.1 ?>", "1"},
        // if, elif, elseif, else
        {"<?cs if:Num > 10 ?>big<?cs elif:Num > 3 ?>mid<?cs else ?>small<?cs /if ?>", "mid"},
        {"<?cs if:Num > 10 ?>big<?cs elif:Num > 7 ?>mid<?cs else ?>small<?cs /if ?>", "small"},
        {"<?cs if:0 ?>a<?cs elseif:1 ?>b<?cs /if ?>", "b"},
        {"<?cs if:Zero ?>y<?cs /if ?><?cs if:Empty ?>y<?cs else ?>n<?cs /if ?>", "n"},
        {"<?cs if:Name ?>y<?cs /if ?><?cs if:Nope ?>n<?cs /if ?>", "y"},
        // each, with, first and last
        {"<?cs each:u = Users ?><?cs var:u.name ?>:<?cs var:u.age ?> <?cs /each ?>",
         "ann:30 bob:25 "},
        {"<?cs each:x = List ?><?cs if:first(x) ?>[<?cs /if ?><?cs var:x ?><?cs if:last(x) ?>]"
         "<?cs else ?>,<?cs /if ?><?cs /each ?>",
         "[A,B,C]"},
        {"<?cs each:x = Nope ?>x<?cs /each ?>", ""},
        {"<?cs each:u = Users ?><?cs each:x = u ?><?cs var:x ?>.<?cs /each ?><?cs /each ?>",
         "ann.30.bob.25."},
        {"<?cs with:u = Users.1 ?><?cs var:u.name ?><?cs /with ?><?cs with:n = Nope ?>x<?cs /with "
         "?>",
         "bob"},
        // loop
        {"<?cs loop:i = 1, 5 ?><?cs var:i ?><?cs /loop ?>", "12345"},
        {"<?cs loop:i = 10, 1, -3 ?><?cs var:i ?>,<?cs /loop ?>", "10,7,4,1,"},
        {"<?cs loop:i = 5, 1 ?>x<?cs /loop ?>", ""},
        {"<?cs loop:i = 0, 2 ?><?cs if:!first(i) ?>-<?cs /if ?><?cs var:i ?><?cs if:last(i) ?>."
         "<?cs /if ?><?cs /loop ?>",
         "0-1-2."},
        {"<?cs loop:i = 1, #Num, 2 ?><?cs var:i ?><?cs /loop ?>", "135"},
        // set
        {"<?cs set:Out.x = #Num * 2 + 1 ?><?cs var:Out.x ?>", "11"},
        {"<?cs set:G = 'Hello, ' + Name ?><?cs var:G ?>", "Hello, World"},
        {"<?cs each:u = Users ?><?cs set:u.seen = 1 ?><?cs /each ?><?cs var:Users.0.seen ?><?cs "
         "var:Users.1.seen ?>",
         "11"},
        {"<?cs each:x = List ?><?cs set:x = x + '!' ?><?cs /each ?><?cs var:List.b ?>", "B!"},
        {"<?cs set:List[Key] = 'bee' ?><?cs var:List.b ?>", "bee"},
        // macros
        {"<?cs def:greet(who, n) ?>Hi <?cs var:who ?> #<?cs var:n ?>;<?cs /def ?>"
         "<?cs call:greet(Name, 1 + 1) ?><?cs call:greet('you', Num) ?>",
         "Hi World #2;Hi you #5;"},
        {"<?cs def:mark(node) ?><?cs set:node.m = 'y' ?><?cs var:name(node) ?><?cs /def ?>"
         "<?cs call:mark(Users.0) ?><?cs var:Users.0.m ?>",
         "0y"},
        {"<?cs def:init(v) ?><?cs set:v = 'new' ?><?cs /def ?><?cs call:init(Fresh.one) ?><?cs "
         "var:Fresh.one ?>",
         "new"},
        {"<?cs def:count(n) ?><?cs var:n ?><?cs if:n > 0 ?><?cs call:count(n - 1) ?><?cs /if "
         "?><?cs /def ?>"
         "<?cs call:count(#3) ?>",
         "3210"},
        {"<?cs def:item(x) ?>(<?cs var:x ?>)<?cs /def ?><?cs each:x = List ?><?cs call:item(x) "
         "?><?cs /each ?>",
         "(A)(B)(C)"},
        {"<?cs def:none() ?>-<?cs /def ?><?cs call:none() ?><?cs call:none( ) ?>", "--"},
        // alt, evar, lvar
        {"<?cs alt:Name ?>none<?cs /alt ?>|<?cs alt:Nope ?>none<?cs /alt ?>", "World|none"},
        {"<?cs evar:Tpl ?>|<?cs lvar:Tpl ?>", "World!|World!"},
        {"<?cs set:Dyn = 'dyn' ?><?cs evar:Dyn ?>|<?cs lvar:Dyn ?>", "|dyn"},
        {"<?cs each:x = List ?><?cs lvar:Each ?><?cs /each ?>", "ABC"},
    };
    // Several rows change the data (Out.x, List.b to "B!" and then "bee", Users.N.seen), and the
    // List rows that follow would read the changed values.
    for (auto &c : cases) {
        // TearDown must come first: it frees the old set before SetUp replaces the pointer.
        TearDown(); // every case on the original data
        SetUp();
        // The template is streamed after a failure so the failing row can be identified.
        EXPECT_EQ(c.expected, render(c.tmpl)) << c.tmpl;
    }
}

// Names written in the page are walked a segment at a time: links on the way (to a node,
// to a value, below an alias, into nothing) lead where their targets are
TEST_F(TemplateTest, VariablesReadThroughLinks) {
    // People links to a whole node, Second to a single value, and Broken to a path that does not
    // exist.
    ASSERT_TRUE(HDF_setLink(hdf, "People", "Users"));
    ASSERT_TRUE(HDF_setLink(hdf, "Second", "Users.1.name"));
    ASSERT_TRUE(HDF_setLink(hdf, "Broken", "Nobody.here"));
    // From left to right: a path continued past a node link, a link to a value, a with alias taken
    // below a link, a broken link read as empty, subcount counting through the link (2), and a
    // function argument following the link to "bob".
    EXPECT_EQ("bob|bob|ann:30|[]|2|bob",
              render("<?cs var:People.1.name ?>|<?cs var:Second ?>|<?cs with:u = People.0 ?>"
                     "<?cs var:u.name ?>:<?cs var:u.age ?><?cs /with ?>|[<?cs var:Broken.x ?>]|"
                     "<?cs var:subcount(People) ?>|<?cs var:html_escape(Second) ?>"));
}

TEST_F(TemplateTest, Expressions) {
    // Notable rows: division truncates toward zero (-7 / 2 is -3). 'a' + "b" + 1 joins to "ab"
    // first, and "ab" + 1 then adds with "ab" as 0, giving 1. Order operators compare as numbers,
    // so '10' < '9' is 10 < 9. "1 < 2 == 1" is 1, so < binds tighter than ==. ?Empty is 1 because
    // ? tests existence, not truth. string.slice clamps an end past the text, and a start after
    // the end gives "". The last two rows wrap around the 64-bit range instead of faulting.
    const Case cases[] = {
        {"1 + 2 * 3", "7"},
        {"(1 + 2) * 3", "9"},
        {"7 / 2", "3"},
        {"7 % 3", "1"},
        {"-7 / 2", "-3"},
        {"10 - 2 - 3", "5"},
        {"0x1F", "31"},
        {"-Num", "-5"},
        {"Num + 1", "6"},  // a number on either side makes + add
        {"#Num + 1", "6"},
        {"Num - 1", "4"},  // the other operators are numeric
        {"'a' + \"b\" + 1", "1"}, // "ab" counts as 0
        {"Num == 5", "1"},
        {"Num == '5'", "1"},
        {"Name == 'World'", "1"},
        {"Name != 'World'", "0"},
        {"'abc' < 'abd'", "0"}, // order compares numbers, always
        {"10 < 9", "0"},
        {"'10' < '9'", "0"},
        {"Users.0.age >= Users.1.age", "1"},
        {"3 <= 3", "1"},
        {"1 && 0", "0"},
        {"0 || Name", "1"},
        {"!Empty", "1"},
        {"!Zero && !Nope", "1"},
        {"1 < 2 == 1", "1"},
        {"?List.a", "1"},
        {"?Nope", "0"},
        {"?Empty", "1"},
        {"List[Key]", "B"},
        {"List['c']", "C"},
        {"List[\"a\"]", "A"},
        {"Users[1].name", "bob"},
        {"Users[0 + 1].age", "25"},
        {"#Num * 2", "10"},
        {"#'12' + 1", "13"},
        {"len(List)", "3"},
        {"len('hello')", "5"},
        {"subcount(Users)", "2"},
        {"subcount(Nope)", "0"},
        {"name(Users.1)", "1"},
        {"string.slice('abcdef', 1, 3)", "bc"},
        {"string.slice('abcdef', -2, 99)", "ef"},
        {"string.slice('abcdef', 4, 2)", ""},
        {"string.find('hello', 'll')", "2"},
        {"string.find('hello', 'z')", "-1"},
        {"string.length(Name)", "5"},
        {"abs(-4)", "4"},
        {"max(3, Num)", "5"},
        {"min(3, Num)", "3"},
        {"-9223372036854775807 - 1 - 1", "9223372036854775807"}, // wraps, no overflow fault
        {"(-9223372036854775807 - 1) / -1", "-9223372036854775808"},
    };
    // Each expression is printed by wrapping it in a var command.
    for (auto &c : cases)
        EXPECT_EQ(c.expected, render(std::string("<?cs var:") + c.tmpl + " ?>")) << c.tmpl;
}

TEST_F(TemplateTest, RegisteredFunctions) {
    // One row: the function to call, the value placed in In, and the expected output.
    const struct {
        const char *function;
        const char *input;
        const char *expected;
    } cases[] = {
        {"url_escape", "a b&c=d/\xC3\xA9~", "a+b%26c%3Dd%2F%C3%A9~"},
        {"html_escape", "<a href=\"x\">'&'</a>",
         "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"html_escape", "&&<>", "&amp;&amp;&lt;&gt;"},
        {"html_escape", "plain text", "plain text"},
        {"html_escape", "", ""},
        {"text_html", "Hi  <you>\r\nsee http://x.org/a?b=1&c=2. ",
         "Hi &nbsp;&lt;you&gt;<br/>\nsee <a "
         "href=\"http://x.org/a?b=1&amp;c=2\">http://x.org/a?b=1&amp;c=2</a>. "},
        {"text_html", "nohttp://x", "nohttp://x"},
        {"js_escape", "it's \"x\"</script>\n", "it\\x27s \\x22x\\x22\\x3C\\x2Fscript\\x3E\\x0A"},
        {"html_strip", "<p>Hello <b>you</b></p><!-- c --><script>alert(1)</script> a < b &amp; c>",
         "Hello you a &lt; b &amp; c&gt;"},
        {"html_strip", "x<STYLE>p{}</style>y<unterminated", "xy"},
        {"url_validate", "http://x.org/?a=1&b=2", "http://x.org/?a=1&amp;b=2"},
        {"url_validate", "/path?x=y:z", "/path?x=y:z"},
        {"url_validate", "mailto:a@b.c", "mailto:a@b.c"},
        {"url_validate", "javascript:alert(1)", "#"},
        {"url_validate", " JaVa\tScript:alert(1)", "#"},
        {"url_validate", "data:text/html,x", "#"},
    };
    // All rows write the same In, so each row overwrites the last value on the fixture's data set.
    for (auto &c : cases) {
        HDF_setValue(hdf, "In", c.input);
        EXPECT_EQ(c.expected, render(std::string("<?cs var:") + c.function + "(In) ?>"))
            << c.function;
    }
    // Escapes go out in pieces: a long text comes out whole across their seams, through
    // the function and through an escape block alike
    std::string many(700, '&'), escaped;
    // 700 ampersands escape to 3500 bytes, long enough that the escaped text crosses the seams
    // between output pieces.
    for (int i = 0; i < 700; i++) escaped += "&amp;";
    HDF_setValue(hdf, "In", ("<" + many).c_str());
    // The same long text goes through the html_escape function here and through an escape block on
    // the next line, and both must match.
    EXPECT_EQ("&lt;" + escaped, render("<?cs var:html_escape(In) ?>"));
    EXPECT_EQ("&lt;" + escaped, render("<?cs escape:'html' ?><?cs var:In ?><?cs /escape ?>"));
    // registered in order, with their kinds
    Template_T t = Template_new(hdf);
    // Template_isEscaping reports the kind a function was registered with; an unregistered name
    // such as "nope" answers false.
    Escape_register(t);
    for (const char *f : {"url_escape", "html_escape", "js_escape", "url_validate"})
        EXPECT_TRUE(Template_isEscaping(t, f)) << f;
    for (const char *f : {"text_html", "html_strip", "nope"})
        EXPECT_FALSE(Template_isEscaping(t, f)) << f;
    Template_free(&t);
    // A function's kind is the one it has when the page renders, also when it was
    // registered again, as escaping or not, after the parse
    for (bool escaping : {false, true}) {
        // With Config.VarEscapeMode set to html, var escapes its output unless the outermost
        // function is escaping, so the result shows which kind the render used.
        HDF_setValue(hdf, "Config.VarEscapeMode", "html");
        HDF_setValue(hdf, "In", "<b>");
        t = Template_new(hdf);
        // Registered first with the opposite kind, before the parse. Captureless lambdas convert
        // to the plain function pointer the API takes.
        Template_registerFunction(t, "same", [](const char *s) { return Str_dup(s); }, !escaping);
        ASSERT_TRUE(Template_parseString(t, "<?cs var:same(In) ?>", "t.cs"));
        // Re-registered after the parse with the kind under test. An escaping function leaves
        // "<b>" as is, and a non-escaping one gets html-escaped to "&lt;b&gt;".
        Template_registerFunction(t, "same", [](const char *s) { return Str_dup(s); }, escaping);
        std::string out;
        ASSERT_TRUE(Template_render(t, appendOutput, &out));
        EXPECT_EQ(escaping ? "<b>" : "&lt;b&gt;", out);
        Template_free(&t);
    }
    // Takes the escape mode back out, so the fixture's data again differs from DATA only in In.
    HDF_remove(hdf, "Config.VarEscapeMode");
}

// An escaping call that meets the same text again writes what it wrote before; a text
// changed in place (appended to, at the same address) is escaped anew. Long enough to be
// handed over in several pieces
TEST_F(TemplateTest, RepeatedEscapesFollowTheirText) {
    // X starts as "<a&b>", and every seventh iteration appends an apostrophe at render time. The
    // escaping calls must see the changed text rather than reuse an earlier result.
    std::string out = render("<?cs set:X = \"<a&b>\" ?><?cs loop:i = 1, 300 ?>"
                             "<?cs var:html_escape(X) ?>|<?cs var:url_escape(X) ?>|"
                             "<?cs if:i % 7 == 0 ?><?cs set:X = X + \"'\" ?><?cs /if ?>"
                             "<?cs /loop ?>");
    // The expected output is built by the same schedule in C++. At i = 7 both escapes gain one
    // escaped apostrophe, "&#39;" for html and "%27" for url.
    std::string expected, html = "&lt;a&amp;b&gt;", url = "%3Ca%26b%3E";
    for (int i = 1; i <= 300; i++) {
        expected += html + "|" + url + "|";
        if (i % 7 == 0) {
            html += "&#39;";
            url += "%27";
        }
    }
    // A floor on the output size, so the test keeps covering output handed over in several pieces
    // if its loop or text is shortened.
    EXPECT_GT(expected.size(), 3 * 8192u);
    EXPECT_EQ(expected, out);
}

TEST_F(TemplateTest, ParseErrors) {
    // 200 nested parentheses, twice the nesting limit named in the expected error.
    std::string deepParens =
        "<?cs var:" + std::string(200, '(') + "1" + std::string(200, ')') + " ?>";
    std::string longSum = "<?cs var:1";
    // 150 additions in a row also hit the "nested deeper than 100" error, so a long chain of one
    // operator counts as nesting.
    for (int i = 0; i < 150; i++) longSum += " + 1";
    longSum += " ?>";
    std::string deepBlocks;
    // The loop runs up to and including TEMPLATE_MAX_NESTING, giving one more open if than the
    // limit allows.
    for (int i = 0; i <= TEMPLATE_MAX_NESTING; i++) deepBlocks += "<?cs if:1 ?>";
    const Case cases[] = {
        {"<?cs if:1 ?>x", "t.cs:1: 'if' not closed"},
        {"a\n<?cs foo:x ?>", "t.cs:2: unknown command 'foo'"},
        {"<?cs Var:x ?>", "t.cs:1: unknown command 'Var'"},
        {"<?cs /iff ?>", "t.cs:1: unknown command '/iff'"},
        {"<?cs var:1 + ?>", "t.cs:1: bad expression '1 +': expected a value at the end"},
        {"<?cs var:1 2 ?>", "t.cs:1: bad expression '1 2': unexpected '2'"},
        {"<?cs var:(1 ?>", "t.cs:1: bad expression '(1': missing ')'"},
        {"<?cs var:List[1 ?>", "t.cs:1: bad expression 'List[1': missing ']'"},
        {"<?cs var:'abc ?>", "t.cs:1: bad expression ''abc': unterminated string"},
        {"<?cs var:12ab ?>", "t.cs:1: bad expression '12ab': bad number '12a'"},
        {"<?cs var:99999999999999999999 ?>",
         "t.cs:1: bad expression '99999999999999999999': bad number "
         "'99999999999999999999'"},
        {"<?cs var:nofunc(1) ?>", "t.cs:1: bad expression 'nofunc(1)': unknown function 'nofunc'"},
        {"<?cs var:max(1) ?>", "t.cs:1: bad expression 'max(1)': 'max' takes 2 arguments, not 1"},
        {"<?cs var:subcount('x') ?>",
         "t.cs:1: bad expression 'subcount('x')': 'subcount' needs a variable"},
        {"<?cs /if ?>", "t.cs:1: '/if' without 'if'"},
        {"<?cs if:1 ?><?cs /each ?>", "t.cs:1: '/each' does not close 'if' opened at line 1"},
        {"1\n2\n<?cs if:1 ?>\n<?cs each:x = L ?>\n<?cs /if ?>",
         "t.cs:5: '/if' does not close 'each' opened at line 4"},
        {"<?cs else ?>", "t.cs:1: 'else' outside 'if'"},
        {"<?cs if:1 ?><?cs else ?><?cs elif:1 ?><?cs /if ?>", "t.cs:1: 'elif' after 'else'"},
        {"<?cs if:1 ?><?cs else x ?><?cs /if ?>", "t.cs:1: unexpected text after 'else'"},
        {"x\n<?cs var:x", "t.cs:2: command not closed by '?>'"},
        {"<?cs var ?>", "t.cs:1: missing ':' after 'var'"},
        {"<?cs var: ?>", "t.cs:1: missing argument of 'var'"},
        {"<?cs ?>", "t.cs:1: empty command"},
        {"<?cs call:nomacro() ?>", "t.cs:1: undefined macro 'nomacro'"},
        {"<?cs def:m(a) ?><?cs /def ?><?cs call:m() ?>",
         "t.cs:1: macro 'm' takes 1 argument, not 0"},
        {"<?cs def:m(a,) ?><?cs /def ?>", "t.cs:1: bad parameter list of macro 'm'"},
        {"<?cs each:x ?><?cs /each ?>", "t.cs:1: expected 'name = ...' in 'each:x'"},
        {"<?cs each:x = 'a' ?><?cs /each ?>", "t.cs:1: 'each' needs a variable"},
        {"<?cs loop:i = 1 ?><?cs /loop ?>",
         "t.cs:1: bad expression '1': expected 'from, to' or 'from, to, step'"},
        {"<?cs set:1 = 2 ?>", "t.cs:1: expected 'variable = expression' in 'set:1 = 2'"},
        {"<?cs set:a == 2 ?>", "t.cs:1: expected 'variable = expression' in 'set:a == 2'"},
        {"<?cs name:'x' ?>", "t.cs:1: 'name' needs a variable"},
        {"<?cs include:'missing.cs' ?>", "t.cs:1: include file 'missing.cs' not found"},
        {"<?cs set:Bad = '<?cs if:1 ?>' ?><?cs lvar:Bad ?>", "t.cs:1: lvar:1: 'if' not closed"},
        {deepParens.c_str(), "nested deeper than 100"},
        {longSum.c_str(), "nested deeper than 100"},
        {deepBlocks.c_str(), "t.cs:1: blocks nested deeper than 100"},
    };
    // The generated templates' expected texts do not start with "t.cs", so expectError only looks
    // for them inside the message.
    for (auto &c : cases) expectError(c.expected, render(c.tmpl), c.tmpl);
}

TEST_F(TemplateTest, RenderErrorsStopHostileTemplates) {
    // Each row stops at a render-time bound. The loop from the lowest to the highest 64-bit value
    // must fail on its count without overflow. Two nested loops of 1000000 pass the per-loop bound
    // but exceed the total of 10000000 steps. A 16-byte text doubled 30 times passes 16777216
    // bytes. Both self-including texts stop at 16 levels. The final row shows that a macro defined
    // inside lvar text is gone for the next lvar.
    const Case cases[] = {
        {"a<?cs var:1 / 0 ?>", "t.cs:1: division by zero"},
        {"<?cs var:Num % Zero ?>", "t.cs:1: division by zero"},
        {"<?cs loop:i = 1, 10, 0 ?><?cs /loop ?>", "t.cs:1: 'loop' step is 0"},
        {"<?cs loop:i = 1, 2000000 ?><?cs /loop ?>", "t.cs:1: 'loop' runs more than 1000000 times"},
        {"<?cs loop:i = -9223372036854775807, 9223372036854775807 ?><?cs /loop ?>",
         "t.cs:1: 'loop' runs more than 1000000 times"},
        {"<?cs loop:i = 1, 1000000 ?><?cs loop:j = 1, 1000000 ?><?cs /loop ?><?cs /loop ?>",
         "t.cs:1: rendering takes more than 10000000 steps"},
        {"<?cs def:r(n) ?><?cs call:r(n) ?><?cs /def ?>\n<?cs call:r(1) ?>",
         "t.cs:1: macro calls nested deeper than 100"},
        {"<?cs set:S = 'xxxxxxxxxxxxxxxx' ?><?cs loop:i = 1, 30 ?><?cs set:S = S + S ?><?cs /loop "
         "?>",
         "t.cs:1: text longer than 16777216 bytes"},
        {"<?cs set:Self = '<?cs lvar:Self ?>' ?><?cs lvar:Self ?>",
         "includes nested deeper than 16"},
        {"<?cs evar:SelfE ?>", "evar:1: includes nested deeper than 16"},
        // macros of a text rendered by lvar are gone once it is rendered
        {"<?cs lvar:DefM ?><?cs lvar:CallM ?>", "t.cs:1: lvar:1: undefined macro 'm'"},
    };
    for (auto &c : cases) expectError(c.expected, render(c.tmpl), c.tmpl);
}

// Sink records every call to the output callback and fails exactly at call number failAt.
TEST_F(TemplateTest, FailingOutputEndsRendering) {
    struct Sink {
        // Counts calls to the output callback, including the failing one.
        int calls = 0;
        // Call number at which to return false; 0 never matches, since calls is at least 1 when
        // compared.
        int failAt = 0;
        std::string out;
    };
    auto write = [](void *context, const char *data, size_t length) -> bool {
        Sink *s = static_cast<Sink *>(context);
        // The failing call's data is not appended, so out keeps only what was delivered before the
        // failure.
        if (++s->calls == s->failAt) return false;
        s->out.append(data, length);
        return true;
    };
    // Output several times what a renderer gathers before it hands it over
    std::string whole = "a";
    // The full expected output, "a1,2,...,10000,z", of the template parsed below.
    for (int i = 1; i <= 10000; i++) whole += std::to_string(i) + ",";
    whole += "z";
    Template_T t = Template_new(hdf);
    ASSERT_TRUE(
        Template_parseString(t, "a<?cs loop:i = 1, 10000 ?><?cs var:i ?>,<?cs /loop ?>z", "t.cs"));
    Sink sink;
    // Failing on the second call requires the renderer to hand over output more than once.
    sink.failAt = 2;
    EXPECT_FALSE(Template_render(t, write, &sink));
    EXPECT_STREQ("output failed", Template_getError(t));
    // Exactly 2 calls means the renderer made no further call once one returned false.
    EXPECT_EQ(2, sink.calls); // nothing after the failure
    EXPECT_FALSE(sink.out.empty());
    // What did arrive is a prefix of the full output.
    EXPECT_EQ(whole.substr(0, sink.out.size()), sink.out);
    // the same template renders again in full
    Sink again;
    // The same parsed template renders in full afterwards; a fresh Sink with failAt 0 never fails.
    EXPECT_TRUE(Template_render(t, write, &again));
    // A successful render leaves the error empty, clearing "output failed" from the previous
    // render.
    EXPECT_STREQ("", Template_getError(t));
    // More than two calls confirms the earlier failure really hit a later piece, not the end of
    // the output.
    EXPECT_GT(again.calls, 2);
    EXPECT_EQ(whole, again.out);
    Template_free(&t);
}

TEST_F(TemplateTest, IncludesFiles) {
    TempDir dir("cstest");
    std::filesystem::create_directories(dir.file("inc"));
    // header.cs defines the macro box, which page.cs and footer.cs call after including it, so
    // macros of an included file are visible afterwards.
    dir.write("inc/header.cs",
              "<h1><?cs var:Name ?></h1>\n<?cs def:box(x) ?>[<?cs var:x ?>]<?cs /def ?>");
    dir.write("inc/footer.cs", "<?cs each:x = List ?><?cs call:box(x) ?><?cs /each ?>");
    dir.write("inc/broken.cs", "ok\n<?cs if:1 ?>\n");
    dir.write("inc/badexpr.cs", "ok\n\n<?cs var:1 / 0 ?>\n");
    dir.write("inc/self.cs", "<?cs include:'self.cs' ?>");
    dir.write("page.cs",
              "<?cs include:'header.cs' ?>|<?cs call:box(Num) ?>|<?cs linclude:Footer ?>");
    // Include names are looked up under this directory, while page.cs itself is given by its full
    // path.
    HDF_setValue(hdf, "hdf.loadpaths.0", dir.file("inc").c_str());
    // linclude:Footer takes the file name from this variable.
    HDF_setValue(hdf, "Footer", "footer.cs");

    Template_T t = Template_new(hdf);
    ASSERT_TRUE(Template_parseFile(t, dir.file("page.cs").c_str())) << Template_getError(t);
    std::string out;
    ASSERT_TRUE(Template_render(t, appendOutput, &out)) << Template_getError(t);
    // Header, box(5) and footer joined, showing all three include paths.
    EXPECT_EQ("<h1>World</h1>\n|[5]|[A][B][C]", out);
    Template_free(&t);
    // The include! and linclude! forms produce the same output for existing files.
    EXPECT_EQ("<h1>World</h1>\n[A][B][C]",
              render("<?cs include!:'header.cs' ?><?cs linclude!:'footer.cs' ?>"));

    const struct {
        const char *tmpl;
        std::string error;
    } errors[] = {
        {"<?cs include:'broken.cs' ?>", dir.file("inc/broken.cs") + ":2: 'if' not closed"},
        {"<?cs linclude:'broken.cs' ?>", dir.file("inc/broken.cs") + ":2: 'if' not closed"},
        {"<?cs linclude:'badexpr.cs' ?>", dir.file("inc/badexpr.cs") + ":3: division by zero"},
        {"<?cs include:'self.cs' ?>",
         dir.file("inc/self.cs") + ":1: includes nested deeper than 16"},
        {"<?cs linclude:'missing.cs' ?>", "t.cs:1: include file 'missing.cs' not found"},
        {"<?cs include!:'missing.cs' ?>", "t.cs:1: include file 'missing.cs' not found"},
    };
    // Uses the fixture's render, so the templates are parsed as "t.cs" on the fixture data that
    // holds the load path.
    for (auto &e : errors) EXPECT_EQ("ERROR: " + e.error, render(e.tmpl)) << e.tmpl;

    // a relative template name is found under the load paths
    t = Template_new(hdf);
    // A relative name passed to Template_parseFile is found under hdf.loadpaths.
    EXPECT_TRUE(Template_parseFile(t, "header.cs")) << Template_getError(t);
    EXPECT_FALSE(Template_parseFile(t, "nothing.cs"));
    // An error without a location, because there is no file to point to.
    EXPECT_STREQ("template file 'nothing.cs' not found", Template_getError(t));
    // Null text is refused, with the given name as the prefix of the error.
    EXPECT_FALSE(Template_parseString(t, nullptr, "x.cs"));
    EXPECT_STREQ("x.cs: no template text", Template_getError(t));
    Template_free(&t);
}

/* Values from the data set are texts; the operator decides how they are taken */
TEST(TemplateRules, ExpressionsTakeTextsAsTheOperatorNeeds) {
    // "0 = zero" creates a node named 0, reachable only as $0, since a bare 0 is a number. Hex
    // holds a hexadecimal text.
    const char *data = "Count = 5\nA = 9\nB = 14\nEmpty =\nHex = 0xE\n0 = zero\nWord = abc\n";
    // Notable rows: A + B joins the texts to "914", and adding 1 then adds numerically, giving
    // 915. Count == "05" compares texts and is 0, while Count == 05 compares numbers and is 1.
    // "12abc" counts as 0 because it is only partly a number. A missing variable is not equal to
    // "", but does equal 0 and another missing variable. ?!Empty is 1 because ? applies to the
    // expression's result.
    const Case cases[] = {
        // + == != : numbers when either side is one, else texts
        {"Count + #1", "6"},
        {"\"5\" + #1", "6"},
        {"Count + 1", "6"},
        {"1 + Count", "6"},
        {"\"a\" + \"b\"", "ab"},
        {"A + B", "914"},
        {"A + B + 1", "915"},
        {"Count == 5", "1"},
        {"Count == \"5\"", "1"},
        {"Count == \"05\"", "0"},
        {"Count == 05", "1"},
        {"A != B", "1"},
        // the others always compute with numbers
        {"A < B", "1"},
        {"\"9\" < \"14\"", "1"},
        {"B - A", "5"},
        {"Count * \"2\"", "10"},
        {"B % Count", "4"},
        // decimal and hexadecimal texts are numbers, any other text is 0
        {"\"0xE\" == 14", "1"},
        {"Hex + 0", "14"},
        {"#Hex", "14"},
        {"\"010\" == 10", "1"},
        {"Word == 0", "1"},
        {"Word + 1", "1"},
        {"\"12abc\" + 0", "0"},
        {"-Word", "0"},
        // a missing variable is false and equals only another missing one
        {"!Missing", "1"},
        {"Missing == \"\"", "0"},
        {"Missing != \"\"", "1"},
        {"Empty == \"\"", "1"},
        {"Missing == Other", "1"},
        {"Missing == 0", "1"},
        // ? applies to any expression
        {"?#0", "1"},
        {"?\"x\"", "1"},
        {"?!Empty", "1"},
        {"?Missing", "0"},
        {"?Empty", "1"},
        // the comma operator, $name, negative slice starts
        {"(1, 2)", "2"},
        {"(Missing, Count) + 1", "6"},
        {"$0", "zero"},
        {"$Count + 1", "6"},
        {"string.slice(\"abcdef\", -3, 0)", "def"},
        {"string.slice(\"abcdef\", -3, -1)", "de"},
        {"string.slice(Word, 0, 0)", ""},
    };
    // Each expression renders on its own data set through renderOn, so the shared DATA plays no
    // part.
    for (auto &c : cases)
        EXPECT_EQ(c.expected, renderOn(data, (std::string("<?cs var:") + c.tmpl + " ?>").c_str()))
            << c.tmpl;
}

TEST(TemplateRules, CommandsOfTheLanguage) {
    // One row: the data set text, the template, and the expected output or error.
    const struct {
        const char *data;
        const char *tmpl;
        const char *expected;
    } cases[] = {
        // escape blocks: var, evar and lvar output inside is escaped, the innermost wins
        {"T = <b>", "<?cs escape:\"html\" ?><?cs var:T ?><?cs /escape ?>|<?cs var:T ?>",
         "&lt;b&gt;|<b>"},
        {"T = <b>",
         "<?cs escape:'html' ?>[<?cs escape:'url' ?><?cs var:T ?><?cs /escape ?>]"
         "<?cs var:T ?><?cs /escape ?>",
         "[%3Cb%3E]&lt;b&gt;"},
        {"Q = it's", "<?cs escape:\"js\" ?><?cs var:Q ?><?cs /escape ?>", "it\\x27s"},
        {"T = <b>\nL = <i><?cs var:T ?></i>",
         "<?cs escape:'html' ?><?cs lvar:L ?>|<?cs evar:L ?><?cs /escape ?>|<?cs lvar:L ?>",
         "&lt;i&gt;&lt;b&gt;&lt;/i&gt;|&lt;i&gt;&lt;b&gt;&lt;/i&gt;|<i><b></i>"},
        {"T = <b>", "<?cs escape:'html' ?><?cs uvar:T ?><?cs var:html_escape(T) ?><?cs /escape ?>",
         "<b>&lt;b&gt;"},
        {"T = <b>", "<?cs escape:'nonsense' ?><?cs /escape ?>",
         "ERROR: t.cs:1: unknown escape mode 'nonsense'"},
        {"T = <b>", "<?cs escape:'html' ?>", "ERROR: t.cs:1: 'escape' not closed"},
        // Config.VarEscapeMode escapes every var; uvar and escaping functions are not escaped
        // again, string functions are
        {"Config.VarEscapeMode = html\nT = <b>",
         "<?cs var:T ?>|<?cs uvar:T ?>|<?cs var:html_escape(T) ?>|<?cs var:text_html(T) ?>|"
         "<?cs var:T + '' ?>|<?cs alt:T ?><?cs /alt ?>|<?cs var:#1 ?>",
         "&lt;b&gt;|<b>|&lt;b&gt;|&amp;lt;b&amp;gt;|&lt;b&gt;|&lt;b&gt;|1"},
        {"Config.VarEscapeMode = html\nT = <b>",
         "<?cs escape:'none' ?><?cs var:T ?><?cs /escape ?><?cs escape:'url' ?><?cs var:T ?>"
         "<?cs /escape ?>",
         "<b>%3Cb%3E"},
        {"Config.VarEscapeMode = js\nT = '", "<?cs var:T ?>", "\\x27"},
        {"T = <b>", "<?cs var:T ?><?cs set:Config.VarEscapeMode = 'html' ?><?cs var:T ?>",
         "<b>&lt;b&gt;"},
        // var with a comma prints every value
        {"A = 9\nB = 14", "<?cs var:A, B ?>|<?cs var:A, B + 1 ?>", "914|915"},
        // set on locals: a value held sets the local, a node stood for sets the node
        {"", "<?cs loop:i = 1, 3 ?><?cs set:i = i * 10 ?><?cs var:i ?>,<?cs /loop ?>",
         "10,20,30,"},
        {"", "<?cs def:m(x) ?><?cs set:x = x + '!' ?><?cs var:x ?><?cs /def ?><?cs call:m('hi') "
             "?>|<?cs var:x ?>",
         "hi!|"},
        {"Node = old",
         "<?cs def:m(x) ?><?cs set:x = 'new' ?><?cs /def ?><?cs call:m(Node) ?><?cs var:Node ?>",
         "new"},
        {"L.a = 1\nL.b = 2", "<?cs each:x = L ?><?cs set:x = x + 1 ?><?cs /each ?><?cs var:L.a "
                             "?><?cs var:L.b ?>",
         "23"},
        // a quoted name; an empty computed segment sets nothing
        {"", "<?cs set:\"Names.a b\" = 1 ?><?cs var:Names[\"a b\"] ?><?cs var:subcount(Names) ?>",
         "11"},
        {"L.a = 1", "<?cs set:L[''] = 2 ?><?cs set:L[Missing].x = 3 ?>ok<?cs var:subcount(L) ?>",
         "ok1"},
        // another command prefix
        {"Config.TagStart = bx\nT = t", "<?bx var:T ?><?cs var:T ?>", "t<?cs var:T ?>"},
        {"T = t", "<?cs include!:'none.cs' ?>", "ERROR: t.cs:1: include file 'none.cs' not found"},
        {"T = t", "<?cs linclude!:'none.cs' ?>",
         "ERROR: t.cs:1: include file 'none.cs' not found"},
    };
    // The data is read fresh per row, so Config settings and sets in one row do not reach the
    // next.
    for (auto &c : cases) EXPECT_EQ(c.expected, renderOn(c.data, c.tmpl)) << c.tmpl;
}

// A plain name leads where the data set says at each reading: after a set, and in each
// text parsed while rendering (whose variables may take the places of freed ones)
TEST(TemplateRules, PlainNamesFollowSetsAndParsedTexts) {
    const struct {
        // Rows: X read before each set shows the previous iteration's value, giving ",1,2,".
        // Setting X.y leaves X's own value unchanged. T.1 to T.3 are rendered as separate texts by
        // lvar and must each read their own variable.
        const char *data, *tmpl, *expected;
    } cases[] = {
        {"", "<?cs loop:i = 1, 3 ?><?cs var:X ?>,<?cs set:X = i ?><?cs /loop ?>", ",1,2,"},
        {"X = a", "<?cs var:X ?><?cs set:X.y = 1 ?><?cs var:X ?><?cs set:X = 'b' ?><?cs var:X ?>",
         "aab"},
        {"T.1 = <?cs var:A ?>\nT.2 = <?cs var:B ?>\nT.3 = <?cs var:A ?>\nA = a\nB = b",
         "<?cs loop:i = 1, 3 ?><?cs lvar:T[i] ?><?cs /loop ?>|<?cs each:t = T ?><?cs lvar:t ?>"
         "<?cs /each ?>",
         "aba|aba"},
    };
    for (auto &c : cases) EXPECT_EQ(c.expected, renderOn(c.data, c.tmpl)) << c.tmpl;
}

// Arithmetic on loop counters and literals answers what it answers on the same numbers
// read from the data set, edge cases included
TEST(TemplateRules, CounterArithmeticAnswersAsDataSetArithmetic) {
    const char *expressions[] = {
        "i * 7",  "i + 3",  "i - 9",  "-i",      "#i",     "i / 2",  "i % 2",  "i / -1",
        "i % -1", "i / 0",  "i % 0",  "i < 1",   "i <= 1", "i > 1",  "i >= 1", "i == 1",
        "i != 1", "(i + 1) * (i - 1) % 5", "i * 9223372036854775807",
        "-9223372036854775807 - 1 - i", "(-9223372036854775807 - 1) / (i - i - 1)",
    };
    for (const char *e : expressions) {
        std::string counter = e, data = e;
        // Replaces every i with #I. This works because no other letter i appears in these
        // expressions.
        for (size_t at; (at = data.find('i')) != std::string::npos;) data.replace(at, 1, "#I");
        auto page = [](const std::string &expression) {
            return "<?cs loop:i = -3, 3 ?><?cs set:I = i ?><?cs var:" + expression +
                   " ?>,<?cs /loop ?>";
        };
        // The two renders must match whole, including the error text where one stops.
        EXPECT_EQ(renderOn("", page(data).c_str()), renderOn("", page(counter).c_str())) << e;
        // Anchors the values themselves, so both forms agreeing on a wrong answer is caught: i
        // from -3 to 3 times 7 gives -21 up to 21.
        if (counter == "i * 7") {
            EXPECT_EQ("-21,-14,-7,0,7,14,21,", renderOn("", page(data).c_str()));
        } else if (counter == "i / 0") {
            // Division by zero must surface as the error, not as a number shared by both forms.
            EXPECT_EQ("ERROR: t.cs:1: division by zero", renderOn("", page(counter).c_str()));
        }
    }
}

/* Work that grows with the product of steps and text sizes is bounded as a whole */
TEST(TemplateRules, HostileTemplatesEndWithinTheirBounds) {
    // 109109 joins build a text of 109109 bytes in place
    const char *joins = "<?cs loop:i = 1, 109109 ?><?cs set:S = S + \"b\" ?><?cs /loop ?>";
    HDF_T hdf = nullptr;
    // Kept so S can be read afterwards. The output is empty because the template prints nothing. S
    // starts missing, and missing + "b" gives "b".
    EXPECT_EQ("", renderOn("", joins, nullptr, &hdf));
    // The default "" only matters if S was never set.
    EXPECT_EQ(std::string(109109, 'b'), HDF_getValue(hdf, "S", ""));
    HDF_free(&hdf);

    // B doubles from 1 byte 20 times, to 1048576 bytes.
    const char *megabyte = "<?cs set:B = 'x' ?><?cs loop:i = 1, 20 ?><?cs set:B = B + B ?>"
                           "<?cs /loop ?>";
    // In the first six rows, each iteration handles the megabyte B, about 1000 megabytes over the
    // loop, and is stopped by the bound on handled bytes. In the last row, B + B + 'x' grows as
    // 2^21+1, 2^22+3, 2^23+7, then 2^24+15, which passes 16777216 on the fourth iteration.
    const Case cases[] = {
        {"<?cs loop:i = 1, 1000 ?><?cs set:C = B ?><?cs /loop ?>", "handles more than"},
        {"<?cs loop:i = 1, 1000 ?><?cs var:B ?><?cs /loop ?>", "handles more than"},
        {"<?cs loop:i = 1, 1000 ?><?cs if:B == B + '' ?><?cs /if ?><?cs /loop ?>",
         "handles more than"},
        {"<?cs loop:i = 1, 1000 ?><?cs set:C = string.slice(B, 1, -1) ?><?cs /loop ?>",
         "handles more than"},
        {"<?cs loop:i = 1, 1000 ?><?cs set:C = html_escape(B) ?><?cs /loop ?>",
         "handles more than"},
        {"<?cs loop:i = 1, 1000 ?><?cs call:m(B + '') ?><?cs /loop ?>", "handles more than"},
        {"<?cs loop:i = 1, 10 ?><?cs set:B = B + B + 'x' ?><?cs /loop ?>",
         "text longer than 16777216 bytes"},
    };
    for (auto &c : cases) {
        // The macro m is defined first so the call:m row parses, and the megabyte B is built
        // before each row runs.
        std::string tmpl = std::string("<?cs def:m(x) ?><?cs /def ?>") + megabyte + c.tmpl;
        expectError(c.expected, renderOn("", tmpl.c_str()), c.tmpl);
    }
}

/* Parsed files are shared through the cache while the files are unchanged */
TEST(TemplateCache, APageIsParsedAgainWhenItsFilesChange) {
    TempDir dir("cscache");
    // write returns the full path of the file it wrote.
    std::string page = dir.write("page.cs", "one <?cs include:'inc.cs' ?>");
    dir.write("inc.cs", "[inc]<?cs def:box(x) ?>(<?cs var:x ?>)<?cs /def ?>");
    dir.write("a.cs", "A");
    dir.write("b.cs", "B");
    std::string data = "hdf.loadpaths.0 = " + dir.path + "\n";
    EXPECT_EQ("one [inc]", renderOn(data.c_str(), nullptr, page.c_str()));
    // A second render of the unchanged page must give the same output, whether or not it comes
    // from the cache.
    EXPECT_EQ("one [inc]", renderOn(data.c_str(), nullptr, page.c_str()));
    // A changed page must be parsed again, now calling the box macro from the unchanged include.
    dir.write("page.cs", "second <?cs include:'inc.cs' ?><?cs call:box(1) ?>");
    EXPECT_EQ("second [inc](1)", renderOn(data.c_str(), nullptr, page.c_str()));
    // Only the included file changes here; the page must still pick up the new text and the new
    // macro body.
    dir.write("inc.cs", "[included, changed]<?cs def:box(x) ?>{<?cs var:x ?>}<?cs /def ?>");
    EXPECT_EQ("second [included, changed]{1}", renderOn(data.c_str(), nullptr, page.c_str()));
    // a page that includes what the data set names is parsed for each data set
    std::string which = dir.write("which.cs", "<?cs include:Which ?><?cs evar:E ?>");
    EXPECT_EQ("A1", renderOn((data + "Which = a.cs\nE = 1").c_str(), nullptr, which.c_str()));
    EXPECT_EQ("B2", renderOn((data + "Which = b.cs\nE = 2").c_str(), nullptr, which.c_str()));
    // the macros of a cached file are known to what is parsed after it
    HDF_T hdf = HDF_new();
    // Reads only the load path; the result is unchecked because the parse that follows would fail
    // without it.
    HDF_readString(hdf, data.c_str());
    // The second iteration parses inc.cs again, now possibly from the cache, and box must still be
    // known to the string parsed after it.
    for (int i = 0; i < 2; i++) {
        Template_T t = Template_new(hdf);
        std::string out;
        ASSERT_TRUE(Template_parseFile(t, dir.file("inc.cs").c_str())) << Template_getError(t);
        ASSERT_TRUE(Template_parseString(t, "<?cs call:box(2) ?>", "s.cs"))
            << Template_getError(t);
        ASSERT_TRUE(Template_render(t, appendOutput, &out));
        EXPECT_EQ("[included, changed]{2}", out);
        Template_free(&t);
    }
    HDF_free(&hdf);
}

/* Many threads render one cached page at once, each against its own data set */
TEST(TemplateCache, ConcurrentRendersShareOneParsedPage) {
    TempDir dir("cscache");
    // Each render runs 50 macro calls, an include with an escape block, a set, and an lvar that
    // reads the set value, so every thread's output depends on its own data set.
    std::string page = dir.write(
        "page.cs", "<?cs def:row(n, i) ?><tr><td><?cs var:n ?>-<?cs var:i ?></td></tr><?cs /def ?>"
                   "<?cs loop:i = 1, 50 ?><?cs call:row(N, i) ?><?cs /loop ?>"
                   "<?cs include:'inc.cs' ?><?cs set:Done = N ?><?cs lvar:L ?>");
    dir.write("inc.cs", "<?cs escape:'html' ?><?cs var:T ?><?cs /escape ?>");
    // Atomic because all four threads increment it.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; n++) {
        // n is captured by value since the loop variable changes; dir and good are shared by
        // reference.
        threads.emplace_back([&, n] {
            std::string expected;
            for (int i = 1; i <= 50; i++)
                expected += "<tr><td>" + std::to_string(n) + "-" + std::to_string(i) + "</td></tr>";
            // T is "<n>", escaped by the included file, followed by n from lvar L, which reads
            // Done after set:Done = N.
            expected += "&lt;" + std::to_string(n) + "&gt;" + std::to_string(n);
            std::string data = "hdf.loadpaths.0 = " + dir.path + "\nN = " + std::to_string(n) +
                               "\nT = <" + std::to_string(n) + ">\nL = <?cs var:Done ?>\n";
            for (int i = 0; i < 50; i++) {
                std::string out = renderOn(data.c_str(), nullptr, page.c_str());
                // Only thread 0's first mismatch is reported, to keep the output readable; all
                // other mismatches show only as a lower count.
                if (out == expected)
                    good++;
                else if (i == 0 && n == 0)
                    ADD_FAILURE() << out;
            }
        });
    }
    for (auto &t : threads) t.join();
    // 4 threads times 50 renders each.
    EXPECT_EQ(200, good.load());
}

} // namespace

// The escapes a renderer writes piece by piece join to what the text functions answer,
// whatever room each piece has (from the longest escape up)
TEST(EscapeTest, PiecesJoinToTheWholeEscape) {
    // The text mixes bytes that each of the three modes escapes with bytes that pass through.
    const char *text = "a&b<c>\"d'e f/g;h=\x01\x7F\xC3\xA9~.-_z";
    const struct {
        Escape_Mode mode;
        // Escapes a whole null-terminated text into memory the caller frees with Mem_free.
        char *(*whole)(const char *);
    } modes[] = {{Escape_Html, Escape_html}, {Escape_Js, Escape_js}, {Escape_Url, Escape_url}};
    for (auto &m : modes) {
        char *whole = m.whole(text);
        // Escape_size must predict the exact length of the whole escape.
        EXPECT_EQ(strlen(whole), Escape_size(m.mode, text, strlen(text)));
        // Room from 6 bytes, the length of "&quot;", up to the 12-byte buffer, so every piece can
        // hold at least one whole escape.
        for (size_t capacity = 6; capacity <= 12; capacity++) {
            std::string joined;
            std::string_view rest(text);
            while (!rest.empty()) {
                char out[12];
                size_t consumed;
                // Escapes as much of rest as fits in capacity, writing n bytes and reporting how
                // many input bytes it used.
                size_t n = Escape_into(m.mode, rest.data(), rest.size(), &consumed, out, capacity);
                // Each piece must use some input, or the loop would never end.
                ASSERT_GT(consumed, 0u) << capacity;
                ASSERT_LE(n, capacity);
                joined.append(out, n);
                rest.remove_prefix(consumed);
            }
            // The pieces must join to exactly the whole escape, with no escape split across a
            // seam.
            EXPECT_EQ(whole, joined) << m.mode << " " << capacity;
        }
        Mem_free(whole);
    }
}

// Templates that share a set of functions each keep what they register after: the shared
// set is never changed under the others
TEST(TemplateRules, SharedFunctionsStayTheirOwn) {
    HDF_T hdf = HDF_new();
    // standard gets the escape functions; page and other share its set of functions.
    Template_T standard = Template_new(hdf), page = Template_new(hdf), other = Template_new(hdf);
    Escape_register(standard);
    Template_shareFunctions(page, standard);
    Template_shareFunctions(other, standard);
    // Registering on page must change only page: shout is new there, and html_escape is replaced
    // with a non-escaping function.
    Template_registerFunction(page, "shout", [](const char *s) { return Str_dup(s); }, false);
    Template_registerFunction(page, "html_escape", [](const char *s) { return Str_dup(s); }, false);
    EXPECT_FALSE(Template_isEscaping(page, "html_escape"));
    // other and standard still see the escaping html_escape.
    EXPECT_TRUE(Template_isEscaping(other, "html_escape"));
    EXPECT_TRUE(Template_isEscaping(standard, "html_escape"));
    EXPECT_TRUE(Template_parseString(page, "<?cs var:shout('a') ?>", "page.cs"));
    // other never got shout, so its parse fails and the error names the function.
    EXPECT_FALSE(Template_parseString(other, "<?cs var:shout('a') ?>", "other.cs"));
    EXPECT_NE(std::string::npos, std::string(Template_getError(other)).find("shout"));
    // Template_free takes the address of each handle.
    for (Template_T *t : {&standard, &page, &other}) Template_free(t);
    HDF_free(&hdf);
}

// HTML escapes scan plain text several bytes at a time: a special byte at every place of
// a run, and runs of every length around it, escape as byte by byte
TEST(EscapeTest, HtmlEscapeFindsEverySpecialInLongRuns) {
    // Each byte html escaping replaces, with the entity it must become.
    const std::pair<char, const char *> specials[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
    // before runs 0 to 17 and after runs 0 to 15 in steps of 3, placing two special bytes at many
    // offsets within and across runs.
    for (auto &[c, entity] : specials)
        for (size_t before = 0; before <= 17; before++)
            for (size_t after = 0; after <= 17; after += 3) {
                // neighbours one off the special bytes, and the high half of the byte range
                std::string plain = "%=?;\x7F\xA6\xBC"
                                    "abcdefghijklmnopq";
                // Two specials: the first after before bytes of plain, the second after another
                // after bytes.
                std::string in = plain.substr(0, before) + c + plain.substr(0, after) + c;
                std::string expected =
                    plain.substr(0, before) + entity + plain.substr(0, after) + entity;
                // The result is allocated and must be released with Mem_free.
                char *out = Escape_html(in.c_str());
                EXPECT_EQ(expected, out) << before << " " << after;
                Mem_free(out);
            }
}
