// Pools, cleanups and tables as modules use them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_test.h"

namespace {

// Exercises pools, tables and per-server module config directly, without a request or a running
// server. The socket test watches descriptors to see which pool closed them, and the cleanup test
// counts calls through a shared counter. The table test reads entries back both by name and in
// stored order, and the last test checks that a module's config pointer is found again through its
// index.
int fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Shared by the tests of this process, so a test has to reset it before counting.
int cleanup_calls = 0;
void count_cleanup(void *) {
    cleanup_calls++;
}

TEST(HostPool, SocketCleanupClosesWithPoolUnlessKilled) {
    pool *root = host_test_pool();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pool *kept = ap_make_sub_pool(root);
    pool *closed = ap_make_sub_pool(root);
    ap_note_cleanups_for_socket(kept, fds[0]);
    // Withdrawing the cleanup leaves the descriptor with the caller, which is why fds[0] outlives
    // its pool and is closed by hand below.
    ap_kill_cleanups_for_socket(kept, fds[0]);
    ap_note_cleanups_for_socket(closed, fds[1]);
    ap_destroy_pool(kept);
    ap_destroy_pool(closed);
    EXPECT_TRUE(fd_open(fds[0]));
    EXPECT_FALSE(fd_open(fds[1]));
    close(fds[0]);
    ap_destroy_pool(root);
}

TEST(HostPool, CleanupsRunOnClearAndKillPreventsRun) {
    pool *p = host_test_pool();
    // The addresses of a and b just tell the two registrations apart; count_cleanup ignores its
    // argument.
    int a = 0, b = 0;
    cleanup_calls = 0;
    ap_register_cleanup(p, &a, count_cleanup, ap_null_cleanup);
    ap_register_cleanup(p, &b, count_cleanup, ap_null_cleanup);
    ap_kill_cleanup(p, &a, count_cleanup);
    ap_clear_pool(p);
    EXPECT_EQ(cleanup_calls, 1);
    // ap_run_cleanup calls the function at once even though the entry for &a was killed earlier,
    // which takes the count from 1 to 2.
    ap_run_cleanup(p, &a, count_cleanup);
    EXPECT_EQ(cleanup_calls, 2);
    ap_destroy_pool(p);
}

TEST(HostPool, StringOperations) {
    pool *p = host_test_pool();
    EXPECT_STREQ(ap_psprintf(p, "%u-%d-%s", 8u, -1, "x"), "8--1-x");
    EXPECT_STREQ(ap_pstrcat(p, "a", "bc", "", "d", nullptr), "abcd");
    EXPECT_STREQ(ap_pstrndup(p, "abcdef", 3), "abc");
    EXPECT_EQ(ap_pstrdup(p, nullptr), nullptr);
    ap_destroy_pool(p);
}

TEST(HostTable, CaseInsensitiveOrderedEntries) {
    pool *p = host_test_pool();
    table *t = ap_make_table(p, 2);
    ap_table_add(t, "Set-Cookie", "a=1");
    ap_table_set(t, "Content-Type", "text/html");
    ap_table_add(t, "set-cookie", "b=2");
    ap_table_set(t, "content-type", "text/plain");
    EXPECT_STREQ(ap_table_get(t, "CONTENT-TYPE"), "text/plain");
    const array_header *a = ap_table_elts(t);
    // Four calls leave three entries: the second Content-Type replaces the first in its place,
    // while the added cookie gets an entry of its own.
    ASSERT_EQ(a->nelts, 3);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    EXPECT_STREQ(e[0].key, "Set-Cookie");
    EXPECT_STREQ(e[1].val, "text/plain");
    EXPECT_STREQ(e[2].val, "b=2");
    // Unset removes both cookie entries whatever their case, and Content-Type remains, so the
    // table isn't empty.
    ap_table_unset(t, "SET-COOKIE");
    EXPECT_EQ(ap_table_get(t, "Set-Cookie"), nullptr);
    EXPECT_FALSE(ap_is_empty_table(t));
    ap_destroy_pool(p);
}

struct module_struct test_module_a = {STANDARD_MODULE_STUFF,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};

TEST(HostModule, ServerConfigSlotsByModuleIndex) {
    pool *p = host_test_pool();
    server_rec *s = host_test_server(p, &test_module_a);
    // The index picks the module's slot in the config vector, so it must be assigned before the
    // config is set.
    ASSERT_GE(test_module_a.module_index, 0);
    int marker = 0;
    ap_set_module_config(s->module_config, &test_module_a, &marker);
    EXPECT_EQ(ap_get_module_config(s->module_config, &test_module_a), &marker);
    EXPECT_STREQ(s->server_hostname, "localhost");
    EXPECT_EQ(s->port, 80);
    EXPECT_EQ(s->timeout, 300);
    ap_destroy_pool(p);
}

} // namespace
