// The loader: root directory, status switch, runners and error pages.
#include "backend/backend.h"
#include "config_fixture.h"

namespace {

// Most tests write the server's part of a file through load_server and compare what load_config
// left in config_. Several of them load many files into one config_, so they first reset the
// fields that an earlier load may have set.
class loader : public config_fixture {
  protected:
    // Writes <tessilroot><http-server>server</http-server></tessilroot> and loads it.
    void load_server(const std::string &server) {
        std::string path = write_file("conf/main.conf", "<tessilroot>\n<http-server>" + server +
                                                            "</http-server>\n</tessilroot>\n");
        // The copy keeps config_path valid after the local string is gone.
        config_->config_path = pool_strdup(config_, path.c_str());
        load_config(config_);
    }

    // "host:port b=.. d=.. ct/lt/dt" per runner in order.
    std::vector<std::string> runners() const {
        // Turns each entry into one line of text, so a whole list is compared at once and a
        // mismatch can be read: a runner with the default times reads "localhost:7001 b=0 d=0
        // 2/10/120".
        std::vector<std::string> out;
        for (int i = 0; i < config_->srun_count; i++) {
            const srun_entry &e = config_->sruns[i];
            // The host may be null, as in the entry that stands there before any runner is loaded,
            // and a std::string can't be made from null.
            out.push_back(std::string(e.host ? e.host : "-") + ":" + std::to_string(e.port) +
                          " b=" + std::to_string(e.is_backup) + " d=" + std::to_string(e.is_default) + " " +
                          std::to_string(e.connect_timeout) + "/" + std::to_string(e.live_time) + "/" +
                          std::to_string(e.dead_time));
        }
        return out;
    }
};

struct root_case {
    const char *path;
    const char *root_dir;
};

// Two names come off the end: /srv/web/conf/main.conf loses main.conf and then conf, which leaves
// /srv/web. A path with no folder above the file's own gives ".", while /conf/main.conf gives the
// empty text in front of its first slash. Slash and backslash both separate, even mixed in one
// path.
const root_case root_cases[] = {
    {"/srv/web/conf/main.conf", "/srv/web"},
    {"conf/main.conf", "."},
    {"main.conf", "."},
    {"/main.conf", "."},
    {"/conf/main.conf", ""},
    {"C:\\web\\conf\\main.conf", "C:\\web"},
    {"C:\\web/conf\\main.conf", "C:\\web"},
    {"a/b/c/d.conf", "a/b"},
};

TEST_F(loader, root_directory_is_the_parent_of_the_file_directory) {
    for (const root_case &c : root_cases) {
        // A root directory that is already set is kept, so without this reset every path after the
        // first would be compared with the first one's result.
        config_->root_dir = nullptr;
        config_->config_path = c.path;
        load_config(config_);
        // The root directory comes from the path alone, so it is set although the file can't be
        // opened.
        EXPECT_STREQ(config_->root_dir, c.root_dir) << c.path;
        // Nonexistent on purpose: the message names the path.
        EXPECT_EQ(error(), std::string("Orlex cannot open config file `") + c.path + "'");
        // A file that can't be opened leaves the patterns unset.
        EXPECT_EQ(config_->patterns, nullptr);
    }
}

TEST_F(loader, first_root_directory_is_kept) {
    // Set before the load, this must win over the folder that the file's path would give.
    config_->root_dir = "/kept";
    load_server("");
    EXPECT_STREQ(config_->root_dir, "/kept");
}

TEST_F(loader, status_switch) {
    // Only the exact words "false" and "no" switch the status off. Another case, a 0 or a trailing
    // space leaves it on, as does a missing element.
    const std::pair<const char *, int> cases[] = {
        {"<tessil-status>false</tessil-status>", 1}, {"<tessil-status>no</tessil-status>", 1},
        {"<tessil-status>False</tessil-status>", 0}, {"<tessil-status>0</tessil-status>", 0},
        {"<tessil-status>no </tessil-status>", 0},   {"", 0},
    };
    for (const auto &c : cases) {
        // Loading never clears the switch, so the result of the case before would otherwise stay.
        config_->status_disabled = 0;
        load_server(c.first);
        EXPECT_EQ(config_->status_disabled, c.second) << c.first;
    }
}

TEST_F(loader, status_switch_is_never_cleared) {
    load_server("<tessil-status>no</tessil-status>");
    // The second file asks for the status, yet the first one's "no" stands.
    load_server("<tessil-status>yes</tessil-status>");
    EXPECT_EQ(config_->status_disabled, 1);
}

struct runner_case {
    const char *name;
    const char *server;
    // In the form that runners() gives.
    std::vector<std::string> runners;
};

// The test framework finds this through the namespace of the type and prints the case's name
// instead of its raw bytes.
void PrintTo(const runner_case &c, std::ostream *os) {
    *os << c.name;
}

// A DNS label holds at most 63 characters, so a name of 70 without a dot can't be found, whatever
// network the test runs in.
const std::string unresolvable(70, 'q');

// Primaries come before backups, whatever their order in the file. srun-host and srun-port win
// over host and port by being present: an empty one still hides the other and leaves the default.
// Without any runner element, one with d=1 is made from the server's own srun-host, srun-port and
// times, and a plain port there is ignored. Live and dead times are raised to at least 5, so 3 and
// 4 give 5/5, while a connect time-out of 0 stays 0. Empty times mean the defaults 2/10/120.
const runner_case runner_cases[] = {
    {"primaries in order, then backups",
     "<srun-backup srun-host=\"127.0.0.1\" srun-port=\"7003\"/>"
     "<srun host=\"127.0.0.1\" port=\"7001\"/><srun><host>localhost</host><port>7002</port></srun>",
     {"127.0.0.1:7001 b=0 d=0 2/10/120", "localhost:7002 b=0 d=0 2/10/120",
      "127.0.0.1:7003 b=1 d=0 2/10/120"}},
    {"port attribute without srun-port", "<srun port=\"7001\"/>", {"localhost:7001 b=0 d=0 2/10/120"}},
    {"empty srun-port hides port",
     "<srun port=\"7001\" srun-port=\"\"/>",
     {"localhost:6802 b=0 d=0 2/10/120"}},
    {"empty srun-host hides host",
     "<srun host=\"127.0.0.1\" srun-host=\"\"/>",
     {"localhost:6802 b=0 d=0 2/10/120"}},
    {"default runner from http-server",
     "<srun-host>127.0.0.1</srun-host><srun-port>7005</srun-port><dead-time>30</dead-time>"
     "<host id=\"127.0.0.2\"/><port>9999</port>",
     {"127.0.0.1:7005 b=0 d=1 2/10/30"}},
    {"default runner with nothing set", "", {"localhost:6802 b=0 d=1 2/10/120"}},
    {"time floors",
     "<srun port=\"1\" live-time=\"0\" dead-time=\"0\" connect-timeout=\"0\"/>"
     "<srun port=\"2\" live-time=\"3\" dead-time=\"4\" connect-timeout=\"3\"/>"
     "<srun port=\"3\" live-time=\"5\" dead-time=\"5\" connect-timeout=\"7\"/>"
     "<srun port=\"4\" live-time=\"\" dead-time=\"\" connect-timeout=\"\"/>",
     {"localhost:1 b=0 d=0 0/5/5", "localhost:2 b=0 d=0 3/5/5", "localhost:3 b=0 d=0 7/5/5",
      "localhost:4 b=0 d=0 2/10/120"}},
    {"numbers with white space around them, as child elements write them",
     "<srun>\n  <port>\n    7001\n  </port>\n  <dead-time> 30 </dead-time>\n</srun>",
     {"localhost:7001 b=0 d=0 2/10/30"}},
    {"the bounds", "<srun port=\"65535\" dead-time=\"86400\"/><srun port=\"1\"/>",
     {"localhost:65535 b=0 d=0 2/10/86400", "localhost:1 b=0 d=0 2/10/120"}},
};

// Each row becomes a test with its own fixture, so nothing has to be reset between rows as in the
// loops below.
class runners_loaded : public loader, public ::testing::WithParamInterface<runner_case> {};

TEST_P(runners_loaded, registers) {
    const runner_case &c = GetParam();
    load_server(c.server);
    EXPECT_EQ(runners(), c.runners) << c.name;
    // An accepted file must leave no message, even where a value was raised or replaced by its
    // default.
    EXPECT_EQ(error(), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(all, runners_loaded, ::testing::ValuesIn(runner_cases));

TEST_F(loader, unresolvable_runner_is_reported_where_it_stands_and_the_next_one_loaded) {
    load_server("\n<srun port=\"7001\">\n  <host>" + unresolvable + "</host>\n</srun><srun port=\"7002\"/>");
    EXPECT_EQ(runners(), std::vector<std::string>{"localhost:7002 b=0 d=0 2/10/120"});
    EXPECT_EQ(error(), dir_ + "/conf/main.conf:4: ZEP cannot find host " + unresolvable);
}

// A message gives the line of the setting at fault: a runner behind two line breaks is reported at
// 4, and a srun-port child on the line below its runner at 3. The value is quoted as the file has
// it, with line breaks shown as \n and a character reference such as &#10; left as written. White
// space around a number is accepted, but more text behind it, as in "6802\n7\n", is not.
struct refused_case {
    const char *server; // written from the file's line 2 on
    const char *error;  // after "file:"
};

// Numbers that would otherwise become 0, another port, or a blocking connect.
const refused_case refused_cases[] = {
    {"<srun port=\"70000\"/>", "2: port must be a number between 1 and 65535, not '70000'"},
    {"<srun port=\"0\"/>", "2: port must be a number between 1 and 65535, not '0'"},
    {"<srun port=\"-1\"/>", "2: port must be a number between 1 and 65535, not '-1'"},
    {"<srun port=\"99999999999999999999\"/>",
     "2: port must be a number between 1 and 65535, not '99999999999999999999'"},
    {"<srun>\n<srun-port>68o2</srun-port></srun>",
     "3: srun-port must be a number between 1 and 65535, not '68o2'"},
    {"\n\n<srun connect-timeout=\"two\"/>",
     "4: connect-timeout must be a number of seconds between 0 and 86400, not 'two'"},
    {"<srun connect-timeout=\"-3\"/>",
     "2: connect-timeout must be a number of seconds between 0 and 86400, not '-3'"},
    {"<srun live-time=\"2.5\"/>", "2: live-time must be a number of seconds between 0 and 86400, not '2.5'"},
    {"<srun-backup dead-time=\"86401\"/>",
     "2: dead-time must be a number of seconds between 0 and 86400, not '86401'"},
    {"<srun><port>6802\n7\n</port></srun>",
     "2: port must be a number between 1 and 65535, not '6802\\n7\\n'"},
    {"<srun-port>http</srun-port>", "2: srun-port must be a number between 1 and 65535, not 'http'"},
    {"<srun max-idle=\"1025\"/>", "2: max-idle must be a number between 0 and 1024, not '1025'"},
    {"<srun max-idle=\"-1\"/>", "2: max-idle must be a number between 0 and 1024, not '-1'"},
    {"<srun-backup><max-idle>12x</max-idle></srun-backup>",
     "2: max-idle must be a number between 0 and 1024, not '12x'"},
    {"<srun state=\"drained\"/>", "2: state must be enabled, draining or disabled, not 'drained'"},
    {"<srun check-uri=\"health\"/>",
     "2: check-uri must be a path that starts with '/', without spaces, not 'health'"},
    {"<srun check-uri=\"/a b\"/>", "2: check-uri must be a path that starts with '/', without spaces, not '/a b'"},
    {"<srun check-uri=\"/a&#10;Host: x\"/>",
     "2: check-uri must be a path that starts with '/', without spaces, not '/a&#10;Host: x'"},
    {"<srun check-interval=\"-5\"/>",
     "2: check-interval must be a number of seconds between 0 and 86400, not '-5'"},
    {"<srun check-timeout=\"0\"/>", "2: check-timeout must be a number of seconds between 1 and 3600, not '0'"},
    {"<srun check-rise=\"0\"/>", "2: check-rise must be a number between 1 and 100, not '0'"},
    {"<srun check-fall=\"many\"/>", "2: check-fall must be a number between 1 and 100, not 'many'"},
    {"<srun slow-start=\"1m\"/>", "2: slow-start must be a number of seconds between 0 and 86400, not '1m'"},
    // A tunnel that never times out would hold its runner connection for good.
    {"<srun tunnel-timeout=\"0\"/>",
     "2: tunnel-timeout must be a number of seconds between 1 and 86400, not '0'"},
    {"<srun tunnel-timeout=\"1m\"/>",
     "2: tunnel-timeout must be a number of seconds between 1 and 86400, not '1m'"},
    {"<srun weight=\"0\"/>", "2: weight must be a number between 1 and 1000, not '0'"},
    {"<srun weight=\"1.5\"/>", "2: weight must be a number between 1 and 1000, not '1.5'"},
    {"<srun read-timeout=\"-1\"/>",
     "2: read-timeout must be a number of seconds between 0 and 86400, not '-1'"},
    {"<srun max-fails=\"1001\"/>", "2: max-fails must be a number between 0 and 1000, not '1001'"},
    {"<srun fail-timeout=\"0\"/>",
     "2: fail-timeout must be a number of seconds between 1 and 86400, not '0'"},
};

TEST_F(loader, refused_numbers_name_file_line_and_value_and_add_no_runner) {
    for (const refused_case &c : refused_cases) {
        config_->error = nullptr;
        // Puts back the state before a load, one entry without a host, so a runner added by this
        // case can't be mistaken for one of an earlier case.
        config_->srun_count = 1;
        config_->sruns[0].host = nullptr;
        load_server(c.server);
        EXPECT_EQ(error(), dir_ + "/conf/main.conf:" + c.error) << c.server;
        // Still null: the refused runner didn't take the entry.
        EXPECT_EQ(config_->sruns[0].host, nullptr) << c.server;
    }
}

struct max_idle_case {
    const char *server;
    // What the entry must hold after the load, with defaults filled in.
    int max_idle; // on the runner
};

// 0 is a value of its own and doesn't mean unset: only a missing or empty max-idle gives 1024,
// which is also the highest accepted. The last row has no runner element, so the value is read
// from the server and goes to the default runner.
const max_idle_case max_idle_cases[] = {
    {"<srun port=\"7001\"/>", 1024},
    {"<srun port=\"7001\" max-idle=\"0\"/>", 0},
    {"<srun port=\"7001\" max-idle=\" 64 \"/>", 64},
    {"<srun port=\"7001\" max-idle=\"1024\"/>", 1024},
    {"<srun port=\"7001\" max-idle=\"\"/>", 1024},
    {"<srun-backup port=\"7001\"><max-idle>5</max-idle></srun-backup>", 5},
    {"<srun-port>7001</srun-port><max-idle>7</max-idle>", 7},
};

TEST_F(loader, max_idle_is_read) {
    for (const max_idle_case &c : max_idle_cases) {
        config_->error = nullptr;
        // With the count at 0 the runner of this case becomes sruns[0], whatever the case before
        // left there.
        config_->srun_count = 0;
        load_server(c.server);
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(config_->srun_count, 1) << c.server;
        EXPECT_EQ(config_->sruns[0].max_idle, c.max_idle) << c.server;
        EXPECT_EQ(error(), "") << c.server;
    }
}

struct tunnel_timeout_case {
    const char *server;
    int seconds; // the runner's tunnel-timeout
};

// 60 seconds apply when nothing is set. The other rows take the value from an attribute, from a
// child element of a backup, and from the server for the default runner.
const tunnel_timeout_case tunnel_timeout_cases[] = {
    {"<srun port=\"7001\"/>", 60},
    {"<srun port=\"7001\" tunnel-timeout=\"5\"/>", 5},
    {"<srun-backup port=\"7001\"><tunnel-timeout>3600</tunnel-timeout></srun-backup>", 3600},
    {"<srun-port>7001</srun-port><tunnel-timeout>7</tunnel-timeout>", 7},
};

TEST_F(loader, tunnel_timeout_is_read) {
    for (const tunnel_timeout_case &c : tunnel_timeout_cases) {
        config_->error = nullptr;
        // Makes this case's runner the first entry, the one checked below.
        config_->srun_count = 0;
        load_server(c.server);
        ASSERT_EQ(config_->srun_count, 1) << c.server;
        EXPECT_EQ(config_->sruns[0].tunnel_timeout, c.seconds) << c.server;
        EXPECT_EQ(error(), "") << c.server;
    }
}

// A runner's state, slow start and checks, as the file sets them.
struct extras_case {
    const char *server;
    // admin is one of the ADMIN_ values; the other two are seconds, and 0 is what a runner without
    // the setting gets.
    int admin, slow_start, check_interval;
    const char *check_uri; // null: a connect alone
    int check_timeout, rise, fall;
};

// The first row shows the defaults: enabled, no slow start, a check interval of 0, and a time-out
// of 2, rise of 2 and fall of 3 even though no interval is set. The fourth row changes every check
// setting at once, so values stored in each other's fields would show, and the last one sets the
// interval alone, which leaves the path null.
const extras_case extras_cases[] = {
    {"<srun port=\"7001\"/>", ADMIN_ENABLED, 0, 0, nullptr, 2, 2, 3},
    {"<srun port=\"7001\" state=\"draining\" slow-start=\"30\"/>", ADMIN_DRAINING, 30, 0, nullptr, 2, 2, 3},
    {"<srun port=\"7001\"><state>disabled</state></srun>", ADMIN_DISABLED, 0, 0, nullptr, 2, 2, 3},
    {"<srun port=\"7001\" check-interval=\"5\" check-uri=\"/app/ping?x=1\" check-timeout=\"1\" "
     "check-rise=\"4\" check-fall=\"1\"/>",
     ADMIN_ENABLED, 0, 5, "/app/ping?x=1", 1, 4, 1},
    {"<srun-backup port=\"7001\" check-interval=\"10\"/>", ADMIN_ENABLED, 0, 10, nullptr, 2, 2, 3},
};

// Weight, read time-out and passive failures; the server's balancing
// method, and whether weights differ.
struct traffic_case {
    const char *server;
    int weight, read_timeout, max_fails, fail_timeout;
    const char *method; // its name; the default when null
    // 1 when the runners' weights differ from each other, not when a weight is merely set.
    int weighted;
    // What follows the test's folder in the message; empty when the file is accepted.
    const char *error;
};

// A weight of 3 beside the default 1 differs, so weighted is 1. Two runners at 2, or a single one
// at 4, give 0. An unknown balance is reported, but the runner is still loaded with its defaults
// and the method stays the default one.
const traffic_case traffic_cases[] = {
    {"<srun port=\"7001\"/>", 1, 0, 0, 10, nullptr, 0, ""},
    {"<srun port=\"7001\" weight=\"3\" read-timeout=\"30\" max-fails=\"2\" fail-timeout=\"60\"/>"
     "<srun port=\"7002\"/>",
     3, 30, 2, 60, nullptr, 1, ""},
    {"<balance>least-busy</balance><srun port=\"7001\" weight=\"2\"/><srun port=\"7002\" weight=\"2\"/>", 2,
     0, 0, 10, "least-busy", 0, ""},
    {"<balance>reported-load</balance><srun-port>7001</srun-port><weight>4</weight>", 4, 0, 0, 10,
     "reported-load", 0, ""},
    {"<balance>roundrobin</balance><srun port=\"7001\"/>", 1, 0, 0, 10, nullptr, 0,
     "/conf/main.conf:2: balance must be hashed, least-busy or reported-load, not 'roundrobin'"},
};

// A runner a directive adds after the file was read, at weight 1, makes
// the weights differ as one of the file's would.
TEST_F(loader, a_directive_after_the_file_is_weighed_too) {
    // Both start at 3 because the directive's runner comes in at 1: had they kept the default
    // weight, all three would be equal and nothing would change.
    load_server("<srun port=\"7001\" weight=\"3\"/><srun port=\"7002\" weight=\"3\"/>");
    EXPECT_EQ(config_->weighted, 0);
    // The directive returns null on success and an error text otherwise.
    ASSERT_EQ(runner_directive(config_, "TessilHost", "127.0.0.1", "7003", 0), nullptr);
    EXPECT_EQ(config_->weighted, 1);
}

TEST_F(loader, weights_time_outs_passive_failures_and_the_method_are_read) {
    for (const traffic_case &c : traffic_cases) {
        SCOPED_TRACE(c.server);
        config_->error = nullptr;
        // The method and the weighted flag belong to the server and not to a runner, so emptying
        // the list of runners wouldn't reset them.
        config_->method = nullptr;
        config_->weighted = 0;
        config_->srun_count = 0;
        load_server(c.server);
        EXPECT_EQ(error(), c.error[0] ? dir_ + c.error : "");
        // Some rows load two runners; the values in the table are those of the first.
        ASSERT_GE(config_->srun_count, 1);
        const srun_entry &e = config_->sruns[0];
        EXPECT_EQ(e.weight, c.weight);
        EXPECT_EQ(e.read_timeout, c.read_timeout);
        EXPECT_EQ(e.max_fails, c.max_fails);
        EXPECT_EQ(e.fail_timeout, c.fail_timeout);
        // Asked through the function and not the field, so the default is covered too: with no
        // method set it must answer "hashed".
        EXPECT_STREQ(server_balance_method(config_)->name, c.method ? c.method : "hashed");
        EXPECT_EQ(config_->weighted, c.weighted);
    }
}

TEST_F(loader, state_slow_start_and_checks_are_read) {
    for (const extras_case &c : extras_cases) {
        config_->error = nullptr;
        config_->srun_count = 0;
        load_server(c.server);
        ASSERT_EQ(config_->srun_count, 1) << c.server;
        const srun_entry &e = config_->sruns[0];
        EXPECT_EQ(e.admin_configured, c.admin) << c.server;
        // Right after a load the state in force must be the one the file configured.
        EXPECT_EQ(srun_admin(&e), c.admin) << c.server;
        EXPECT_EQ(e.slow_start, c.slow_start) << c.server;
        EXPECT_EQ(e.check_interval, c.check_interval) << c.server;
        // Two null pointers count as equal here, which covers the rows without a path.
        EXPECT_STREQ(e.check_uri, c.check_uri) << c.server;
        EXPECT_EQ(e.check_timeout, c.check_timeout) << c.server;
        EXPECT_EQ(e.check_rise, c.rise) << c.server;
        EXPECT_EQ(e.check_fall, c.fall) << c.server;
        EXPECT_EQ(error(), "") << c.server;
    }
}

struct page_case {
    const char *name;
    const char *pages;
    // The location that must be left in error_page after the load.
    const char *expected; // null: no page
};

// Names the row in the test output instead of printing its bytes.
void PrintTo(const page_case &c, std::ostream *os) {
    *os << c.name;
}

// A connection page beats a plain one in either order. Among plain pages the first wins, among
// connection pages the last. A connection page without a location still replaces what came before:
// /a followed by it leaves no page at all. Pages with an error code or another exception type are
// never chosen.
const page_case page_cases[] = {
    {"location only", "<error-page location=\"/a\"/>", "/a"},
    {"error code is never used", "<error-page error-code=\"404\" location=\"/a\"/>", nullptr},
    {"first plain page wins", "<error-page location=\"/a\"/><error-page location=\"/b\"/>", "/a"},
    {"connection page replaces a plain one",
     "<error-page location=\"/a\"/><error-page exception-type=\"connection\" location=\"/c\"/>", "/c"},
    {"connection page beats a later plain one",
     "<error-page exception-type=\"connection\" location=\"/c\"/><error-page location=\"/a\"/>", "/c"},
    {"last connection page wins",
     "<error-page exception-type=\"connection\" location=\"/c\"/>"
     "<error-page exception-type=\"connection\"><location>/d</location></error-page>",
     "/d"},
    {"connection page without location leaves none",
     "<error-page location=\"/a\"/><error-page exception-type=\"connection\"/>", nullptr},
    {"other exception types are skipped",
     "<error-page exception-type=\"java.io.IOException\" location=\"/e\"/>", nullptr},
    {"none", "", nullptr},
};

// One test per row, each with a fresh configuration, so error_page starts without a page from
// another row.
class error_pages : public loader, public ::testing::WithParamInterface<page_case> {};

TEST_P(error_pages, choose) {
    const page_case &c = GetParam();
    load_server(c.pages);
    if (c.expected)
        EXPECT_STREQ(config_->error_page, c.expected) << c.name;
    else
        EXPECT_EQ(config_->error_page, nullptr) << c.name;
}

INSTANTIATE_TEST_SUITE_P(all, error_pages, ::testing::ValuesIn(page_cases));

TEST_F(loader, file_without_the_top_elements_configures_nothing) {
    // Each text lacks one of the two top elements: the first has another root, the second no
    // http-server inside the right one.
    for (const char *text : {"<other><http-server><srun port=\"7001\"/></http-server></other>",
                             "<tessilroot><server><srun port=\"7001\"/></server></tessilroot>"}) {
        // The path is a temporary that ends with this statement, so it must be copied.
        config_->config_path = pool_strdup(config_, write_file("x.conf", text).c_str());
        load_config(config_);
        // One entry without a host is the state before any load, so these two checks together say
        // that no runner was added, not even the default one.
        EXPECT_EQ(config_->srun_count, 1) << text;
        EXPECT_EQ(config_->sruns[0].host, nullptr) << text;
        EXPECT_EQ(config_->patterns, nullptr) << text;
        // The text parsed well, so its tree is kept although nothing in it was used.
        EXPECT_NE(config_->config_root, nullptr) << text;
        EXPECT_EQ(error(), "") << text;
    }
}

TEST_F(loader, syntax_error_keeps_no_tree_and_configures_nothing) {
    // The third line ends the tag where the value of port should begin, and the message must name
    // that line and the character found there.
    std::string path = write_file("bad.conf", "<tessilroot>\n<http-server>\n<srun port=>");
    config_->config_path = pool_strdup(config_, path.c_str());
    load_config(config_);
    EXPECT_EQ(error(), path + ":3: expected attribute at '>'");
    // Unlike a well-formed file with the wrong elements, one that fails to parse leaves no tree
    // behind.
    EXPECT_EQ(config_->config_root, nullptr);
    EXPECT_EQ(config_->sruns[0].host, nullptr);
}

} // namespace
