// Translation and the type checker on real request records: the path a
// request is decided on, and which handler it gets.
#include <fcntl.h>
#include <unistd.h>

#include "urlmap_fixture.h"

namespace {

// Runs decide_translate and then select_handler on request records built from real request text.
// Translation replaces r->uri with the decided path, or returns an error status and leaves it
// alone; the type checker then names the request handler, the status handler or none. The table
// covers the accepted paths through both steps, and the last test covers refusals, where only
// translation runs.
struct route_case {
    const char *name;
    const char *uri;
    const char *pattern; // mapped under the empty prefix, or null for none
    int status_disabled;
    int result;
    const char *handler;           // expected handler, or null when untouched
    const char *decided = nullptr; // r->uri after translation, when not uri itself
};

void PrintTo(const route_case &c, std::ostream *os) {
    *os << c.name;
}

// Rows that leave out the last field get a null there, meaning r->uri must come out as it was
// sent. The status page is matched as a whole path, so a trailing slash or one more letter
// declines, and a mapped pattern takes precedence over it.
const route_case route_cases[] = {
    {"mapped path", "/app/x.jsp", "*.jsp", 0, OK, TESSIL_REQUEST_HANDLER},
    {"unmapped path", "/index.html", "*.jsp", 0, DECLINED, nullptr},
    {"status page", "/tessil-status", nullptr, 0, OK, TESSIL_STATUS_HANDLER},
    {"status page with trailing slash", "/tessil-status/", nullptr, 0, DECLINED, nullptr},
    {"status page with more", "/tessil-statusx", nullptr, 0, DECLINED, nullptr},
    {"status page switched off", "/tessil-status", nullptr, 1, DECLINED, nullptr},
    {"pattern wins over status page", "/tessil-status", "/tessil-status", 0, OK, TESSIL_REQUEST_HANDLER},
    {"mapped path with status switched off", "/a.jsp", "*.jsp", 1, OK, TESSIL_REQUEST_HANDLER},
    {"security check without patterns", "/shop/j_security_check", nullptr, 0, OK, TESSIL_REQUEST_HANDLER},
    {"session parameter", "/app/x.jsp;jsessionid=abc", "*.jsp", 0, OK, TESSIL_REQUEST_HANDLER, "/app/x.jsp"},
    {"suffix inside a parameter", "/app/admin;.jsp", "*.jsp", 0, DECLINED, nullptr, "/app/admin"},
    {"trailing dot segment", "/app/x.jsp/.", "*.jsp", 0, OK, TESSIL_REQUEST_HANDLER, "/app/x.jsp"},
    {"status page with a parameter", "/tessil-status;v=1", nullptr, 0, OK, TESSIL_STATUS_HANDLER,
     "/tessil-status"},
    {"not the module's, still decided", "/static;v=1/a.txt", "*.jsp", 0, DECLINED, nullptr, "/static/a.txt"},
    {"absolute target", "http://localhost/app//x.jsp", "*.jsp", 0, OK, TESSIL_REQUEST_HANDLER, "/app/x.jsp"},
};

class routing : public urlmap_fixture, public ::testing::WithParamInterface<route_case> {};

TEST_P(routing, sets_the_handler) {
    const route_case &c = GetParam();
    if (c.pattern) add_url_pattern(config_, "", "", c.pattern);
    config_->status_disabled = c.status_disabled;
    // /dev/null stands in for the client connection: reads give end of file and writes vanish. The
    // request itself comes from the text built next.
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string head = std::string("GET ") + c.uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    request_rec *r = host_test_request(pool_, server_, fd, head.c_str());
    ASSERT_NE(r, nullptr);
    // Cleared first, so a null after a declined request shows that select_handler did not set it.
    r->handler = nullptr;
    // Translation has to come first because it puts the decided path in r->uri. It declines even
    // on success, since OK would end this phase in Apache and keep later modules from mapping the
    // path to a file.
    EXPECT_EQ(decide_translate(r), DECLINED) << c.name;
    EXPECT_STREQ(r->uri, c.decided ? c.decided : c.uri) << c.name;
    EXPECT_EQ(select_handler(r), c.result) << c.name;
    if (c.handler)
        EXPECT_STREQ(r->handler, c.handler) << c.name;
    else
        EXPECT_EQ(r->handler, nullptr) << c.name;
    // Neither step may leave anything in the module's per-request slot.
    EXPECT_EQ(ap_get_module_config(r->request_config, &tessil_module), nullptr) << c.name;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(all, routing, ::testing::ValuesIn(route_cases));

using translation = urlmap_fixture;

// No pattern is added here, so a refusal cannot depend on the path being mapped to the module.
TEST_F(translation, refuses_a_path_whose_forms_disagree_and_leaves_it_as_it_was) {
    const struct {
        const char *target;
        int status;
    } cases[] = {
        {"/app/pub/..;/admin", HTTP_BAD_REQUEST},
        {"/app/pub/%2e%2e/admin", HTTP_BAD_REQUEST},
        {"/app/pub%2fadmin", HTTP_BAD_REQUEST},
        {"http://localhost/app/.;/x", HTTP_BAD_REQUEST},
    };
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        std::string head = std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n";
        request_rec *r = host_test_request(pool_, server_, fd, head.c_str());
        ASSERT_NE(r, nullptr);
        // The pointer is kept, not a copy of the text, so the check below compares addresses: even
        // an equal string put in its place would fail.
        const char *uri = r->uri;
        EXPECT_EQ(decide_translate(r), c.status);
        EXPECT_EQ(r->uri, uri); // left as it was
    }
    close(fd);
}

} // namespace
