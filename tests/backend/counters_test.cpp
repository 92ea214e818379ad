// The shared segment: a segment another build laid out is never read or
// written, whatever it holds.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"

namespace {

TEST(Counters, ASegmentOfAnotherLayoutIsLeftAlone) {
    // What a graceful restart into another build finds: the old build's
    // segment, its processes still counting into it.  A process holds on to
    // the segment it attached first, so this needs one that has not.
    if (runner_segment())
        GTEST_SKIP() << "the counters are attached already in this process (ctest runs each test in its own)";
    counter_segment *old = (counter_segment *)shared_memory("tessil-counters", sizeof(counter_segment));
    ASSERT_NE(old, nullptr);
    old->magic = 0x54534333u;
    old->runners = 1;
    strcpy(old->keys[0], "127.0.0.1:7001/primary");
    const char *bytes = (const char *)old;
    std::vector<char> before(bytes, bytes + sizeof *old); // a megabyte or so: not on the stack

    pool *p = host_test_pool();
    server_config *config = get_server_config(host_test_server(p, &tessil_module));
    ASSERT_NE(add_primary_srun(config, "127.0.0.1", 7001), nullptr);
    counters_attach(config);
    counters_enter_process();
    srun_entry *entry = &config->sruns[0];
    EXPECT_EQ(entry->counter_slot, -1);
    EXPECT_EQ(entry->shared, nullptr) << "its state is this process's own";
    EXPECT_EQ(runner_figures(entry), nullptr) << "nothing is counted";
    EXPECT_EQ(strlen(manage_token()), 32u) << "management still has its token";
    EXPECT_EQ(memcmp(old, before.data(), before.size()), 0) << "the old build's segment changed";
    counters_leave_process();
    ap_destroy_pool(p);
}

} // namespace
