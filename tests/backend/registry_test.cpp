// The runner list: placeholder replacement, growth, indexes and defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"

namespace {

// A label over 63 characters: the resolver refuses it without any query.
const std::string unresolvable(70, 'q');

struct add_call {
    const char *host; // null: the unresolvable name
    int port;
    int is_backup;
    int is_default;
};

struct expected_entry {
    const char *host;
    int port;
    int is_backup;
    int is_default;
};

struct registry_case {
    const char *name;
    std::vector<add_call> adds;
    std::vector<expected_entry> entries;
    bool error;
};

const registry_case registry_cases[] = {
    {"first primary replaces the fresh placeholder",
     {{"localhost", 7001, 0, 0}},
     {{"localhost", 7001, 0, 0}},
     false},
    {"loader fallback is replaced by the next primary",
     {{"localhost", 6802, 0, 1}, {"127.0.0.1", 7002, 0, 0}},
     {{"127.0.0.1", 7002, 0, 0}},
     false},
    {"loader fallback is replaced by a backup too",
     {{"localhost", 6802, 0, 1}, {"127.0.0.1", 7003, 1, 0}},
     {{"127.0.0.1", 7003, 1, 0}},
     false},
    {"a lone configured runner stays",
     {{"localhost", 7001, 0, 0}, {"127.0.0.1", 7002, 0, 0}},
     {{"localhost", 7001, 0, 0}, {"127.0.0.1", 7002, 0, 0}},
     false},
    {"fallback flag asked for behind another runner is not kept",
     {{"localhost", 7001, 0, 0}, {"127.0.0.1", 7002, 0, 1}},
     {{"localhost", 7001, 0, 0}, {"127.0.0.1", 7002, 0, 0}},
     false},
    {"index counts backups and primaries together",
     {{"localhost", 7001, 1, 0}, {"localhost", 7002, 0, 0}},
     {{"localhost", 7001, 1, 0}, {"localhost", 7002, 0, 0}},
     false},
    {"ports of zero or below are stored as given",
     {{"localhost", 0, 0, 0}, {"localhost", -5, 0, 0}},
     {{"localhost", 0, 0, 0}, {"localhost", -5, 0, 0}},
     false},
    {"unresolvable host on a fresh record leaves no runner", {{nullptr, 7001, 0, 0}}, {}, true},
    {"unresolvable host after the fallback still drops it",
     {{"localhost", 6802, 0, 1}, {nullptr, 7001, 0, 0}},
     {},
     true},
    {"unresolvable host keeps the runners before it",
     {{"localhost", 7001, 0, 0}, {nullptr, 7002, 0, 0}},
     {{"localhost", 7001, 0, 0}},
     true},
};

// Gives each test its own pool and a fresh server config made from it. Destroying the pool in
// TearDown releases both, so a test must not keep entries or strings from the config beyond its
// body.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        config = get_server_config(host_test_server(p, &tessil_module));
        ASSERT_NE(config, nullptr);
    }
    void TearDown() override { ap_destroy_pool(p); }
    pool *p = nullptr;
    server_config *config = nullptr;
};

TEST_F(Registry, AddSrunCases) {
    for (const registry_case &c : registry_cases) {
        SCOPED_TRACE(c.name);
        server_config *fresh = get_server_config(host_test_server(p, &tessil_module));
        for (const add_call &add : c.adds) {
            const char *host = add.host ? add.host : unresolvable.c_str();
            srun_entry *entry = add_srun(fresh, host, add.port, add.is_backup, add.is_default);
            EXPECT_EQ(entry == nullptr, add.host == nullptr);
        }
        ASSERT_EQ(fresh->srun_count, (int)c.entries.size());
        for (size_t i = 0; i < c.entries.size(); i++) {
            const srun_entry &entry = fresh->sruns[i];
            SCOPED_TRACE(i);
            EXPECT_STREQ(entry.host, c.entries[i].host);
            ASSERT_NE(entry.address, nullptr);
            EXPECT_EQ(entry.address->s_addr, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(entry.port, c.entries[i].port);
            EXPECT_EQ(entry.is_backup, c.entries[i].is_backup);
            EXPECT_EQ(entry.is_default, c.entries[i].is_default);
            EXPECT_EQ(entry.index, (int)i);
            EXPECT_EQ(entry.connect_timeout, 2);
            EXPECT_EQ(entry.live_time, 10);
            EXPECT_EQ(entry.dead_time, 120);
            EXPECT_EQ(entry.max_idle, 1024);
            EXPECT_EQ(entry.idle_count, 0);
        }
        if (c.error)
            EXPECT_EQ(std::string(fresh->error ? fresh->error : ""), "ZEP cannot find host " + unresolvable);
        else
            EXPECT_EQ(fresh->error, nullptr);
    }
}

// The first add replaces the placeholder, so 16 adds fill exactly 16 slots and the capacity is
// still 16. The next add finds the array full and doubles it to 32.
TEST_F(Registry, SeventeenthAddDoublesTheArrayAndKeepsEntries) {
    for (int i = 0; i < 16; i++) ASSERT_NE(add_primary_srun(config, "localhost", 7000 + i), nullptr);
    ASSERT_EQ(config->srun_capacity, 16);
    srun_entry *added = add_backup_srun(config, "127.0.0.1", 7016);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(config->srun_capacity, 32);
    EXPECT_EQ(config->srun_count, 17);
    // The returned pointer must lie in the grown array. The entries are looked up again through
    // config->sruns for the same reason: growth may move them.
    EXPECT_EQ(added, &config->sruns[16]);
    EXPECT_EQ(added->index, 16);
    EXPECT_EQ(added->is_backup, 1);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(config->sruns[i].index, i);
        EXPECT_EQ(config->sruns[i].port, 7000 + i);
        EXPECT_STREQ(config->sruns[i].host, "localhost");
    }
    // The slots from 17 to 31 are new and unused; a null host shows that growth cleared them
    // instead of leaving whatever the memory held.
    for (int i = 17; i < 32; i++) EXPECT_EQ(config->sruns[i].host, nullptr) << "slot " << i << " not zeroed";
}

// Doubling a capacity of 0 would give 0 again, so an empty array needs a starting size of its own,
// 8. With the count at 0 there is no placeholder to replace either, and the add gives the first
// entry.
TEST_F(Registry, EmptyArrayGrowsToEight) {
    config->srun_capacity = 0;
    config->srun_count = 0;
    ASSERT_NE(add_primary_srun(config, "localhost", 7001), nullptr);
    EXPECT_EQ(config->srun_capacity, 8);
    EXPECT_EQ(config->srun_count, 1);
}

} // namespace
