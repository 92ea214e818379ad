// A runner's own index and the registration: what the file may say of
// them, and what stops the server with its file and line.
#include <sys/stat.h>

#include "backend/backend.h"
#include "config_fixture.h"

namespace {

// The tests hand the server's text to load_server, which writes the file and runs load_config;
// they then read the result off config_ or the message off error(). The secret file is written
// beforehand, so a registration can name it as secret-file="secret", which is looked up in the
// configuration file's own folder.
class groups_loaded : public config_fixture {
  protected:
    void SetUp() override {
        config_fixture::SetUp();
        // An ASSERT that fails in the base SetUp leaves only that function. Without this check the
        // secret would be written although the fixture isn't ready.
        if (HasFatalFailure()) return;
        secret_ = write_file("conf/secret", "the runners' secret\n");
        // The mode is set outright because the umask decides what a new file gets, and a secret
        // file that others may read is refused.
        chmod(secret_.c_str(), 0600);
    }
    // Writes <tessilroot><http-server>server</http-server></tessilroot> (the
    // server's text from the file's line 2 on) and loads it.
    void load_server(const std::string &server) {
        std::string path = write_file("conf/main.conf", "<tessilroot>\n<http-server>" + server +
                                                            "</http-server>\n</tessilroot>\n");
        // config_path outlives this function's string, so it takes a copy.
        config_->config_path = pool_strdup(config_, path.c_str());
        load_config(config_);
    }
    // Keeps the order of the array, so a test checks which runner holds an index as well as its
    // value.
    std::vector<int> indexes() const {
        std::vector<int> out;
        for (int i = 0; i < config_->srun_count; i++) out.push_back(config_->sruns[i].index);
        return out;
    }
    std::string secret_;
};

TEST_F(groups_loaded, an_index_is_the_runners_own_and_a_runner_without_one_keeps_its_position) {
    // The middle runner gives no index and stands second, so it gets 1, its position counted from
    // 0. 262143 is the highest index accepted: the refusals below turn down 262144.
    load_server("<srun host=\"127.0.0.1\" port=\"7001\" index=\"12\"/>"
                "<srun host=\"127.0.0.1\" port=\"7002\"/>"
                "<srun-backup host=\"127.0.0.1\" port=\"7003\" index=\"262143\"/>");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(indexes(), (std::vector<int>{12, 1, 262143}));
}

TEST_F(groups_loaded, a_registration_gives_its_runners_its_settings_and_lists_none_of_the_file) {
    load_server("<registration secret-file=\"secret\" max-runners=\"8\" expire=\"20\" remove-after=\"5\" "
                "max-age=\"10\" allow=\"10.0.0.0/8, 127.0.0.1\" connect-timeout=\"3\" slow-start=\"30\" "
                "check-interval=\"2\"/>");
    ASSERT_EQ(error(), "");
    const srun_group *group = registration_of(config_);
    // Fatal, since the lines below read through the pointer.
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->max_runners, 8);
    EXPECT_EQ(group->expire, 20);
    EXPECT_EQ(group->remove_after, 5);
    EXPECT_EQ(group->max_age, 10);
    EXPECT_EQ(group->settings.connect_timeout, 3);
    EXPECT_EQ(group->settings.slow_start, 30);
    EXPECT_EQ(group->settings.check_interval, 2);
    ASSERT_NE(group->settings.link, nullptr);
    // Compared over its stored length, which must leave out the line end that SetUp wrote behind
    // the secret.
    EXPECT_EQ(std::string(group->settings.link->secret, (size_t)group->settings.link->secret_length),
              "the runners' secret");
    EXPECT_TRUE(address_allowed(group->allow, "10.1.2.3"));
    EXPECT_TRUE(address_allowed(group->allow, "127.0.0.1"));
    EXPECT_FALSE(address_allowed(group->allow, "192.0.2.1"));
    // Its runners come as they announce: no placeholder runner of the file.
    EXPECT_EQ(config_->srun_count, 0);
}

struct refused_case {
    const char *name;
    const char *server; // from the file's line 2 on
    // "%F" in it stands for the file's path, which is known only when the test runs.
    const char *error;  // after "file:"
};

// The messages are compared in full, so a change of wording in the loader has to be made here too.
// An index taken from a position counts as much as a written one: in the second case the first
// runner holds 0 by position, and the other's index="0" collides with it. _SRUN._tcp.a repeats
// _srun._tcp.a because DNS names ignore case.
const refused_case refused_cases[] = {
    {"two runners with one index",
     "<srun host=\"127.0.0.1\" port=\"7001\" index=\"3\"/>\n<srun host=\"127.0.0.1\" port=\"7002\" "
     "index=\"3\"/>",
     "3: runner 127.0.0.1:7002 has index 3, as runner 127.0.0.1:7001 (%F:2) has: give each runner an index "
     "of its own"},
    {"an index given that another's position is",
     "<srun host=\"127.0.0.1\" port=\"7001\"/>\n<srun host=\"127.0.0.1\" port=\"7002\" index=\"0\"/>",
     "3: runner 127.0.0.1:7002 has index 0, as runner 127.0.0.1:7001 (%F:2) has: give each runner an index "
     "of its own"},
    {"an index past three characters", "<srun port=\"7001\" index=\"262144\"/>",
     "2: index must be a number between 0 and 262143, not '262144'"},
    {"a negative index", "<srun port=\"7001\" index=\"-1\"/>",
     "2: index must be a number between 0 and 262143, not '-1'"},
    {"a registration without a secret", "<registration max-runners=\"4\"/>",
     "2: registration needs secret or secret-file: the runners' secret, which every announcement proves"},
    {"two registrations", "<registration secret-file=\"secret\"/>\n<registration secret-file=\"secret\"/>",
     "3: a second registration: a server has one"},
    {"no room", "<registration secret-file=\"secret\" max-runners=\"0\"/>",
     "2: max-runners must be a number between 1 and 512, not '0'"},
    {"more room than the segment has", "<registration secret-file=\"secret\" max-runners=\"513\"/>",
     "2: max-runners must be a number between 1 and 512, not '513'"},
    {"an expire that is no number", "<registration secret-file=\"secret\" expire=\"1m\"/>",
     "2: expire must be a number of seconds between 0 and 86400, not '1m'"},
    {"a max-age of 0: every announcement a replay", "<registration secret-file=\"secret\" max-age=\"0\"/>",
     "2: max-age must be a number of seconds between 1 and 3600, not '0'"},
    {"an allow that is no address", "<registration secret-file=\"secret\" allow=\"10.0.0.0/8 tomcats\"/>",
     "2: allow takes client addresses or prefixes such as 10.0.0.0/8 or ::1, not 'tomcats'"},
    {"TLS without the one name its runners' certificates carry",
     "<registration secret-file=\"secret\" tls=\"on\"/>",
     "2: tls in registration needs tls-name: the name every one of its runners' certificates carries"},
    {"a DNS group without its name", "<srun-dns resolver=\"127.0.0.1\"/>",
     "2: srun-dns needs srv: the DNS SRV name of its runners, such as _srun._tcp.app.example"},
    {"a name that is no DNS name", "<srun-dns srv=\"_srun._tcp.a..b\"/>",
     "2: srv must be a DNS name, not '_srun._tcp.a..b'"},
    {"a resolver that is no address", "<srun-dns srv=\"_srun._tcp.a\" resolver=\"dns.example\"/>",
     "2: resolver must be an IPv4 address with an optional :port, not 'dns.example'"},
    {"a name twice", "<srun-dns srv=\"_srun._tcp.a\"/>\n<srun-dns srv=\"_SRUN._tcp.a\"/>",
     "3: srv _SRUN._tcp.a is named twice (%F:2)"},
    {"resolved too often", "<srun-dns srv=\"_srun._tcp.a\" resolve-every=\"0\"/>",
     "2: resolve-every must be a number of seconds between 1 and 86400, not '0'"},
    {"a registration where runners can't announce",
     "<tessil-status>false</tessil-status>\n<registration secret-file=\"secret\"/>",
     "3: registration needs /tessil-status, where runners announce: tessil-status is off"},
};

TEST_F(groups_loaded, refusals_name_file_and_line) {
    for (const refused_case &c : refused_cases) {
        SCOPED_TRACE(c.name);
        config_ = get_server_config(host_test_server(pool_, &tessil_module)); // nothing of the last case
        load_server(c.server);
        std::string file = dir_ + "/conf/main.conf", expected = c.error;
        // Puts the path in for each "%F". A message without one passes through unchanged.
        for (size_t at; (at = expected.find("%F")) != std::string::npos;) expected.replace(at, 2, file);
        EXPECT_EQ(error(), file + ":" + expected);
    }
}

} // namespace
