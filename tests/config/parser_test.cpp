// The tree parser on small inputs: the tree it builds and every message.
#include "config_fixture.h"

namespace {

// An empty tree and "null" mean different things. A file without elements still gives a root,
// which has no name, value or children and so dumps as an empty string, while "null" stands for a
// parse that returned no root.
struct parse_case {
    const char *name;
    const char *input;
    const char *tree;  // dump of the root, or "null" when the parse fails
    const char *error; // last message, "" for none
};

// Without this, a failing case would be shown as the bytes of its pointers.
void PrintTo(const parse_case &c, std::ostream *os) {
    *os << c.name;
}

const parse_case parse_cases[] = {
    // Trees.
    {"only declarations, comments and instructions",
     "<?xml version=\"1.0\"?>\n<!-- note -->\n<!DOCTYPE r SYSTEM \"a>b.dtd\">\n  \n", "", ""},
    {"attributes become children", "<srun port=\"6802\" host='h'/>", "(srun(port=\"6802\",host=\"h\"))", ""},
    {"child elements read the same", "<srun><port>6802</port><host>h</host></srun>",
     "(srun(port=\"6802\",host=\"h\"))", ""},
    {"id is the element's value", "<web-app id=\"/shop\" app-dir=\"d\">t</web-app>",
     "(web-app=\"/shop\"(app-dir=\"d\"))", ""},
    {"id wins over text", "<a id=\"i\">text</a>", "(a=\"i\")", ""},
    {"a later id replaces an earlier one", "<a id=\"1\" id=\"2\"/>", "(a=\"2\")", ""},
    {"an id without value leaves the text alone", "<t>x</t><a id>text</a>", "(t=\"x\",a=\"text\")", ""},
    {"another attribute means no text value", "<a x=\"1\">text</a>", "(a(x=\"1\"))", ""},
    {"attribute without value", "<a flag>t</a>", "(a(flag))", ""},
    {"text is not trimmed", "<u> /x </u>", "(u=\" /x \")", ""},
    {"references stay as written", "<u>a&amp;b</u>", "(u=\"a&amp;b\")", ""},
    {"white space dropped before any text", "<a>  \n </a><b></b>", "(a,b)", ""},
    {"white space kept once text was seen", "<t>x</t><a>  </a><b></b>", "(t=\"x\",a=\"  \",b=\"\")", ""},
    {"white space before a first child after text", "<t>x</t><a>\n  <b>1</b>\n</a>",
     "(t=\"x\",a=\"\n  \"(b=\"1\"))", ""},
    {"carriage returns count as text", "<a>\r\n<b>1</b>\r\n<c></c>\r\n</a>\r\n",
     "(a=\"\r\n\"(b=\"1\",c=\"\"))", ""},
    {"vertical tab counts as text", "<a>\v</a>", "(a=\"\v\")", ""},
    {"a comment ends a leaf's text", "<a>t<!-- c -->u</a>", "(a=\"t\")", ""},
    {"text before the first element", "x<a/>", "=\"x\"(a)", ""},
    {"text after the last tag is dropped", "<a/>tail", "(a)", ""},
    {"quoted value keeps newlines, '>' and the other quote", "<a v=\"1\n>'\"/>", "(a(v=\"1\n>'\"))", ""},
    {"next attribute right after a quoted value", "<a x=\"1\"y='2'/>", "(a(x=\"1\",y=\"2\"))", ""},
    {"unquoted values", "<a x=1 y=2/>", "(a(x=\"1\",y=\"2\"))", ""},
    {"unquoted value ends the list at '>'", "<a x=1>t</a>", "(a(x=\"1\"))", ""},
    {"white space all over a tag", "<a\n  x\n=\n\"1\"\n/><b></b  >", "(a(x=\"1\"),b)", ""},
    {"comment with extra dashes", "<!-- a --- b ---><a/>", "(a)", ""},
    {"instruction with extra marks",
     "<?a ? b ?"
     "?><a/><?c>d?>",
     "(a)", ""},
    // Fatal messages.
    {"space after '<'", "< a/>", "null", "f:1: unexpected char at ' '"},
    {"'>' after '<'", "<>", "null", "f:1: unexpected char at '>'"},
    {"'<' at the end", "<", "null", "f:1: unexpected char at end of file"},
    {"'=' then '>'", "\n<a x=>", "null", "f:2: expected attribute at '>'"},
    {"'=' then '/'", "<a x=/>", "null", "f:1: expected attribute at '/'"},
    {"'=' then the end", "<a x=", "null", "f:1: expected attribute at end of file"},
    {"open double quote", "<a x=\"abc", "null", "f:1: expected '\"' at end of file"},
    {"open single quote, named where it opens", "<a x='ab\nc", "null", "f:1: expected ''' at end of file"},
    {"quote left open before the next tag", "<a x=\"1/>\n<b y=\"2\"/>", "null", "f:1: expected '\"' at '<'"},
    {"quote left open before the next attribute", "<srun host=\"a port=\"1\"/>", "null",
     "f:1: unexpected char at '\"'"},
    {"quote in an element name", "<a'b/>", "null", "f:1: unexpected char at '''"},
    {"'=' in an element name", "<a=b/>", "null", "f:1: unexpected char at '='"},
    {"a newline in hand is shown escaped, on the line it ends", "<a/>\n<\n", "null",
     "f:2: unexpected char at '\\n'"},
    {"a control byte in hand is shown escaped", "<a/\x01>", "null", "f:1: expected '>' at '\\x01'"},
    {"unquoted value at the end", "<a x=abc", "null", "f:1: unexpected end of file"},
    {"start tag at the end", "<a", "null", "f:1: expected '/' at end of file"},
    {"attribute after one without value", "<a x y=\"1\"/>", "null", "f:1: expected '/' at 'y'"},
    {"'=' after a quoted value", "<a x=\"1\"=>", "null", "f:1: expected '/' at '='"},
    {"'/' not followed by '>'", "<a/x>", "null", "f:1: expected '>' at 'x'"},
    {"unquoted value stops at '/'", "<orlex:include href=a/b.conf/>", "null", "f:1: expected '>' at 'b'"},
    {"end tag without name", "</>", "null", "f:1: expected end tag at '>'"},
    {"space after '</'", "<a></ a>", "null", "f:1: expected end tag at ' '"},
    {"end tag not closed", "<a>\n\n</a\n=", "null", "f:4: expected '>' at '='"},
    {"end tag with nothing open", "</a>", "null", "f:1: unexpected end tag 'a'"},
    {"one end tag too many", "<a>\n</a></b>", "null", "f:2: unexpected end tag 'b'"},
    {"end tag of another element", "<a>\n  <b>\n</a>", "null", "f:3: unexpected end tag 'a': 'b' of line 2 is open"},
    {"misspelled end tag", "<web-app>\n</web-ap>", "null",
     "f:2: unexpected end tag 'web-ap': 'web-app' of line 1 is open"},
    {"element open at the end, named where it opens", "<a>\n  <b>\n  </b>\n", "null",
     "f:1: element 'a' is not closed at end of file"},
    {"file cut short inside nested elements", "<a>\n<b>\n<c/>", "null",
     "f:2: element 'b' is not closed at end of file"},
    {"lines counted in values and comments", "<a v=\"\n\n\"/>\n<!-- \n -->\n<b", "null",
     "f:6: expected '/' at end of file"},
    // Messages after which the tree is kept.
    {"comment open at the end", "<a/><!-- open", "(a)", "f:1: expected comment end at end of file"},
    {"declaration open at the end", "<a/><!DOCTYPE x \"q>\n", "(a)",
     "f:1: expected doctype end at end of file"},
    {"comment open at the end inside an element", "<a><!-- open", "(a)",
     "f:1: expected comment end at end of file"},
    {"instruction open at the end", "<a/><?pi ?", "(a)", "f:1: expected pi end at end of file"},
    {"bad first comment character", "<!x- c --><a/>", "(a)", "f:1: expected comment start at 'x'"},
    {"bad second comment character", "<!-x c --><a/>", "(a)", "f:1: expected comment start at 'x'"},
    {"lower-case doctype skipped as a comment", "<!doctype r --><a/>", "(a)",
     "f:1: expected comment start at 'o'"},
    {"lower-case doctype runs to the end", "<!doctype r><a/>", "",
     "f:1: expected comment end at end of file"},
};

// Holds the parameter for the table. The single tests further down use config_fixture directly, as
// they take none.
class parsing : public config_fixture, public ::testing::WithParamInterface<parse_case> {};

// The input is parsed under parse_text's default name, hence the "f:" that starts each expected
// message. Tree and message are both checked in every case, because some errors are reported while
// the tree is kept.
TEST_P(parsing, builds_the_tree_and_reports) {
    const parse_case &c = GetParam();
    config_node *root = parse_text(c.input);
    EXPECT_EQ(root ? dump_nodes(root) : "null", c.tree) << c.name;
    EXPECT_EQ(error(), c.error) << c.name;
}

INSTANTIATE_TEST_SUITE_P(all, parsing, ::testing::ValuesIn(parse_cases));

// The record holds one message at a time, so two inputs are needed to see both reports. In the
// first, both characters after the "!" are wrong and the report on "x" is the one left. In the
// second, the dash is right, so the report on "d" stays. It also replaces the message of the first
// parse, which makes a reset unnecessary.
TEST_F(config_fixture, lower_case_doctype_reports_both_characters) {
    // Each bad character is reported; the later message replaces the earlier.
    parse_text("<!dx -->");
    EXPECT_EQ(error(), "f:1: expected comment start at 'x'");
    parse_text("<!d- -->");
    EXPECT_EQ(error(), "f:1: expected comment start at 'd'");
}

// Checks the links that dump_nodes never follows: parent, prev and last_child.
TEST_F(config_fixture, links_are_consistent) {
    config_node *root = parse_text("<a x=\"1\"><b/><c>t</c></a><d/>");
    ASSERT_NE(root, nullptr);
    config_node *a = root->first_child;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parent, root);
    EXPECT_EQ(root->last_child->name, std::string("d"));
    EXPECT_EQ(root->last_child->prev, a);
    std::vector<std::string> backwards;
    // Attributes and child elements share one sibling list in the order they were read, so the
    // walk back from the last child ends at the attribute "x".
    for (config_node *n = a->last_child; n; n = n->prev) {
        EXPECT_EQ(n->parent, a);
        backwards.push_back(n->name);
    }
    EXPECT_EQ(backwards, (std::vector<std::string>{"c", "b", "x"}));
    // child_value and find_child take the first node of a sibling list, not the parent, and accept
    // null as an empty list. Names are matched with case. "b" exists but gives null, because an
    // empty element read before any text has no value.
    EXPECT_EQ(child_value(a->first_child, "c"), std::string("t"));
    EXPECT_EQ(child_value(a->first_child, "C"), nullptr);
    EXPECT_EQ(child_value(a->first_child, "b"), nullptr);
    EXPECT_EQ(find_child(nullptr, "a"), nullptr);
    EXPECT_EQ(child_value(nullptr, "a"), nullptr);
}

// The lengths lie just below and at 1024, with 5000 well beyond, to catch a character lost or
// overwritten where a text outgrows its buffer. The same string serves as element text and as
// element name, and the attribute value is 3 longer, so that 1021 gives a value of exactly 1024.
TEST_F(config_fixture, long_texts_survive_buffer_growth) {
    for (size_t length : {1021u, 1022u, 1023u, 1024u, 5000u}) {
        std::string text(length, 'x');
        // Distinct first and last characters make a text that is shifted or cut at either end
        // differ from the expected one.
        text[0] = 'a';
        text[length - 1] = 'z';
        std::string value(length + 3, 'v');
        config_node *root = parse_text("<t>" + text + "</t><" + text + " k='" + value + "'/>");
        ASSERT_NE(root, nullptr) << length;
        // Checked only after the whole input was parsed, so it also shows that the first element's
        // text is not disturbed by the long name and value read after it.
        EXPECT_EQ(root->first_child->value, text) << length;
        config_node *second = root->first_child->next;
        EXPECT_EQ(second->name, text) << length;
        EXPECT_EQ(child_value(second->first_child, "k"), value) << length;
    }
    // The message is never reset in the loop, so this one check covers the parses of all lengths.
    EXPECT_EQ(error(), "");
}

} // namespace
