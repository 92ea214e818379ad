// The server record, its helpers and the directive handlers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "host_test.h"

namespace {

// Fixture that gives each test its own pool, server record and module configuration, so runners
// added by one test can't be seen by the next. Tests call the directive handlers straight from the
// module's table, without a configuration file.
class ModuleFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        server = host_test_server(p, &tessil_module);
        config = get_server_config(server);
        ASSERT_NE(config, nullptr);
    }
    // The named directive with args, on the test server's record.
    const char *directive(const char *name, directive_args args) {
        // args is taken by value, so setting its name stays local to this call. Handlers put that
        // name in their messages, which is how one port check can report both TessilHost and
        // TessilBackup.
        for (const module_directive &d : module_directives) {
            args.name = d.name; // as the bindings give it
            if (strcmp(d.name, name) == 0) return d.set(config, &args);
        }
        // A null return also means the directive succeeded, so an unknown name has to be recorded
        // as a failure here or a misspelt one would pass.
        ADD_FAILURE() << "no directive " << name;
        return nullptr;
    }
    // A null port stands for a directive written without one. The result is null on success, else
    // the error text.
    const char *runner(bool backup, const char *host, const char *port) {
        return directive(backup ? "TessilBackup" : "TessilHost", {host, port, 0});
    }
    void TearDown() override {
        // The error page is held outside the configuration record, so destroying the pool would
        // not reset it and a page set by one test would still stand in the next.
        replace_directive_error_page(nullptr);
        ap_destroy_pool(p);
    }
    pool *p = nullptr;
    server_rec *server = nullptr;
    server_config *config = nullptr;
};

TEST_F(ModuleFrame, FreshRecordHoldsThePlaceholderRunner) {
    EXPECT_EQ(config->server, host_of(server));
    EXPECT_EQ(config->pool, host_of(p));
    EXPECT_EQ(config->error, nullptr);
    EXPECT_EQ(config->status_disabled, 0);
    EXPECT_EQ(config->patterns, nullptr);
    EXPECT_EQ(config->method, nullptr); // the default method
    EXPECT_EQ(config->srun_capacity, 16);
    // The placeholder is counted although it has no host. The first runner configured takes over
    // its slot, so the count is still 1 after that.
    ASSERT_EQ(config->srun_count, 1);
    const srun_entry &placeholder = config->sruns[0];
    EXPECT_EQ(placeholder.host, nullptr);
    EXPECT_EQ(placeholder.address, nullptr);
    EXPECT_EQ(placeholder.port, 6802);
    EXPECT_EQ(placeholder.index, 0);
    EXPECT_EQ(placeholder.max_idle, 1024);
    EXPECT_EQ(placeholder.is_backup + placeholder.is_default + placeholder.local.is_dead, 0);
    EXPECT_EQ(placeholder.connect_timeout + placeholder.live_time + placeholder.dead_time, 0);
    for (int i = 1; i < config->srun_capacity; i++)
        EXPECT_EQ(config->sruns[i].port, 0) << "slot " << i << " not zeroed";
}

TEST_F(ModuleFrame, ReportErrorReplacesAndKeepsLongMessagesWhole) {
    report_error(config, "first %d", 1);
    report_error(config, "second %s", "message");
    EXPECT_STREQ(config->error, "second message");
    // Long enough that a fixed message buffer of ordinary size would cut it; comparing the whole
    // string, newline included, shows that nothing was lost.
    std::string host(20000, 'h');
    report_error(config, "ZEP cannot find host %s\n", host.c_str());
    EXPECT_EQ(std::string(config->error), "ZEP cannot find host " + host + "\n");
}

TEST_F(ModuleFrame, SocketCleanups) {
    struct cleanup_case {
        const char *name;
        bool withdrawn;
        bool closed_with_pool;
    };
    const cleanup_case cases[] = {
        {"registered socket closes with the pool", false, true},
        {"withdrawn socket stays open", true, false},
    };
    for (const cleanup_case &c : cases) {
        SCOPED_TRACE(c.name);
        pool *request_pool = ap_make_sub_pool(p);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Stricter than the usual check for -1: the cleanup calls ignore descriptor 0, so a socket
        // that landed there would make the cases below meaningless.
        ASSERT_GT(fd, 0);
        note_socket_cleanup(fd, host_of(request_pool));
        if (c.withdrawn) kill_socket_cleanup(fd, host_of(request_pool));
        ap_destroy_pool(request_pool);
        // fcntl fails on a closed descriptor, so a negative result means the pool closed it.
        // Nothing may open a descriptor between the destroy and this check, or the number could be
        // in use again.
        EXPECT_EQ(fcntl(fd, F_GETFD) < 0, c.closed_with_pool);
        if (!c.closed_with_pool) close(fd);
    }
    // Descriptor 0 is never a runner socket: it must survive the pool.
    pool *request_pool = ap_make_sub_pool(p);
    note_socket_cleanup(0, host_of(request_pool));
    note_socket_cleanup(-1, host_of(request_pool));
    kill_socket_cleanup(-1, host_of(request_pool));
    ap_destroy_pool(request_pool);
    EXPECT_GE(fcntl(0, F_GETFD), 0);
}

TEST_F(ModuleFrame, HostDirectivesAddRunners) {
    struct host_case {
        const char *name;
        bool backup;
        const char *host;
        const char *port;
        int expected_port;
    };
    const host_case cases[] = {
        {"host only: default port", false, "localhost", nullptr, 6802},
        {"host and port", false, "127.0.0.1", "7001", 7001},
        {"highest port", false, "localhost", "65535", 65535},
        {"backup", true, "localhost", "7002", 7002},
    };
    // Both the slot the next runner should take and the count before it, except at 0, where the
    // placeholder is already counted: the count runs 1, 2, 3, 4 over the four cases.
    int index = 0;
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *error = runner(c.backup, c.host, c.port);
        EXPECT_EQ(error, nullptr);
        ASSERT_EQ(config->srun_count, index + 1);
        const srun_entry &entry = config->sruns[index];
        EXPECT_STREQ(entry.host, c.host);
        EXPECT_EQ(entry.port, c.expected_port);
        EXPECT_EQ(entry.is_backup, c.backup ? 1 : 0);
        EXPECT_EQ(entry.index, index);
        index++;
    }
}

TEST_F(ModuleFrame, HostDirectivesRefusePortsOutOfRange) {
    struct port_case {
        bool backup;
        const char *port;
        const char *error;
    };
    const port_case cases[] = {
        {false, "x", "TessilHost port must be a number between 1 and 65535, not 'x'"},
        {false, "0", "TessilHost port must be a number between 1 and 65535, not '0'"},
        {true, "70000", "TessilBackup port must be a number between 1 and 65535, not '70000'"},
        {true, "80x", "TessilBackup port must be a number between 1 and 65535, not '80x'"},
    };
    for (const port_case &c : cases) {
        SCOPED_TRACE(c.port);
        const char *error = runner(c.backup, "localhost", c.port);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error, c.error);
        // Slot 0 must still be the placeholder after each refusal, which shows the port is checked
        // before the entry is filled.
        EXPECT_EQ(config->sruns[0].host, nullptr); // nothing added
    }
}

TEST_F(ModuleFrame, UnresolvableHostFailsTheDirective) {
    // A single label of 70 characters is over the 63 that DNS allows, so the lookup fails whatever
    // network the test runs on.
    std::string host(70, 'q');
    const char *error = runner(false, host.c_str(), "7001");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), "ZEP cannot find host " + host);
    // Compares pointers, not text: the handler returns the very message stored in the record.
    EXPECT_EQ(config->error, error);
    error = runner(true, host.c_str(), nullptr);
    EXPECT_NE(error, nullptr);
}

TEST_F(ModuleFrame, KeepaliveChangesNothing) {
    for (int flag : {0, 1}) {
        EXPECT_EQ(directive("TessilKeepalive", {nullptr, nullptr, flag}), nullptr);
        EXPECT_EQ(config->srun_count, 1);
        EXPECT_EQ(config->sruns[0].max_idle, 1024);
    }
}

TEST_F(ModuleFrame, ErrorPageOutlivesItsTextAndEachReading) {
    char text[] = "/errors/first.html";
    EXPECT_EQ(directive("TessilErrorPage", {text, nullptr, 0}), nullptr);
    text[1] = 'X'; // the host's copy of the argument goes with its pool
    EXPECT_STREQ(directive_error_page, "/errors/first.html");
    EXPECT_EQ(directive("TessilErrorPage", {"/errors/second.html", nullptr, 0}), nullptr);
    EXPECT_STREQ(directive_error_page, "/errors/second.html");

    // A virtual host's record leaves the page alone; the main server's
    // record starts a new reading of the configuration and clears it.
    server_rec virtual_host = *server;
    // A shallow copy that differs from the main server only in this flag, so the flag alone
    // decides whether the page is kept.
    virtual_host.is_virtual = 1;
    create_server_config(p, &virtual_host);
    EXPECT_STREQ(directive_error_page, "/errors/second.html");
    // Has to come after the virtual host's check, which needs a page still set to prove anything.
    create_server_config(p, server);
    EXPECT_EQ(directive_error_page, nullptr);
}

} // namespace
