// Servlet mappings turned into pattern nodes, and the matching rules.
#include <string.h>

#include "urlmap_fixture.h"

namespace {

// Checks how a mapping given as host text, application prefix and servlet pattern becomes a list
// node, and which requests those nodes then take. One table compares the dumped list after a
// single add_url_pattern call, and the list tests cover duplicates, order and copied text.
// prefix_matches and suffix_matches are tried alone before match_request combines them with host
// and port. Each test starts from the fixture's new pool and server record, so nodes never carry
// over from one row to the next.
struct form_case {
    const char *host;
    const char *app_prefix;
    const char *pattern;
    const char *expected; // host|port|prefix|suffix|exact
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// form_case. Without it a failing row would be shown as raw bytes.
void PrintTo(const form_case &c, std::ostream *os) {
    *os << c.host << " " << c.app_prefix << " " << c.pattern;
}

// A suffix of "-" means the node has none, while nothing between the bars means an empty one: "*"
// gives "|0|/app||0" but "/" gives "|0|/app|-|0". The port is 0 when the host text has no usable
// number, as in "a.b.c:" and "a.b.c:abc", and reading stops at the first non-digit, so "81:82"
// gives 81.
const form_case form_cases[] = {
    {"", "", "", "|0||-|0"},
    {"", "/app", "", "|0|/app|-|0"},
    {"", "/app", "*.jsp", "|0|/app|.jsp|0"},
    {"", "/app", "*", "|0|/app||0"},
    {"", "/app", "/", "|0|/app|-|0"},
    {"", "/", "/", "|0||-|0"},
    {"", "/app", "x", "|0|/app/|-|0"},
    {"", "/app", "/servlet/*", "|0|/app/servlet|-|0"},
    {"", "/app", "/doc*", "|0|/app/do|-|0"},
    {"", "/app", "/login.jsp", "|0|/app/login.jsp|-|1"},
    {"", "app/", "x.jsp", "|0|/app/x.jsp|-|1"},
    {"", "app", "/WEB-INF/*", "|0|/app/WEB-INF|-|0"},
    {"", "", "/*", "|0||-|0"},
    {"", "/", "/*", "|0||-|0"},
    {"", "", "/x", "|0|/x|-|1"},
    {"a.b.c:8080", "/v", "/x/*", "a.b.c|8080|/v/x|-|0"},
    {"a.b.c:", "", "/x", "a.b.c|0|/x|-|1"},
    {"a.b.c:abc", "", "/x", "a.b.c|0|/x|-|1"},
    {"a.b.c:81:82", "", "/x", "a.b.c|81|/x|-|1"},
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class pattern_forms : public urlmap_fixture, public ::testing::WithParamInterface<form_case> {};

TEST_P(pattern_forms, give_the_node) {
    const form_case &c = GetParam();
    add_url_pattern(config_, c.host, c.app_prefix, c.pattern);
    // Comparing the whole list also fails the row when one call adds two nodes or none.
    EXPECT_EQ(patterns(), std::vector<std::string>{c.expected});
}

INSTANTIATE_TEST_SUITE_P(all, pattern_forms, ::testing::ValuesIn(form_cases));

using pattern_list = urlmap_fixture;

// The list itself runs newest first, but patterns() inserts at the front of its result, so the
// expected strings read in the order of the calls. Seven calls leave five nodes.
TEST_F(pattern_list, keeps_one_node_per_distinct_pattern_newest_first) {
    add_url_pattern(config_, "", "/app", "*.jsp");
    add_url_pattern(config_, "", "/app", "/WEB-INF/*");
    // "/app/" and "/app" come to the same prefix, so this call repeats the first one and must add
    // nothing.
    add_url_pattern(config_, "", "/app/", "*.jsp");     // same base
    add_url_pattern(config_, "", "/app", "/WEB-INF/*"); // again
    add_url_pattern(config_, "h", "/app", "*.jsp");     // other host
    add_url_pattern(config_, "h:80", "/app", "*.jsp");  // other port
    add_url_pattern(config_, "", "/app", "/x.jsp");     // exact differs from suffix form
    EXPECT_EQ(patterns(),
              (std::vector<std::string>{"|0|/app|.jsp|0", "|0|/app/WEB-INF|-|0", "h|0|/app|.jsp|0",
                                        "h|80|/app|.jsp|0", "|0|/app/x.jsp|-|1"}));
}

// Both nodes have prefix "/app" and differ only in the suffix, so the duplicate check has to tell
// a null suffix from an empty one.
TEST_F(pattern_list, empty_suffix_and_absent_suffix_are_different_nodes) {
    add_url_pattern(config_, "", "/app", "*");
    add_url_pattern(config_, "", "/app", "");
    EXPECT_EQ(patterns(), (std::vector<std::string>{"|0|/app||0", "|0|/app|-|0"}));
}

TEST_F(pattern_list, host_text_is_a_private_copy) {
    char host[] = "a.b:80";
    add_url_pattern(config_, host, "", "/x");
    // The new text is six characters, as the old one was, so it fills the array exactly. A node
    // that still pointed into this buffer would now show z's as its host.
    strcpy(host, "zzzzzz");
    EXPECT_EQ(patterns(), std::vector<std::string>{"a.b|80|/x|-|1"});
}

struct text_case {
    const char *uri;
    const char *text;
    int expected;
};

// A prefix counts only when the path ends there or goes on with '/': "/app/servlet" takes
// "/app/servlet/x" but not "/app/servlets". The same rule explains the empty prefix, which takes
// "/x" and refuses "x".
const text_case prefix_cases[] = {
    {"/app/servlet", "/app/servlet", 1},
    {"/app/servlet/x", "/app/servlet", 1},
    {"/app/servlets", "/app/servlet", 0},
    {"/ap", "/app", 0},
    {"/APP/x", "/app", 0},
    {"", "", 1},
    {"/x", "", 1},
    {"x", "", 0},
};

// The suffix must be followed by the end of the path or a '/', and a failed occurrence does not
// end the search: in "/a.jspx/b.jsp" the first ".jsp" is followed by 'x', the second ends the path
// and matches.
const text_case suffix_cases[] = {
    {"/a/b.jsp", ".jsp", 1},
    {"/a/b.jsp/info", ".jsp", 1},
    {"/a/b.jspx", ".jsp", 0},
    {"/a.jspx/b.jsp", ".jsp", 1},
    {"/a.jspx/b.jspy", ".jsp", 0},
    {"/a/b.JSP", ".jsp", 0},
    {"/a.jsp.jsp", ".jsp", 1},
    {"", "", 1},
    {"/x", "", 1},
    {".jsp", ".jsp", 1},
};

TEST(prefix_matches, table) {
    for (const text_case &c : prefix_cases)
        EXPECT_EQ(prefix_matches(c.uri, c.text), c.expected) << c.uri << " / " << c.text;
}

TEST(suffix_matches, table) {
    for (const text_case &c : suffix_cases)
        EXPECT_EQ(suffix_matches(c.uri, c.text), c.expected) << c.uri << " / " << c.text;
}

struct match_case {
    const char *server_name;
    int port;
    const char *uri;
    int expected;
};

void PrintTo(const match_case &c, std::ostream *os) {
    *os << c.server_name << ":" << c.port << " " << c.uri;
}

// Expected results depend on the four mappings added in the test below, so change both together. A
// port of 0 on either side matches any port: the "/app" nodes carry 0 and take port 81, and a
// request with port 0 reaches the node for port 80.
const match_case match_cases[] = {
    {"localhost", 80, "/app/x.jsp", 1},
    {"localhost", 80, "/app/x.jsp/more", 1},
    {"localhost", 80, "/app/x.jspx", 0},
    {"localhost", 80, "/other/x.jsp", 0},
    {"localhost", 80, "/app/servlet", 1},
    {"localhost", 80, "/app/servlet/x", 1},
    {"localhost", 80, "/app/servlets", 0},
    {"localhost", 80, "/app/login.do", 1},
    {"localhost", 80, "/app/login.do/", 0},
    {"localhost", 80, "/app/login.dox", 0},
    // A decided path holds no parameter: a ';' in it is part of a name.
    {"localhost", 80, "/app/x.jsp;jsessionid=abc", 0},
    {"localhost", 80, "/app/login.do;jsessionid=abc", 0},
    {"localhost", 80, "/shop/j_security_check", 1},
    {"localhost", 80, "/j_security_check", 1},
    {"localhost", 81, "/app/servlet", 1},
    {"localhost", 0, "/app/servlet", 1},
    // a node for host a.b.c with port 80
    {"a.b.c", 80, "/v/x", 1},
    {"b.c", 80, "/v/x/y", 1},
    {"a.b.c", 81, "/v/x", 0},
    {"a.b.c", 0, "/v/x", 1},
    {"other", 80, "/v/x", 0},
    {"localhost", 80, "/", 0},
    {"localhost", 80, "", 0},
};

class matching : public urlmap_fixture, public ::testing::WithParamInterface<match_case> {};

TEST_P(matching, decides_for_the_runner) {
    add_url_pattern(config_, "", "/app", "*.jsp");
    add_url_pattern(config_, "", "/app", "/servlet/*");
    add_url_pattern(config_, "", "/app", "/login.do");
    // This node has prefix "/v/x" and is the only one here bound to a host and port, which the
    // rows for "a.b.c", "b.c" and "other" rely on.
    add_url_pattern(config_, "a.b.c:80", "/v", "/x/*");
    const match_case &c = GetParam();
    EXPECT_EQ(match_request(config_, c.server_name, c.port, c.uri), c.expected)
        << c.server_name << ":" << c.port << " " << c.uri;
}

INSTANTIATE_TEST_SUITE_P(all, matching, ::testing::ValuesIn(match_cases));

TEST_F(pattern_list, root_wildcard_takes_every_path_of_its_host) {
    add_url_pattern(config_, "", "", "/*");
    for (const char *uri : {"/", "/index.html", "/a/b/c"})
        EXPECT_EQ(match_request(config_, "localhost", 80, uri), 1) << uri;
}

// The path is TESSIL_PATH_SIZE + 1 characters, two more than the longest one decide_path accepts,
// so matching must not cut or refuse at that size.
TEST_F(pattern_list, a_path_of_any_length_the_decision_gives_is_routed_whole) {
    add_url_pattern(config_, "", "", "/*");
    std::string uri = "/" + std::string(TESSIL_PATH_SIZE, 'a');
    EXPECT_EQ(match_request(config_, "localhost", 80, uri.c_str()), 1);
}

} // namespace
