// Runners that join while the server runs: what a change of the
// registration's list does (the outcomes, one after the other, as the
// segment keeps them), that a session's index finds the runner that carries
// it, and the announcements' signature.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"

namespace {

uint32_t ipv4(const char *text) {
    in_addr a = {};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

/* A server with one runner of the file (127.0.0.1:7001, index 0) and a
 * registration with room for two, in the segment. */
class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        config = get_server_config(host_test_server(p, &tessil_module));
        ASSERT_NE(config, nullptr);
        // A group's place in the segment follows its file: a name of its own
        // per test keeps the tests' lists apart.
        config->config_path =
            pool_strdup(config, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_NE(add_primary_srun(config, "127.0.0.1", 7001), nullptr);
        group = add_group(config, ORIGIN_REGISTERED, "registration");
        group->max_runners = 2;
        counters_attach(config);
        counters_enter_process();
        ASSERT_GE(group->shared, 0) << "the segment has room for the group";
    }
    void TearDown() override {
        counters_leave_process();
        ap_destroy_pool(p);
    }
    runner_listing runner(const char *host, int port, int index) {
        runner_listing what;
        what.address = ipv4(host);
        what.port = port;
        what.index = index;
        what.by = "the test";
        return what;
    }
    srun_entry *with_index(int index) {
        runner_list list;
        list_runners(config, host_of(p), &list);
        return runner_with_index(&list, index);
    }
    int listed() {
        runner_list list;
        list_runners(config, host_of(p), &list);
        return list.count - list.file_count;
    }
    pool *p = nullptr;
    server_config *config = nullptr;
    srun_group *group = nullptr;
};

TEST_F(Registration, ChangesOfTheListOneAfterTheOther) {
    struct step {
        const char *name;
        const char *host;
        int port, index;
        int admin;           // -1: as it is
        long long announced; // 0: not signed
        uint64_t signature;
        bool remove;
        int outcome;
        int listed_after;
        const char *holder; // a refusal's: who has the index or place
    };
    const step steps[] = {
        {"a new runner joins", "10.0.0.5", 6802, 7, -1, 100, 1, false, LISTING_ADDED, 1, ""},
        {"heard from again, later", "10.0.0.5", 6802, 7, ADMIN_DRAINING, 101, 2, false, LISTING_UPDATED, 1,
         ""},
        {"the very announcement again", "10.0.0.5", 6802, 7, -1, 101, 2, false, LISTING_REPLAYED, 1, ""},
        {"an older announcement", "10.0.0.5", 6802, 7, -1, 99, 3, false, LISTING_STALE, 1, ""},
        {"another runner with its index", "10.0.0.6", 6802, 7, -1, 0, 0, false, LISTING_INDEX_TAKEN, 1,
         "10.0.0.5:6802 registered with index 7"},
        {"its place with another index", "10.0.0.5", 6802, 8, -1, 0, 0, false, LISTING_ADDRESS_TAKEN, 1,
         "10.0.0.5:6802 registered with index 7"},
        {"the file's runner's index", "10.0.0.7", 6802, 0, -1, 0, 0, false, LISTING_INDEX_TAKEN, 1,
         "127.0.0.1:7001 of the configuration file"},
        {"a second runner", "10.0.0.8", 6802, 9, -1, 0, 0, false, LISTING_ADDED, 2, ""},
        {"a third, past the room", "10.0.0.9", 6802, 10, -1, 0, 0, false, LISTING_FULL, 2, ""},
        {"the first removed", "10.0.0.5", 6802, 7, -1, 102, 4, true, LISTING_REMOVED, 1, ""},
        {"removed again", "10.0.0.5", 6802, 7, -1, 103, 5, true, LISTING_ABSENT, 1, ""},
        {"the last one taken, sent again from another place", "10.0.0.66", 6802, 7, -1, 103, 5, false,
         LISTING_REPLAYED, 1, ""},
        {"an earlier one, sent again from another place", "10.0.0.66", 6802, 7, -1, 101, 2, false,
         LISTING_STALE, 1, ""},
        {"an announcement from before its removal", "10.0.0.5", 6802, 7, -1, 102, 6, false, LISTING_STALE, 1,
         ""},
        {"back after its removal", "10.0.0.5", 6802, 7, -1, 104, 7, false, LISTING_ADDED, 2, ""},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        runner_listing what = runner(s.host, s.port, s.index);
        what.admin = s.admin;
        what.announced = s.announced;
        what.signature = s.signature;
        listing_result result;
        int outcome = s.remove ? unlist_runner(config, group, &what, "the test removed it", &result)
                               : list_runner(config, group, &what, &result);
        EXPECT_EQ(outcome, s.outcome);
        EXPECT_EQ(listed(), s.listed_after);
        EXPECT_EQ(std::string(result.holder), s.holder);
    }
    srun_entry *back = with_index(7);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(srun_host(back)), "10.0.0.5");
    EXPECT_EQ(srun_admin(back), ADMIN_ENABLED) << "a runner that joins again is enabled anew";
    EXPECT_EQ(back->origin, ORIGIN_REGISTERED);
}

TEST_F(Registration, ASessionsIndexFindsTheRunnerThatCarriesItWhateverTheOrder) {
    // Listed in an order other than their indexes': the list sorts them, and
    // an index is never a position.  The third finds the room of two taken.
    for (int index : {40, 3, 17}) {
        runner_listing what = runner("10.0.1.1", 7000 + index, index);
        listing_result result;
        ASSERT_EQ(list_runner(config, group, &what, &result), index == 17 ? LISTING_FULL : LISTING_ADDED);
    }
    runner_list list;
    list_runners(config, host_of(p), &list);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(runner_at(&list, 0)->index, 0) << "the file's first";
    EXPECT_EQ(runner_at(&list, 1)->index, 3);
    EXPECT_EQ(runner_at(&list, 2)->index, 40);
    for (int index : {0, 3, 40}) {
        srun_entry *entry = runner_with_index(&list, index);
        ASSERT_NE(entry, nullptr) << index;
        EXPECT_EQ(entry->index, index);
    }
    EXPECT_EQ(runner_with_index(&list, 1), nullptr) << "position 1 is no index anyone carries";
    EXPECT_EQ(runner_with_index(&list, 17), nullptr) << "refused for want of room";
}

TEST(Signature, HmacSha256OverTheTimeAndTheBodyComparedWhole) {
    link_security link;
    link.secret = "key";
    link.secret_length = 3;
    const char *body = "{\"port\":6802}";
    unsigned char mac[LINK_SIGNATURE_SIZE];
    ASSERT_EQ(link_sign(&link, 1700000000, body, strlen(body), mac), 1);
    // As any HMAC-SHA256 makes it of "1700000000." and the body.
    const char *expected = "2a3ae9b3a8f505b4fb61deca0c87c1224fd0f89793d7bb46a6cb86a4d5e01cd7";
    char hex[2 * LINK_SIGNATURE_SIZE + 1];
    for (int i = 0; i < LINK_SIGNATURE_SIZE; i++) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    EXPECT_STREQ(hex, expected);
    EXPECT_EQ(link_signature_valid(&link, 1700000000, body, strlen(body), mac), 1);
    for (int i : {0, LINK_SIGNATURE_SIZE - 1}) {
        unsigned char wrong[LINK_SIGNATURE_SIZE];
        memcpy(wrong, mac, sizeof wrong);
        wrong[i] ^= 1;
        EXPECT_EQ(link_signature_valid(&link, 1700000000, body, strlen(body), wrong), 0) << "byte " << i;
    }
    EXPECT_EQ(link_signature_valid(&link, 1700000001, body, strlen(body), mac), 0) << "another time";
    EXPECT_EQ(link_signature_valid(&link, 1700000000, body, strlen(body) - 1, mac), 0) << "a body cut short";
    link_security none;
    EXPECT_EQ(link_sign(&none, 1700000000, body, strlen(body), mac), 0) << "no secret signs nothing";
    EXPECT_EQ(link_signature_valid(&none, 1700000000, body, strlen(body), mac), 0);
}

} // namespace
