// What -t -D DUMP_TESSIL prints of a server: runners, then patterns with
// their hosts in the order they were read.
#include <sys/stat.h>

#include "config_fixture.h"

namespace {

// Turns what dump_configuration writes into a string, which the tests compare with the expected
// text, whole or in part. A server_label filled in by hand decides the heading, while config_
// supplies the runners and patterns below it. Tests that need a file's settings must therefore
// load it before they dump.
std::string dumped(const server_config *config, const server_label &label) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    dump_configuration(config, &label, out);
    // open_memstream settles text and size on a flush or close, so the close must come before they
    // are read. The buffer is then the caller's to free.
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// What is dumped can differ from what is written: live-time 3 comes out as 5s, while
// connect-timeout 0 stays 0s. Settings left out show their defaults, but state, slow-start and
// checks appear just for the runner that sets them.
TEST_F(config_fixture, dump_shows_runners_and_patterns_with_their_hosts) {
    std::string path = write_file(
        "conf/main.conf", "<tessilroot><http-server>\n"
                          "<srun host=\"127.0.0.1\" port=\"7001\" connect-timeout=\"0\" live-time=\"3\"/>\n"
                          "<srun-backup host=\"127.0.0.1\" port=\"7002\" dead-time=\"30\" state=\"draining\" "
                          "slow-start=\"20\" check-interval=\"5\" check-uri=\"/ping\"/>\n"
                          "<servlet-mapping url-pattern=\"/login.jsp\"/>\n"
                          "<host id=\"www.test:8080\"><web-app id=\"/v\">"
                          "<servlet-mapping url-pattern=\"*.do\"/></web-app></host>\n"
                          "<host id=\"h.test\"><servlet-mapping url-pattern=\"/x/*\"/></host>\n"
                          "</http-server></tessilroot>\n");
    config_->config_path = pool_strdup(config_, path.c_str());
    load_config(config_);
    ASSERT_EQ(error(), "");
    server_label label = {1, "v.test", 8081, "/etc/httpd.conf", 12, 0};
    EXPECT_EQ(dumped(config_, label),
              "virtual host v.test:8081 (/etc/httpd.conf:12)\n"
              "    file " +
                  path +
                  "\n"
                  "    runner 127.0.0.1:7001 primary, connect-timeout 0s, live-time 5s, dead-time 120s, "
                  "max-idle 1024\n"
                  "    runner 127.0.0.1:7002 backup, connect-timeout 2s, live-time 10s, dead-time 30s, "
                  "max-idle 1024, "
                  "state draining, slow-start 20s, checks every 5s of /ping, check-timeout 2s, check-rise 2, "
                  "check-fall 3\n"
                  "    pattern /WEB-INF/* (every host)\n"
                  "    pattern /META-INF/* (every host)\n"
                  "    pattern /login.jsp (every host)\n"
                  "    pattern /WEB-INF/* (host www.test:8080)\n"
                  "    pattern /META-INF/* (host www.test:8080)\n"
                  "    pattern /v/WEB-INF/* (host www.test:8080)\n"
                  "    pattern /v/META-INF/* (host www.test:8080)\n"
                  "    pattern /v/*.do (host www.test:8080)\n"
                  "    pattern /WEB-INF/* (host h.test)\n"
                  "    pattern /META-INF/* (host h.test)\n"
                  "    pattern /x/* (host h.test)\n");
}

TEST_F(config_fixture, dump_shows_an_index_of_a_runners_own_and_what_registered_runners_get) {
    write_file("conf/secret", "s\n");
    chmod((dir_ + "/conf/secret").c_str(), 0600);
    // Positions count from 0: index 9 on the first runner differs from its position, index 1 on
    // the second equals it.
    std::string path = write_file(
        "conf/main.conf", "<tessilroot><http-server>\n"
                          "<srun host=\"127.0.0.1\" port=\"7001\" index=\"9\"/>\n"
                          "<srun host=\"127.0.0.1\" port=\"7002\" index=\"1\"/>\n"
                          "<registration secret-file=\"secret\" max-runners=\"16\" slow-start=\"30\"/>\n"
                          "</http-server></tessilroot>\n");
    config_->config_path = pool_strdup(config_, path.c_str());
    load_config(config_);
    ASSERT_EQ(error(), "");
    server_label label = {0, "localhost", 0, nullptr, 0, 0};
    std::string dump = dumped(config_, label);
    EXPECT_NE(dump.find("    runner 127.0.0.1:7001 primary, index 9, connect-timeout 2s"), std::string::npos)
        << dump;
    // The search joins primary directly to connect-timeout, so an index printed between them would
    // make it fail.
    EXPECT_NE(dump.find("    runner 127.0.0.1:7002 primary, connect-timeout 2s"), std::string::npos)
        << "an index that is its position goes unsaid: " << dump;
    // Of these numbers the file sets 16 and the slow-start of 30; the others are defaults. The
    // secret is looked for beside main.conf and shown by its path.
    EXPECT_NE(dump.find("    registered runners, room for 16, expire 60s, remove-after 30s, max-age 30s: "
                        "connect-timeout 2s, live-time 10s, dead-time 120s, max-idle 1024, slow-start 30s, "
                        "secret set from " +
                        dir_ + "/conf/secret\n"),
              std::string::npos)
        << dump;
}

// Nothing is loaded here, so the times are the zeros of the fixture's record, not the 2s, 10s and
// 120s that a load fills in.
TEST_F(config_fixture, dump_of_a_server_without_a_file) {
    server_label label = {0, "localhost", 0, nullptr, 0, 0};
    EXPECT_EQ(
        dumped(config_, label),
        "main server localhost\n"
        "    runner localhost:6802 primary, connect-timeout 0s, live-time 0s, dead-time 0s, max-idle 1024\n");
}

TEST_F(config_fixture, dump_of_a_virtual_host_that_uses_the_main_servers_record) {
    // The last field, set to 1, replaces the listing with one line, so the runner in config_ does
    // not appear. A port of 0 is left out of the name.
    server_label label = {1, "bare.test", 0, "/etc/httpd.conf", 30, 1};
    EXPECT_EQ(dumped(config_, label), "virtual host bare.test (/etc/httpd.conf:30)\n"
                                      "    the main server's configuration\n");
}

} // namespace
