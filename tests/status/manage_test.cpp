// Which clients TessilManage lets manage the runners: addresses, prefixes
// of both families, IPv4 clients seen through IPv6, and the texts refused.
#include <gtest/gtest.h>

#include <string>

#include "ap13/ap13.h"
#include "host_test.h"
#include "status/status.h"

namespace {

class ManageAddresses : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        server = host_test_server(p, &tessil_module);
        config = get_server_config(server);
        ASSERT_NE(config, nullptr);
    }
    void TearDown() override { ap_destroy_pool(p); }
    pool *p = nullptr;
    server_rec *server = nullptr;
    server_config *config = nullptr;
};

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
    for (const char *rule : {"10.0.0.0/8", "::1", "192.0.2.5"}) ASSERT_EQ(manage_directive(config, rule), nullptr);
    for (const char *client : {"10.20.30.40", "::1", "192.0.2.5"}) EXPECT_TRUE(manage_allowed(config, client)) << client;
    for (const char *client : {"192.0.2.6", "127.0.0.1", "::2"}) EXPECT_FALSE(manage_allowed(config, client)) << client;
}

TEST_F(ManageAddresses, TextsThatAreNoAddressFailTheDirective) {
    for (const char *text : {"localhost", "127.0.0", "127.0.0.256", "127.0.0.1/33", "::1/129", "10.0.0.0/",
                             "10.0.0.0/x", "10.0.0.0/8/8", "/8", "", "all", "fe80::1%lo", "10.0.0.0/-1"}) {
        SCOPED_TRACE(text);
        const char *error = manage_directive(config, text);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error), "TessilManage takes client addresses or prefixes such as 127.0.0.1, ::1 or "
                                      "10.0.0.0/8, not '" + std::string(text) + "'");
        EXPECT_EQ(config->manage, nullptr); // nothing allowed by a text refused
    }
}

} // namespace
