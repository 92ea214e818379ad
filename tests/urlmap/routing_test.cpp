// The type checker on real request records: which handler a request gets.
#include <fcntl.h>
#include <unistd.h>

#include "urlmap_fixture.h"

namespace {

// Runs select_handler() on requests parsed from a real request head and checks both its result and
// the handler it sets. Each case maps at most one pattern and may switch the status page off
// before the request is built.
struct route_case {
    const char *name;
    const char *uri;
    const char *pattern; // mapped under the empty prefix, or null for none
    int status_disabled;
    int result;
    const char *handler; // expected handler, or null when untouched
};

void PrintTo(const route_case &c, std::ostream *os) {
    *os << c.name;
}

// Patterns are tried before the status page, so a mapping for /tessil-status takes it over. The
// status path must match exactly; even a trailing slash declines it.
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
};

class routing : public urlmap_fixture, public ::testing::WithParamInterface<route_case> {};

TEST_P(routing, sets_the_handler) {
    const route_case &c = GetParam();
    if (c.pattern) add_url_pattern(config_, "", "", c.pattern);
    config_->status_disabled = c.status_disabled;
    // The descriptor only has to exist: a GET without a body reads nothing from it.
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string head = std::string("GET ") + c.uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    request_rec *r = host_test_request(pool_, server_, fd, head.c_str());
    ASSERT_NE(r, nullptr);
    // Cleared so that a null handler afterwards proves that a declined request was left alone.
    r->handler = nullptr;
    EXPECT_EQ(select_handler(r), c.result) << c.name;
    if (c.handler)
        EXPECT_STREQ(r->handler, c.handler) << c.name;
    else
        EXPECT_EQ(r->handler, nullptr) << c.name;
    // Choosing a handler must not leave per-request module state behind, whichever way it goes.
    EXPECT_EQ(ap_get_module_config(r->request_config, &tessil_module), nullptr) << c.name;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(all, routing, ::testing::ValuesIn(route_cases));

} // namespace
