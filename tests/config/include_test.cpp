// "orlex:include": splicing, relative paths, nesting, and what is ignored.
#include "config_fixture.h"

namespace {

// The "@" is expanded in file contents and in the error, but not in the tree, which is compared as
// written.
struct include_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> files; // relative path, contents
    const char *tree;  // dump of main.conf's root, "null" when the parse fails
    const char *error; // last message with the scratch directory written as "@", "" for none
};

// googletest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const include_case &c, std::ostream *os) {
    *os << c.name;
}

// An include that yields no elements stays in the tree as an ordinary element, and a missing file
// or empty href gives no message either. A syntax error inside the included file is reported under
// that file's name, yet the outer parse goes on. Going past the depth bound is different, as it
// fails the whole parse. The last case shows why: self.conf includes itself twice, so if only the
// deepest element were skipped, the number of files opened would double at each level.
const include_case include_cases[] = {
    {"first child is replaced and found from the parent",
     {{"main.conf", "<r><orlex:include href=\"inc/a.conf\"/><z/></r>"}, {"inc/a.conf", "<a/><b/>"}},
     "(r(a,b,z))",
     ""},
    {"nested include is relative to the included file",
     {{"main.conf", "<r><orlex:include href=\"inc/a.conf\"/></r>"},
      {"inc/a.conf", "<a/><orlex:include href=\"b.conf\"/>"},
      {"inc/b.conf", "<b x=\"1\"/>"}},
     "(r(a,b(x=\"1\")))",
     ""},
    {"top-level include with href as a child element",
     {{"main.conf", "<orlex:include><href>a.conf</href></orlex:include><z/>"}, {"a.conf", "<a/>"}},
     "(a,z)",
     ""},
    {"absolute href",
     {{"main.conf", "<r><orlex:include href=\"@/x/a.conf\"/></r>"}, {"x/a.conf", "<a/>"}},
     "(r(a))",
     ""},
    {"missing file leaves the element",
     {{"main.conf", "<r><orlex:include href=\"nope.conf\"/></r>"}},
     "(r(orlex:include(href=\"nope.conf\")))",
     ""},
    {"empty href leaves the element",
     {{"main.conf", "<r><orlex:include href=\"\"/></r>"}},
     "(r(orlex:include(href=\"\")))",
     ""},
    {"no href leaves the element", {{"main.conf", "<r><orlex:include/></r>"}}, "(r(orlex:include))", ""},
    {"empty included file leaves the element",
     {{"main.conf", "<r><orlex:include href=\"a.conf\"/></r>"}, {"a.conf", "<!-- none -->"}},
     "(r(orlex:include(href=\"a.conf\")))",
     ""},
    {"syntax error inside is reported and the outer parse goes on",
     {{"main.conf", "<r><orlex:include href=\"a.conf\"/><z/></r>"}, {"a.conf", "\n< a/>"}},
     "(r(orlex:include(href=\"a.conf\"),z))",
     "@/a.conf:2: unexpected char at ' '"},
    {"a file that includes itself stops at the bound",
     {{"main.conf", "<r><orlex:include href=\"self.conf\"/></r>"},
      {"self.conf", "<s/>\n<orlex:include href=\"self.conf\"/><orlex:include href=\"self.conf\"/>"}},
     "null",
     "@/self.conf:2: includes nested deeper than 32"},
};

class including : public config_fixture, public ::testing::WithParamInterface<include_case> {};

// Replaces every "@" with the directory, so "@/a.conf" becomes the full path of a.conf in the
// scratch directory. Test texts therefore can't hold a literal "@".
static std::string with_dir(const std::string &text, const std::string &dir) {
    std::string out;
    for (char c : text) out += c == '@' ? dir : std::string(1, c);
    return out;
}

// All files, main.conf among them, must be on disk before the parse starts, because includes are
// opened while it runs. The parse goes through parse_path so that messages and relative lookups
// start from the real path. The root node has an empty name, which is why the expected trees begin
// with a parenthesis.
TEST_P(including, splices_the_included_elements) {
    const include_case &c = GetParam();
    for (const auto &file : c.files) write_file(file.first, with_dir(file.second, dir_));
    config_node *root = parse_path(dir_ + "/main.conf");
    EXPECT_EQ(root ? dump_nodes(root) : "null", c.tree) << c.name;
    EXPECT_EQ(error(), with_dir(c.error, dir_)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(all, including, ::testing::ValuesIn(include_cases));

// dump_nodes follows only first_child and next, so it would not notice a wrong prev, parent or
// last_child after a splice. This test walks the list from its end instead. The include is the
// last child here, so last_child has to move from the replaced element to "b".
TEST_F(config_fixture, spliced_elements_are_linked_into_their_new_parent) {
    write_file("main.conf", "<r><p/><orlex:include href=\"a.conf\"/></r>");
    write_file("a.conf", "<a/><b/>");
    config_node *root = parse_path(dir_ + "/main.conf");
    ASSERT_NE(root, nullptr);
    config_node *r = root->first_child;
    std::vector<std::string> backwards;
    for (config_node *n = r->last_child; n; n = n->prev) {
        EXPECT_EQ(n->parent, r);
        backwards.push_back(n->name);
    }
    EXPECT_EQ(backwards, (std::vector<std::string>{"b", "a", "p"}));
    // A last node that still pointed onwards would lead a forward walk out of the list.
    EXPECT_EQ(r->last_child->next, nullptr);
}

// Counterpart of the self-including case in the table, which goes past the bound and fails. Each
// file holds nothing but the next include, so one level that wasn't followed would leave an
// include element in place of "deep".
TEST_F(config_fixture, include_nesting_up_to_the_bound_is_followed) {
    // main.conf -> 1.conf -> ... -> 32.conf: 32 levels, the deepest allowed.
    write_file("main.conf", "<orlex:include href=\"1.conf\"/>");
    for (int level = 1; level < CONFIG_INCLUDE_DEPTH; level++)
        write_file(std::to_string(level) + ".conf",
                   "<orlex:include href=\"" + std::to_string(level + 1) + ".conf\"/>");
    // The loop stops one short of the bound, so this file ends the chain with a plain element and
    // no further include.
    write_file(std::to_string(CONFIG_INCLUDE_DEPTH) + ".conf", "<deep/>");
    config_node *root = parse_path(dir_ + "/main.conf");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump_nodes(root), "(deep)");
    EXPECT_EQ(error(), "");
}

// The href alone has TESSIL_PATH_SIZE characters, so it can't fit even before a directory is put
// in front. The element must stay in the tree without a message, just like one whose file is
// missing.
TEST_F(config_fixture, include_path_longer_than_the_work_area_is_skipped) {
    std::string href(TESSIL_PATH_SIZE, 'a');
    write_file("main.conf", "<r><orlex:include href=\"" + href + "\"/></r>");
    config_node *root = parse_path(dir_ + "/main.conf");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->first_child->first_child->name, std::string("orlex:include"));
    EXPECT_EQ(error(), "");
}

// main.conf is never written, as the text comes from memory and only its name matters for the
// lookup. The working directory belongs to the whole process, so it is put back before the first
// assertion. An ASSERT returns at once and would otherwise leave later tests in a directory that
// TearDown removes.
TEST_F(config_fixture, relative_include_of_a_name_without_directory) {
    // A bare file name includes from the working directory.
    write_file("a.conf", "<a/>");
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    config_node *root = parse_text("<orlex:include href=\"a.conf\"/>", "main.conf");
    std::filesystem::current_path(cwd);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump_nodes(root), "(a)");
}

} // namespace
