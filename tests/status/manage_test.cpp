// Which clients TessilManage lets manage the runners (addresses, prefixes
// of both families, IPv4 clients seen through IPv6, and the texts refused),
// and the bodies a management request may have: forms and JSON, their
// escapes, and what is refused.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"
#include "status/status.h"

namespace {

// Gives each test a new pool, server and config, so rules added by one test can't reach the next.
// The tests add rules through manage_directive, which keeps them under config->manage, and ask
// manage_allowed about a client given as text.
class ManageAddresses : public ::testing::Test {
  protected:
    // The config is looked up from the server and not built here, so the null check comes before a
    // test body uses it.
    void SetUp() override {
        p = host_test_pool();
        server = host_test_server(p, &tessil_module);
        config = get_server_config(server);
        ASSERT_NE(config, nullptr);
    }
    // The server was made with this pool, so p, server and config must not be used after this.
    void TearDown() override { ap_destroy_pool(p); }
    pool *p = nullptr;
    server_rec *server = nullptr;
    server_config *config = nullptr;
};

// Loopback clients get no exemption: with no rule given, or with no config at all, the answer is
// no.
TEST_F(ManageAddresses, NoneConfiguredAllowsNoOne) {
    for (const char *client : {"127.0.0.1", "::1", "10.0.0.1"}) EXPECT_FALSE(manage_allowed(config, client));
    EXPECT_FALSE(manage_allowed(nullptr, "127.0.0.1"));
}

TEST_F(ManageAddresses, ClientsMatchAddressesAndPrefixes) {
    struct address_case {
        const char *rule;
        const char *client;
        bool allowed;
    };
    const address_case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.255.0.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.3/16", "10.1.200.200", true}, // host bits of the prefix do not matter
        {"10.1.2.3/16", "10.2.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "2001:db8::1", false}, // the other family
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"::1", "127.0.0.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true}, // an IPv4 client of an IPv6 listener
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"127.0.0.1", "not an address", false},
        {"127.0.0.1", "", false},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " for " + c.client);
        config->manage = nullptr;
        ASSERT_EQ(manage_directive(config, c.rule), nullptr);
        EXPECT_EQ(manage_allowed(config, c.client) != 0, c.allowed);
    }
}

TEST_F(ManageAddresses, EveryAddressGivenCounts) {
    for (const char *rule : {"10.0.0.0/8", "::1", "192.0.2.5"})
        ASSERT_EQ(manage_directive(config, rule), nullptr);
    for (const char *client : {"10.20.30.40", "::1", "192.0.2.5"})
        EXPECT_TRUE(manage_allowed(config, client)) << client;
    for (const char *client : {"192.0.2.6", "127.0.0.1", "::2"})
        EXPECT_FALSE(manage_allowed(config, client)) << client;
}

// The prefix lengths 33 and 129 are one past the longest of their family, 32 and 128. Names,
// zones, missing parts and a second slash are refused too.
TEST_F(ManageAddresses, TextsThatAreNoAddressFailTheDirective) {
    for (const char *text : {"localhost", "127.0.0", "127.0.0.256", "127.0.0.1/33", "::1/129", "10.0.0.0/",
                             "10.0.0.0/x", "10.0.0.0/8/8", "/8", "", "all", "fe80::1%lo", "10.0.0.0/-1"}) {
        SCOPED_TRACE(text);
        const char *error = manage_directive(config, text);
        // This has to stop the test on null, because the next check builds a std::string from the
        // pointer.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error),
                  "TessilManage takes client addresses or prefixes such as 127.0.0.1, ::1 or "
                  "10.0.0.0/8, not '" +
                      std::string(text) + "'");
        EXPECT_EQ(config->manage, nullptr); // nothing allowed by a text refused
    }
}

/* A server with a primary and a backup on the same host:port, which only
 * their indexes tell apart; its test client 127.0.0.1 may manage. */
class ManageRequests : public ManageAddresses {
  protected:
    // The base's SetUp goes first, since it makes the config that the directives fill. Both
    // runners are in place before counters_attach gets the config. The primary is then sruns[0]
    // and the backup sruns[1], the indexes the bodies name.
    void SetUp() override {
        ManageAddresses::SetUp();
        ASSERT_EQ(runner_directive(config, "TessilHost", "127.0.0.1", "7001", 0), nullptr);
        ASSERT_EQ(runner_directive(config, "TessilBackup", "127.0.0.1", "7001", 1), nullptr);
        ASSERT_EQ(manage_directive(config, "127.0.0.1"), nullptr);
        counters_attach(config);
        token = manage_token();
        ASSERT_EQ(token.size(), 32u);
    }
    /* The status of the answer to POST ?manage with body as content_type
     * (none when null). */
    int post(const char *content_type, const std::string &body) {
        // client[0] is the server's end of the connection, client[1] the end the test writes the
        // body to and reads the answer from.
        int client[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        std::string head =
            "POST /tessil-status?manage HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            (content_type ? "Content-Type: " + std::string(content_type) + "\r\n" : "") + "\r\n";
        // The body is sent before the handler runs, because both share this thread and nobody
        // could send it while the handler reads. At 4097 bytes at most, it fits the socket's
        // buffer without blocking.
        EXPECT_EQ(write(client[1], body.data(), body.size()), (ssize_t)body.size());
        request_rec *r = host_test_request(p, server, client[0], head.c_str());
        EXPECT_NE(r, nullptr);
        if (r) {
            // The handler returns HOST_OK for refusals as well, so the status has to be read from
            // the answer's bytes.
            EXPECT_EQ(status_handler(view_of(r)), HOST_OK);
            host_test_finish(r);
        }
        // Ends the answer for the reading loop below, which would otherwise wait forever once it
        // had read everything. It must follow host_test_finish, as nothing can be sent from this
        // end afterwards.
        shutdown(client[0], SHUT_WR);
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = read(client[1], buffer, sizeof buffer)) > 0;) bytes.append(buffer, (size_t)n);
        close(client[0]);
        close(client[1]);
        // The number after the first space of the status line is the status: "HTTP/1.0 403 ..."
        // gives 403. An answer without a space gives 0, which matches no case.
        size_t space = bytes.find(' ');
        return space == std::string::npos ? 0 : atoi(bytes.c_str() + space + 1);
    }
    std::string token;
};

/* text and as many x as make it size bytes. */
std::string padded(const std::string &text, size_t size) {
    // size must not be less than text's length: the subtraction is unsigned and would wrap to a
    // huge count.
    return text + std::string(size - text.size(), 'x');
}

TEST_F(ManageRequests, BodiesReadAsTheirContentTypeSays) {
    const char *json = "application/json", *form = "application/x-www-form-urlencoded";
    std::string t = token, escaped;
    // Writes every character of the token as % and two hex digits, so that 'a' (0x61) becomes %61.
    // The cast keeps the index of the high digit from going negative.
    for (char c : t)
        escaped +=
            "%" + std::string(1, "0123456789ABCDEF"[(unsigned char)c >> 4]) + "0123456789ABCDEF"[c & 15];
    struct body_case {
        const char *name;
        const char *content_type;
        std::string body;
        int status;
        int primary, backup; // their states after it
    };
    // A body that can't be read, or names its runner ambiguously, gets 400; one that reads well
    // but brings no token gets 403. Over 4096 bytes it is 413, and for another content type 415.
    // Every refused row expects both runners still enabled, even where the fields before the fault
    // were complete. In "runner=+1" the plus decodes to a blank, which the index may have before
    // it.
    const body_case cases[] = {
        {"a form", form, "runner=0&state=draining&token=" + t, 200, ADMIN_DRAINING, ADMIN_ENABLED},
        {"a form with escapes", form, "token=" + escaped + "&state=dis%61bled&runner=+1", 200, ADMIN_ENABLED,
         ADMIN_DISABLED},
        {"no content type: a form", nullptr, "runner=1&state=draining&token=" + t, 200, ADMIN_ENABLED,
         ADMIN_DRAINING},
        {"a form without values", form, "runner&state&token", 403, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON", "application/json; charset=utf-8",
         "{\"runner\":0,\"state\":\"disabled\",\"token\":\"" + t + "\"}", 200, ADMIN_DISABLED, ADMIN_ENABLED},
        {"JSON with blanks", json,
         " {\n\t\"runner\" : \"1\" ,\r\n \"state\":\"draining\", \"token\":\"" + t + "\"}\n", 200,
         ADMIN_ENABLED, ADMIN_DRAINING},
        {"JSON: an array inside", json,
         "{\"x\":[1],\"runner\":1,\"state\":\"draining\",\"token\":\"" + t + "\"}", 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"JSON escapes", json,
         "{\"runner\":\"1\",\"st\\u0061te\":\"dr\\u0061ining\",\"n\":\"\\\"\\\\\\/"
         "\\b\\f\\n\\r\\t\\u00e9\\u20ac\","
         "\"token\":\"" +
             t + "\",\"b\":true,\"z\":null,\"f\":-1.5e3}",
         200, ADMIN_ENABLED, ADMIN_DRAINING},
        {"JSON: the empty object", json, "{}", 403, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: an array", json, "[\"runner\",0]", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: an object inside", json,
         "{\"runner\":{\"index\":0},\"state\":\"disabled\",\"token\":\"" + t + "\"}", 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"JSON: more after the object", json,
         "{\"runner\":0,\"state\":\"disabled\",\"token\":\"" + t + "\"} {}", 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"JSON: a string not ended", json, "{\"runner\":0,\"state\":\"disabled", 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"JSON: a comma too many", json, "{\"runner\":0,}", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: a zero character", json, "{\"runner\":\"0\\u0000\"}", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: a bad escape", json, "{\"runner\":\"\\x\"}", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: a short \\u", json, "{\"runner\":\"\\u12\"}", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: a raw line break in a string", json, "{\"runner\":\"0\n\"}", 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"JSON: no value", json, "{\"runner\":}", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: nothing", json, "", 400, ADMIN_ENABLED, ADMIN_ENABLED},
        {"host:port two runners share", form, "runner=127.0.0.1:7001&state=disabled&token=" + t, 400,
         ADMIN_ENABLED, ADMIN_ENABLED},
        {"a body of the most bytes", form, padded("runner=0&state=draining&token=" + t + "&pad=", 4096), 200,
         ADMIN_DRAINING, ADMIN_ENABLED},
        {"a byte more", form, padded("runner=0&state=draining&token=" + t + "&pad=", 4097), 413,
         ADMIN_ENABLED, ADMIN_ENABLED},
        {"multipart", "multipart/form-data; boundary=x", "runner=0&state=draining&token=" + t, 415,
         ADMIN_ENABLED, ADMIN_ENABLED},
        // A field that decodes to a control character is refused whole: a
        // NUL would otherwise end the text where it stood.
        {"a form: %00 in the token", form, "runner=0&state=draining&token=" + t + "%00junk", 400,
         ADMIN_ENABLED, ADMIN_ENABLED},
        {"a form: %00 in the state", form, "runner=0&state=disabled%00xyz&token=" + t, 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"a form: %00 in the runner", form, "runner=0%00&state=disabled&token=" + t, 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"a form: %00 in the page", form, "runner=0&state=disabled&page=%00&token=" + t, 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"a form: a line break in the state", form, "runner=0&state=disabled%0A&token=" + t, 400,
         ADMIN_ENABLED, ADMIN_ENABLED},
        {"JSON: \\u0000 in the state", json,
         "{\"runner\":0,\"state\":\"disabled\\u0000x\",\"token\":\"" + t + "\"}", 400, ADMIN_ENABLED,
         ADMIN_ENABLED},
        {"JSON: \\n in the token", json, "{\"runner\":0,\"state\":\"disabled\",\"token\":\"" + t + "\\n\"}",
         400, ADMIN_ENABLED, ADMIN_ENABLED},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        // States outlast a request, so both are reset for each row: the first row drains the
        // primary, and the second expects it enabled.
        for (int i = 0; i < 2; i++) set_runner_admin(config, &config->sruns[i], ADMIN_ENABLED, "the test");
        EXPECT_EQ(post(c.content_type, c.body), c.status) << c.body.substr(0, 200);
        // Both runners are checked, so that a change made to the wrong one of the two shows.
        EXPECT_EQ(srun_admin(&config->sruns[0]), c.primary);
        EXPECT_EQ(srun_admin(&config->sruns[1]), c.backup);
    }
}

} // namespace
