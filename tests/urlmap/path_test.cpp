// The path everybody decides on: what each form of a request path becomes,
// or why it is refused, and routing on the result.
#include <gtest/gtest.h>

#include <string>

#include "urlmap_fixture.h"

namespace {

constexpr int REFUSED = 400;
constexpr int TOO_LONG = 414;

struct path_case {
    std::string raw;     // the path as the client sent it
    const char *decided; // the path decided on, or null when refused
    const char *session; // the session parameter taken, or null
    int status = 0;      // the refusal's status
};

void PrintTo(const path_case &c, std::ostream *os) {
    *os << '"' << c.raw << '"';
}

path_case refused(std::string raw, int status = REFUSED) {
    return {std::move(raw), nullptr, nullptr, status};
}

const path_case path_cases[] = {
    {"/app/pub/x", "/app/pub/x", nullptr},
    {"", "/", nullptr},
    {"/", "/", nullptr},
    {"//", "/", nullptr},
    // Empty segments merge before dot segments resolve, as the container does.
    {"/app//admin/secret", "/app/admin/secret", nullptr},
    {"//app/x", "/app/x", nullptr},
    {"/app/a/..//b", "/app/b", nullptr},
    {"/app/./admin/secret", "/app/admin/secret", nullptr},
    {"/app/pub/../admin/secret", "/app/admin/secret", nullptr},
    // A trailing "." or ".." leaves no slash behind; a trailing slash stays.
    {"/app/page.jsp/.", "/app/page.jsp", nullptr},
    {"/app/a/b/..", "/app/a", nullptr},
    {"/app/a/b/../", "/app/a/", nullptr},
    {"/app/x/./", "/app/x/", nullptr},
    {"/app/x//", "/app/x/", nullptr},
    {"/.", "/", nullptr},
    {"/a/..", "/", nullptr},
    {"/app/...;x/y", "/app/.../y", nullptr},
    {"/app/.x/..y", "/app/.x/..y", nullptr},
    // Each segment's parameters go; the session comes from the last one only.
    {"/app/admin;x/secret", "/app/admin/secret", nullptr},
    {"/app;x/admin", "/app/admin", nullptr},
    {"/app/admin;.jsp", "/app/admin", nullptr},
    {"/app/admin;jsessionid=abc/secret", "/app/admin/secret", nullptr},
    {"/app/x.jsp;jsessionid=abc", "/app/x.jsp", "abc"},
    {"/app/x;a=1;jsessionid=two;b", "/app/x", "two"},
    {"/app/x;jsessionid=one;jsessionid=two", "/app/x", "two"},
    {"/app/x;jsessionid=a%2fb", "/app/x", "a%2fb"},
    {"/app/x;JSESSIONID=abc", "/app/x", nullptr},
    {"/app/x;jsessionid=", "/app/x", nullptr},
    {"/app/x;xjsessionid=abc", "/app/x", nullptr},
    {"/app/;jsessionid=abc", "/app/", "abc"},
    {"/;jsessionid=abc", "/", "abc"},
    // One decoding: what it gives is part of a name, never syntax.
    {"/app/%61dmin", "/app/admin", nullptr},
    {"/app/a%20b", "/app/a b", nullptr},
    {"/app/admin%3bx/secret", "/app/admin;x/secret", nullptr},
    {"/app/x.jsp%3Bjsessionid=abc", "/app/x.jsp;jsessionid=abc", nullptr},
    {"/app/%25", "/app/%", nullptr},
    {"/app/%252e", "/app/%2e", nullptr},
    {"/app/%e2%82%ac", "/app/\xe2\x82\xac", nullptr},
    // Forms another reader takes for another path.
    refused("/app/pub/..;/admin/secret"),
    refused("/app/pub/..;/..;/other/x"),
    refused("/app/pub/.;/x"),
    refused("/app/pub/.;x/x"),
    refused("/app/pub/..;jsessionid=1/admin/secret"),
    refused("/app/x/..;"),
    refused("/app/pub/%2e%2e/admin/secret"),
    refused("/app/pub/%2e%2e;/admin/secret"),
    refused("/app/pub/.%2e/admin/secret"),
    refused("/app/pub/%2E./x"),
    refused("/app/%2e/x"),
    refused("/app/%2E"),
    refused("/app/..%3b/admin"),
    refused("/app/.%3Bx/y"),
    refused("/app/pub/;x/../../other/x"),
    refused("//;x/a"),
    refused("/app/pub/%2fadmin"),
    refused("/app/pub%2F..%2Fadmin"),
    refused("/app/pub/%5c..%5cadmin"),
    refused("/app/pub\\..\\admin"),
    refused("/app/%00x"),
    refused("/app/%0ax"),
    refused("/app/%7f"),
    refused("/app/%zz"),
    refused("/app/%4"),
    refused("/app/%"),
    refused("/app/x%4;y"),
    refused("/.."),
    refused("/app/../.."),
    refused("/app/..;x/.."),
    refused("app/x"),
    // The work area: a path that fits is decided whole, a longer one refused.
    {"/" + std::string(TESSIL_PATH_SIZE - 2, 'a'), "", nullptr},
    refused("/" + std::string(TESSIL_PATH_SIZE - 1, 'a'), TOO_LONG),
};

class path_forms : public ::testing::TestWithParam<path_case> {};

TEST_P(path_forms, decide_or_refuse) {
    const path_case &c = GetParam();
    decided_path out;
    int ok = decide_path(c.raw.data(), c.raw.size(), &out);
    if (!c.decided) {
        EXPECT_EQ(ok, 0) << "decided as " << out.path;
        EXPECT_EQ(out.status, c.status);
        ASSERT_NE(out.refusal, nullptr);
        EXPECT_STREQ(out.path, "");
        return;
    }
    ASSERT_EQ(ok, 1) << "refused: it " << out.refusal;
    std::string want = c.decided[0] ? c.decided : c.raw;
    EXPECT_EQ(std::string(out.path), want);
    EXPECT_EQ(out.length, want.size());
    EXPECT_EQ(out.status, 0);
    if (c.session)
        EXPECT_EQ(std::string(out.session, out.session_length), c.session);
    else
        EXPECT_EQ(out.session, nullptr);
}

INSTANTIATE_TEST_SUITE_P(all, path_forms, ::testing::ValuesIn(path_cases));

struct target_case {
    const char *target;
    int result;          // 1 decided, -1 refused, 0 no path
    const char *decided; // when decided
    const char *session;
};

TEST(decide_target, reads_the_path_of_every_target_form) {
    const target_case cases[] = {
        {"/app/x;jsessionid=abc?q=1;jsessionid=no", 1, "/app/x", "abc"},
        {"/a?b/..;/c", 1, "/a", nullptr},
        {"http://host/app/pub/..;/admin", -1, nullptr, nullptr},
        {"http://host/app/admin;x/secret", 1, "/app/admin/secret", nullptr},
        {"HTTPS://host:8443/a;jsessionid=abc", 1, "/a", "abc"},
        {"http://user@host/a//b", 1, "/a/b", nullptr},
        {"http://host", 1, "/", nullptr},
        {"http://host?x=/..", 1, "/", nullptr},
        {"http:/app/x", 1, "/app/x", nullptr},
        {"http:app/x", 0, nullptr, nullptr},
        {"*", 0, nullptr, nullptr},
        {"host:443", 0, nullptr, nullptr},
        {nullptr, 0, nullptr, nullptr},
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.target ? c.target : "(null)");
        decided_path out;
        ASSERT_EQ(decide_target(c.target, &out), c.result);
        if (c.result != 1) continue;
        EXPECT_STREQ(out.path, c.decided);
        if (c.session)
            EXPECT_EQ(std::string(out.session, out.session_length), c.session);
        else
            EXPECT_EQ(out.session, nullptr);
    }
}

struct route_case {
    const char *target;
    int routed;
};

void PrintTo(const route_case &c, std::ostream *os) {
    *os << c.target;
}

// Routing sees only the decided path: a suffix never matches inside a
// parameter, and a ';' that decoding gives is part of the name.
const route_case route_cases[] = {
    {"/app/x.jsp;jsessionid=abc", 1},
    {"/app/login.do;jsessionid=abc", 1},
    {"/app/admin;.jsp", 0},
    {"/app/admin;x.jsp/y", 0},
    {"/app/x.jsp%3bjsessionid=abc", 0},
    {"/app/x.jsp/.", 1},
    {"/app/servlet;jsessionid=abc/x", 1},
    {"/app;v=1/servlet/x", 1},
    {"/app/pub/../servlet/x", 1},
    {"/other/../app/x.jsp", 1},
    {"/app/servlet/../../other/x", 0},
    // The container reads "/x;jsessionid=/j_security_check" as the form login's path.
    {"/x;jsessionid=/j_security_check", 1},
    {"/x/j_security_check;jsessionid=abc", 1},
};

class decided_routing : public urlmap_fixture, public ::testing::WithParamInterface<route_case> {};

TEST_P(decided_routing, routes_on_the_decided_path) {
    add_url_pattern(config_, "", "/app", "*.jsp");
    add_url_pattern(config_, "", "/app", "/servlet/*");
    add_url_pattern(config_, "", "/app", "/login.do");
    const route_case &c = GetParam();
    decided_path out;
    ASSERT_EQ(decide_target(c.target, &out), 1) << c.target;
    EXPECT_EQ(match_request(config_, "localhost", 80, out.path), c.routed) << c.target << " as " << out.path;
}

INSTANTIATE_TEST_SUITE_P(all, decided_routing, ::testing::ValuesIn(route_cases));

} // namespace
