/*
 * Exercises the hierarchical data set through its C interface: dotted names that create, read,
 * replace and remove nodes, numeric and formatted values, name checks, child order, filling on
 * demand, subtree copies, links, and the text reader and writer with includes. SetUp gives each
 * test a new root and TearDown frees whatever root is current, so no state passes between tests;
 * tests that need further roots make and free their own. The dump and children helpers turn a tree
 * into strings, so one expectation can compare a whole layout. Strings the library hands to the
 * caller are released with Mem_free.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "serverpages/HDF.h"
#include "system/Mem.h"

namespace {

// Fixture holding the root every test works on, with helpers that read a tree back as text or as a
// list of child names.
class HDFTest : public ::testing::Test {
  protected:
    void SetUp() override { hdf = HDF_new(); }
    void TearDown() override { HDF_free(&hdf); }

    // The data set in its text form
    std::string dump(HDF_T node = nullptr) {
        // A null node means the whole data set. The returned buffer belongs to the caller, so it
        // is copied into a std::string before Mem_free releases it.
        char *s = HDF_writeString(node ? node : hdf);
        std::string out(s);
        Mem_free(s);
        return out;
    }

    // Names of the children of name, joined by spaces
    std::string children(const char *name) {
        std::string out;
        HDF_T node = HDF_getNode(hdf, name);
        // A name with no node yields an empty string, because the loop then starts from null.
        // Children are visited along the sibling chain in stored order, so children z then a give
        // "z a".
        for (HDF_T c = node ? HDF_objChild(node) : nullptr; c; c = HDF_objNext(c))
            out += (out.empty() ? "" : " ") + std::string(HDF_objName(c));
        return out;
    }

    // ChildrenMadeOnDemand frees and replaces this root for each case; TearDown frees whichever
    // root it holds at the end.
    HDF_T hdf = nullptr;
};

// The default is returned both for a name with no node and for a node that exists only as a
// parent; a null default passes through as null.
TEST_F(HDFTest, SetAndGetValues) {
    EXPECT_TRUE(HDF_setValue(hdf, "Request.Param.x", "1"));
    EXPECT_STREQ("1", HDF_getValue(hdf, "Request.Param.x", "d"));
    EXPECT_STREQ("d", HDF_getValue(hdf, "Request.Param", "d")); // node without value
    EXPECT_STREQ("d", HDF_getValue(hdf, "Request.Missing", "d"));
    EXPECT_EQ(nullptr, HDF_getValue(hdf, "nothing", nullptr));
    // relative to a node
    HDF_T request = HDF_getNode(hdf, "Request");
    ASSERT_TRUE(request);
    // Names resolve relative to whichever node is passed, so a node from HDF_getNode acts as a
    // prefix for reads and writes alike.
    EXPECT_STREQ("1", HDF_getValue(request, "Param.x", nullptr));
    EXPECT_TRUE(HDF_setValue(request, "Method", "GET"));
    EXPECT_STREQ("GET", HDF_getValue(hdf, "Request.Method", nullptr));
    // replacing and clearing
    EXPECT_TRUE(HDF_setValue(hdf, "Request.Param.x", "2"));
    EXPECT_STREQ("2", HDF_getValue(hdf, "Request.Param.x", nullptr));
    // Setting null clears the value but keeps the node, as the next check shows; an empty string,
    // by contrast, is stored as a real value that hides the default.
    EXPECT_TRUE(HDF_setValue(hdf, "Request.Param.x", nullptr));
    EXPECT_EQ(nullptr, HDF_getValue(hdf, "Request.Param.x", nullptr));
    EXPECT_TRUE(HDF_getNode(hdf, "Request.Param.x"));
    EXPECT_TRUE(HDF_setValue(hdf, "empty", ""));
    EXPECT_STREQ("", HDF_getValue(hdf, "empty", "d"));

    // numbers
    EXPECT_TRUE(HDF_setInt(hdf, "n", -42));
    EXPECT_EQ(-42, HDF_getInt(hdf, "n", 7));
    EXPECT_STREQ("-42", HDF_getValue(hdf, "n", nullptr));
    EXPECT_EQ(7, HDF_getInt(hdf, "missing", 7));
    HDF_setValue(hdf, "t", "abc");
    // HDF_getInt uses a leading integer: "12px" gives 12, while text with no leading digits, or a
    // number out of range, falls back to the default 7.
    EXPECT_EQ(7, HDF_getInt(hdf, "t", 7));
    HDF_setValue(hdf, "t", "12px");
    EXPECT_EQ(12, HDF_getInt(hdf, "t", 7));
    HDF_setValue(hdf, "t", "99999999999999999999999");
    EXPECT_EQ(7, HDF_getInt(hdf, "t", 7));

    // formatted set: the name is trimmed, the value kept as is, only the first '=' splits
    EXPECT_TRUE(HDF_setFormat(hdf, " %s.%s =%d=x", "Form", "age", 30));
    // The format expands to " Form.age =30=x"; the part before the first '=' is trimmed to
    // Form.age and all that follows it, "30=x", becomes the value.
    EXPECT_STREQ("30=x", HDF_getValue(hdf, "Form.age", nullptr));
    EXPECT_FALSE(HDF_setFormat(hdf, "no equals sign"));
    // A failed set leaves its message for HDF_getError, quoting the text it refused.
    EXPECT_STREQ("Invalid format 'no equals sign': no '='", HDF_getError(hdf));
    EXPECT_FALSE(HDF_setFormat(hdf, nullptr));
}

// Every bad name must fail alike for set, lookup and remove: the set fails with a matching
// message, the lookup finds nothing, and the remove returns false.
TEST_F(HDFTest, BadNamesAreRefused) {
    // The expected messages spell the limits as 1024 bytes and 64 levels, so these substrings only
    // match while HDF_MAX_NAME and HDF_MAX_DEPTH have those values.
    std::string longName(HDF_MAX_NAME + 1, 'a');
    std::string deep;
    // Builds HDF_MAX_DEPTH + 1 segments; with a limit of 2 this would be "n.n.n". Dropping the
    // last ".n" later leaves a name exactly at the limit.
    for (int i = 0; i <= HDF_MAX_DEPTH; i++) deep += (i ? ".n" : "n");
    struct {
        const char *name;
        const char *error;
    } cases[] = {
        {nullptr, "Invalid name: empty"},
        {"", "Invalid name: empty"},
        {"a..b", "Invalid name 'a..b': empty segment"},
        {".a", "Invalid name '.a': empty segment"},
        {"a.", "Invalid name 'a.': empty segment"},
        {longName.c_str(), "longer than 1024 bytes"},
        {deep.c_str(), "deeper than 64 levels"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_FALSE(HDF_setValue(hdf, c.name, "v"));
        EXPECT_NE(std::string::npos, std::string(HDF_getError(hdf)).find(c.error))
            << HDF_getError(hdf);
        EXPECT_EQ(nullptr, HDF_getNode(hdf, c.name));
        EXPECT_FALSE(HDF_remove(hdf, c.name));
        // lookups of bad names find nothing and leave the last error alone
        EXPECT_NE(std::string::npos, std::string(HDF_getError(hdf)).find(c.error));
    }
    // a name at the depth limit is fine
    deep.resize(deep.size() - 2);
    EXPECT_TRUE(HDF_setValue(hdf, deep.c_str(), "v"));
}

// Children keep the order in which they were first created, not sorted; setting an existing name
// only changes its value.
TEST_F(HDFTest, ChildrenKeepInsertionOrder) {
    for (const char *n : {"z", "a", "m", "b"})
        HDF_setValue(hdf, (std::string("L.") + n).c_str(), n);
    HDF_setValue(hdf, "L.a", "again"); // setting again does not move a node
    EXPECT_EQ("z a m b", children("L"));
    // HDF_childCount counts direct children only, and a leaf reports 0.
    EXPECT_EQ(4, HDF_childCount(HDF_getNode(hdf, "L")));
    EXPECT_EQ(0, HDF_childCount(HDF_getNode(hdf, "L.z")));
    HDF_T a = HDF_getNode(hdf, "L.a");
    EXPECT_STREQ("a", HDF_objName(a));
    EXPECT_STREQ("again", HDF_objValue(a));
    // HDF_objPath builds the dotted path from the root down, and the caller owns the result.
    char *path = HDF_objPath(a);
    EXPECT_STREQ("L.a", path);
    Mem_free(path);
    // The root's name is empty, so paths start below it; the last child's next sibling is null.
    EXPECT_STREQ("", HDF_objName(hdf));
    EXPECT_EQ(nullptr, HDF_objNext(HDF_getNode(hdf, "L.b")));
}

// Children made on demand: once, by the first reader of any kind, before any child added
// later; a node nobody reads below is never filled
TEST_F(HDFTest, ChildrenMadeOnDemand) {
    // fill must convert to a plain function pointer for HDF_setFill, so it cannot capture; the
    // counter is therefore static and reset for each case.
    static int fills;
    auto fill = [](HDF_T node, void *) {
        fills++;
        // A filled L has children x and y, and L.y.z reads 2; the expected strings below depend on
        // exactly these two children.
        HDF_setValue(node, "x", "1");
        HDF_setValue(node, "y.z", "2");
    };
    // Each reader reaches L in a different way and returns what it saw; expected holds that
    // reader's result at the same index.
    const std::vector<std::pair<const char *, std::function<std::string()>>> readers = {
        {"lookup below", [this] { return std::string(HDF_getValue(hdf, "L.y.z", "-")); }},
        {"first child", [this] { return children("L"); }},
        {"child count", [this] { return std::to_string(HDF_childCount(HDF_getNode(hdf, "L"))); }},
        {"add below",
         [this] {
             HDF_setValue(hdf, "L.w", "3");
             return children("L");
         }},
        {"write", [this] { return dump(); }},
        {"copy",
         [this] {
             HDF_copy(hdf, "C", HDF_getNode(hdf, "L"));
             return children("C");
         }},
    };
    // In the "add below" case, w is added after the fill ran and so follows x and y. In the
    // "write" case, A comes before L because A was set first, and L has no line of its own because
    // it has no value.
    const char *expected[] = {"2", "x y", "2", "x y w", "A = a\nL.x = 1\nL.y.z = 2\n", "x y"};
    for (size_t i = 0; i < readers.size(); i++) {
        SCOPED_TRACE(readers[i].first);
        // Each case starts from a new root, so the fill on L is pending again.
        HDF_free(&hdf);
        hdf = HDF_new();
        fills = 0;
        HDF_setValue(hdf, "A", "a");
        HDF_T node = HDF_makeNode(hdf, "L");
        HDF_setFill(node, fill, nullptr);
        // Reading a sibling, or L's own value, must not run the fill; only going below L does.
        EXPECT_STREQ("a", HDF_getValue(hdf, "A", nullptr)); // elsewhere: not filled
        EXPECT_EQ(nullptr, HDF_objValue(node));
        EXPECT_EQ(0, fills);
        EXPECT_EQ(expected[i], readers[i].second());
        // After any reader, L's first two children are x and y; substr allows for the extra w from
        // the add case. The fill count staying at 1 shows that later reads do not fill again.
        EXPECT_EQ("x y", children("L").substr(0, 3));
        EXPECT_EQ(1, fills);
    }
    // Taken away unread: never filled
    fills = 0;
    HDF_setFill(HDF_makeNode(hdf, "M"), fill, nullptr);
    EXPECT_TRUE(HDF_remove(hdf, "M"));
    EXPECT_EQ(0, fills);
}

// L.b has a child of its own; removing b must drop that subtree and link c straight on to d.
TEST_F(HDFTest, RemoveKeepsSiblingsInOrder) {
    HDF_readString(hdf, "L.a = 1\nL.b = 2\nL.b.x = 3\nL.c = 4\nL.d = 5\n");
    EXPECT_TRUE(HDF_remove(hdf, "L.b"));
    EXPECT_EQ("a c d", children("L"));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, "L.b.x"));
    EXPECT_STREQ("d", HDF_objName(HDF_objNext(HDF_getNode(hdf, "L.c"))));
    // A second remove of the same name returns false, as does a remove with a malformed name.
    EXPECT_FALSE(HDF_remove(hdf, "L.b"));
    EXPECT_FALSE(HDF_remove(hdf, "a..b"));
    // The first and the last child can be removed as well, leaving c alone.
    EXPECT_TRUE(HDF_remove(hdf, "L.a"));
    EXPECT_TRUE(HDF_remove(hdf, "L.d"));
    EXPECT_EQ("c", children("L"));
    // a removed name can be set again, at the end
    HDF_setValue(hdf, "L.a", "new");
    EXPECT_EQ("c a", children("L"));
}

// Around the number of children a node finds by a scan before it keeps an index, and
// names of more segments than a split holds in place
TEST_F(HDFTest, ManyChildrenAndLongNamesAreFound) {
    for (int count : {1, 8, 9, 32, 33, 40}) {
        SCOPED_TRACE(count);
        // Each count gets its own root, so cases share no children; the root is freed at the end
        // of its iteration.
        HDF_T root = HDF_new();
        auto name = [](const char *top, int i) { return std::string(top) + ".c" + std::to_string(i); };
        for (int i = 0; i < count; i++)
            ASSERT_TRUE(HDF_setValue(root, name("L", i).c_str(), std::to_string(i).c_str()));
        ASSERT_TRUE(HDF_setValue(root, name("L", 0).c_str(), "again")); // found, not added
        EXPECT_EQ(count, HDF_childCount(HDF_getNode(root, "L")));
        // every other child goes; the rest are still found, the removed are not
        for (int i = 1; i < count; i += 2) ASSERT_TRUE(HDF_remove(root, name("L", i).c_str()));
        // Starting at 1 leaves out c0, which is never removed; even indices must still be found
        // and odd ones must not.
        for (int i = 1; i < count; i++)
            EXPECT_EQ(i % 2 == 0, HDF_getNode(root, name("L", i).c_str()) != nullptr) << i;
        // set again, at the end, and found; a copy finds all of them too
        for (int i = 1; i < count; i += 2)
            ASSERT_TRUE(HDF_setValue(root, name("L", i).c_str(), std::to_string(i).c_str()));
        // The copy is taken after the odd children were added back at the end, so M holds the
        // mixed order and must still find every name.
        ASSERT_TRUE(HDF_copy(root, "M", HDF_getNode(root, "L")));
        for (int i = 1; i < count; i++) {
            EXPECT_STREQ(std::to_string(i).c_str(), HDF_getValue(root, name("L", i).c_str(), nullptr));
            EXPECT_STREQ(std::to_string(i).c_str(), HDF_getValue(root, name("M", i).c_str(), nullptr));
        }
        // c0 keeps its replaced value through the removals and into the copy.
        EXPECT_STREQ("again", HDF_getValue(root, "M.c0", nullptr));
        HDF_free(&root);
    }
    // Builds d.s1 through d.s39, 40 segments, within the 64-level limit; a name one level below it
    // is not found, and the whole chain can be removed.
    std::string deep = "d";
    for (int i = 1; i < 40; i++) deep += ".s" + std::to_string(i);
    ASSERT_TRUE(HDF_setValue(hdf, deep.c_str(), "bottom"));
    EXPECT_STREQ("bottom", HDF_getValue(hdf, deep.c_str(), nullptr));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, (deep + ".none").c_str()));
    EXPECT_TRUE(HDF_remove(hdf, deep.c_str()));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, deep.c_str()));
}

// Copying merges into dst: the source's own value "top" becomes dst's value, dst.b keeps "old" and
// gains c, keep stays where it was, and a is appended after the existing children.
TEST_F(HDFTest, CopyMergesASubtree) {
    HDF_readString(hdf, "src = top\nsrc.a = 1\nsrc.b.c = 2\ndst.b = old\ndst.keep = k\n");
    EXPECT_TRUE(HDF_copy(hdf, "dst", HDF_getNode(hdf, "src")));
    // substr from "dst =" skips the src lines, which come first in the dump.
    std::string all = dump();
    EXPECT_EQ("dst = top\ndst.b = old\ndst.b.c = 2\ndst.keep = k\ndst.a = 1\n",
              all.substr(all.find("dst =")));
    // the copy is independent of its source
    HDF_setValue(hdf, "src.a", "changed");
    EXPECT_STREQ("1", HDF_getValue(hdf, "dst.a", nullptr));
    // into its own subtree: the copy is taken before anything changes
    EXPECT_TRUE(HDF_copy(hdf, "src.inner", HDF_getNode(hdf, "src")));
    EXPECT_STREQ("2", HDF_getValue(hdf, "src.inner.b.c", nullptr));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, "src.inner.inner"));
    // copies that would nest too deep are refused
    bool refused = false;
    // Since src now holds inner, each copy nests one level deeper than the last; the loop stops at
    // the first refusal, which must come within HDF_MAX_DEPTH rounds.
    for (int i = 0; i < HDF_MAX_DEPTH && !refused; i++)
        refused = !HDF_copy(hdf, "src.inner", HDF_getNode(hdf, "src"));
    EXPECT_TRUE(refused);
    EXPECT_NE(std::string::npos, std::string(HDF_getError(hdf)).find("deeper than 64 levels"));
}

// A "name : target" line makes a link. Lookups resolve through it, so alias and real give the same
// node, while cycles and targets that do not exist resolve to nothing.
TEST_F(HDFTest, LinksLeadToTheirTarget) {
    ASSERT_TRUE(HDF_readString(hdf, "real.x = 1\nreal.y = 2\nalias : real\nloop1 : loop2\n"
                                    "loop2 : loop1\nbroken : nowhere\n"));
    EXPECT_STREQ("1", HDF_getValue(hdf, "alias.x", nullptr));
    EXPECT_EQ(HDF_getNode(hdf, "real"), HDF_getNode(hdf, "alias"));
    EXPECT_EQ(2, HDF_childCount(HDF_getNode(hdf, "alias")));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, "loop1"));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, "loop1.x"));
    EXPECT_EQ(nullptr, HDF_getNode(hdf, "broken"));
    // setting through a link writes into the target
    EXPECT_TRUE(HDF_setValue(hdf, "alias.z", "3"));
    EXPECT_STREQ("3", HDF_getValue(hdf, "real.z", nullptr));
    // A set through a cycle fails with a broken link message and creates no nodes.
    EXPECT_FALSE(HDF_setValue(hdf, "loop1.x", "v"));
    EXPECT_NE(std::string::npos, std::string(HDF_getError(hdf)).find("broken link"));
    // setting the link's own value makes it ordinary
    EXPECT_TRUE(HDF_setValue(hdf, "alias", "plain"));
    EXPECT_STREQ("plain", HDF_getValue(hdf, "alias", nullptr));
    // Once it is plain, alias no longer reaches real's children.
    EXPECT_EQ(nullptr, HDF_getNode(hdf, "alias.x"));
}

TEST_F(HDFTest, ReaderTable) {
    // Each case reads one text into a new root and compares either the text written back or the
    // exact error, named by the source "<string>". Spaces and a trailing \r are stripped, so "
    // b.c=two words  \r\n" comes back as "b.c = two words". "b := a" copies a's value at read time
    // and is dropped when its target does not exist, while "c : a" stays a link.
    struct {
        const char *text;
        const char *result; // the data set written back, or the error
        bool ok;
    } cases[] = {
        {"", "", true},
        {"a = 1\n  b.c=two words  \r\n# comment\n\n", "a = 1\nb.c = two words\n", true},
        {"a =\n", "a = \n", true},
        {"a = x = y # not a comment\n", "a = x = y # not a comment\n", true},
        {"#includes are comments too\na = 1\n", "a = 1\n", true},
        {"a << EOM\nline 1\n  line 2\r\nEOM\nb = 2", "a << EOM\nline 1\n  line 2\nEOM\nb = 2\n",
         true},
        {"a << END\nEND\n", "a = \n", true},
        {"P {\n  x = 1\n  Q {\n    y = 2\n  }\n  z = 3\n}\nw = 4\n",
         "P.x = 1\nP.Q.y = 2\nP.z = 3\nw = 4\n", true},
        {"a = 1\nb := a\nc := missing\n", "a = 1\nb = 1\n", true},
        {"a.b = 1\nc : a\n", "a.b = 1\nc : a\n", true},
        // errors name the line
        {"a = 1\nb\n", "<string>:2: expected '=', '<<', ':' or '{' after 'b'", false},
        {"a = 1\n= 2\n", "<string>:2: expected a name, found '='", false},
        {"a = 1\n}\n", "<string>:2: '}' without '{'", false},
        {"a {\nb = 1\n", "<string>:1: '{' not closed", false},
        {"a {\nb {\n}\n", "<string>:1: '{' not closed", false},
        {"a { x\n}", "<string>:1: text after '{'", false},
        {"a {\n} x", "<string>:2: text after '}'", false},
        {"x = 1\na << EOM\nnever ended\n", "<string>:2: multi-line value of 'a' not ended by 'EOM'",
         false},
        {"a <<\n", "<string>:1: missing end marker after '<<'", false},
        {"a.\n", "<string>:1: expected '=', '<<', ':' or '{' after 'a.'", false},
        {"a..b = 1\n", "<string>:1: Invalid name 'a..b': empty segment", false},
        {"a : b..c\n", "<string>:1: Invalid name 'b..c': empty segment", false},
        {"#include\n", "<string>:1: #include without a file name", false},
        {"#include \"nope.hdf\"\n", "<string>:1: include file 'nope.hdf' not found", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        HDF_T h = HDF_new();
        EXPECT_EQ(c.ok, HDF_readString(h, c.text));
        if (c.ok) {
            char *s = HDF_writeString(h);
            EXPECT_EQ(c.result, std::string(s));
            Mem_free(s);
        } else {
            EXPECT_STREQ(c.result, HDF_getError(h));
        }
        HDF_free(&h);
    }
    // A null text is refused.
    EXPECT_FALSE(HDF_readString(hdf, nullptr));
}

TEST_F(HDFTest, ReaderIncludesFiles) {
    TempDir dir("hdftest");
    std::filesystem::create_directories(dir.file("inc/sub"));
    // common.hdf includes sub/parhdf inside the Page block, so its values land under Page; parhdf
    // in turn pulls sibling.hdf from its own folder.
    dir.write("inc/common.hdf", "site = example\nPage {\n#include \"sub/parhdf\"\n}\n");
    dir.write("inc/sub/parhdf", "title = T\n#include \"sibling.hdf\"\n");
    dir.write("inc/sub/sibling.hdf", "from = sibling\n");
    dir.write("main.hdf", "a = 1\n#include \"common.hdf\"\nb = 2\n");
    // self.hdf includes itself, and the reader stops once includes nest 16 deep, as the expected
    // message shows.
    dir.write("self.hdf", "x = 1\n#include \"self.hdf\"\n");
    dir.write("bad.hdf", "ok = 1\n\nbroken\n");
    dir.write("badinc.hdf", "x = 1\n#include \"bad.hdf\"\n");

    // Load paths are read from the data set itself under hdf.loadpaths.N. The first names a folder
    // that does not exist, so common.hdf can only be found through the second.
    HDF_setValue(hdf, "hdf.loadpaths.0", dir.file("nothing-here").c_str());
    HDF_setValue(hdf, "hdf.loadpaths.1", dir.file("inc").c_str());
    // a file found beside the including file, a nested include inside a block
    ASSERT_TRUE(HDF_readFile(hdf, dir.file("main.hdf").c_str())) << HDF_getError(hdf);
    EXPECT_STREQ("example", HDF_getValue(hdf, "site", nullptr));
    EXPECT_STREQ("T", HDF_getValue(hdf, "Page.title", nullptr));
    EXPECT_STREQ("sibling", HDF_getValue(hdf, "Page.from", nullptr));
    EXPECT_STREQ("2", HDF_getValue(hdf, "b", nullptr));
    // a relative name found under the load paths
    EXPECT_TRUE(HDF_readFile(hdf, "common.hdf")) << HDF_getError(hdf);
    EXPECT_TRUE(HDF_readString(hdf, "#include \"sub/sibling.hdf\"\n"));

    struct {
        std::string path;
        std::string error;
    } errors[] = {
        {dir.file("self.hdf"), dir.file("self.hdf") + ":2: includes nested deeper than 16"},
        {dir.file("badinc.hdf"),
         dir.file("bad.hdf") + ":3: expected '=', '<<', ':' or '{' after 'broken'"},
        {"missing.hdf", "HDF file 'missing.hdf' not found"},
        {dir.path, "HDF file '" + dir.path + "' not found"},
    };
    // Each failure replaces the last error, so the exact message is compared; a directory given as
    // the file counts as not found.
    for (auto &e : errors) {
        EXPECT_FALSE(HDF_readFile(hdf, e.path.c_str()));
        EXPECT_EQ(e.error, HDF_getError(hdf));
    }
}

// Builds values that are hard to write back, such as text containing the EOM marker and line ends,
// a value without a final line end, and links that also have children. Reading the written text
// and writing it again must give identical text.
TEST_F(HDFTest, WriteStringRoundTrips) {
    HDF_setValue(hdf, "a", "1");
    HDF_setValue(hdf, "text", "has EOM\nin it\n");
    HDF_setValue(hdf, "partial", "no final line end");
    HDF_setLink(hdf, "l", "a");
    // links that also have children: their own, and one that leads below itself
    HDF_setValue(hdf, "n.b", "1");
    HDF_setLink(hdf, "n", "n.b");
    HDF_setValue(hdf, "m.c.d", "2");
    HDF_setLink(hdf, "m", "a");
    HDF_setLink(hdf, "m.c", "text");
    std::string text = dump();
    HDF_T copy = HDF_new();
    ASSERT_TRUE(HDF_readString(copy, text.c_str())) << HDF_getError(copy);
    char *again = HDF_writeString(copy);
    EXPECT_EQ(text, std::string(again));
    Mem_free(again);
    EXPECT_STREQ("has EOM\nin it\n", HDF_getValue(copy, "text", nullptr));
    // Lookups on the read copy follow its links: l and m both lead to a, whose value is 1.
    EXPECT_STREQ("1", HDF_getValue(copy, "l", nullptr));
    EXPECT_STREQ("1", HDF_getValue(copy, "m", nullptr));
    HDF_free(&copy);
}

} // namespace
