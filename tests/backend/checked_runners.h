/*
 * checked_runners.h: a server whose runners have active checks, for the
 * tests of the checks' verdict and of one check.
 */
#ifndef TESSIL_TESTS_CHECKED_RUNNERS_H
#define TESSIL_TESTS_CHECKED_RUNNERS_H

#include <gtest/gtest.h>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"

/* Outcomes as the tables write them. */
const int P = CHECK_PASS, S = CHECK_STATUS, T = CHECK_TIMEOUT, R = CHECK_REFUSED, B = CHECK_BROKEN;

class CheckedRunners : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        config = get_server_config(host_test_server(p, &tessil_module));
        ASSERT_NE(config, nullptr);
    }
    void TearDown() override { ap_destroy_pool(p); }
    // A runner with checks every interval seconds, fall 3 and rise 2.
    srun_entry *runner(int port, int interval = 5, int timeout = 2) {
        srun_entry *entry = add_primary_srun(config, "127.0.0.1", port);
        EXPECT_NE(entry, nullptr);
        entry->check_interval = interval;
        entry->check_timeout = timeout;
        entry->check_fall = 3;
        entry->check_rise = 2;
        return entry;
    }
    pool *p = nullptr;
    server_config *config = nullptr;
};

#endif
