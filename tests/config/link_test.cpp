// A runner's secret and TLS in the configuration file: what is read, what
// stops the start with the file and line, and what the dump shows of it
// (never the secret).
#include <sys/stat.h>

#include "backend/backend.h"
#include "config_fixture.h"
#include "tls_peer.h"

namespace {

// Runs the dump into memory and returns it as a string, so that tests can search it for what must
// and must not be there.
std::string dumped(const server_config *config) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    server_label label = {0, "localhost", 0, nullptr, 0, 0};
    dump_configuration(config, &label, out);
    // The stream brings text and size up to date only on a flush or close, so it is closed before
    // they are read.
    fclose(out);
    std::string result(text, size);
    // The buffer open_memstream allocates belongs to the caller, and the result holds its own copy
    // by now.
    free(text);
    return result;
}

class LinkSettings : public config_fixture {
  protected:
    void SetUp() override {
        config_fixture::SetUp();
        // Tests take the paths of certificates and keys from certs(). A fatal failure here keeps
        // the test body from running without them.
        ASSERT_TRUE(certs().made);
    }
    // Loads a file whose one runner has the attributes given, on line 2.
    void load(const std::string &attributes) {
        std::string path =
            write_file("conf/tessil.conf", "<tessilroot><http-server>\n<srun host=\"127.0.0.1\" " +
                                               attributes + "/>\n</http-server></tessilroot>\n");
        config_->config_path = pool_strdup(config_, path.c_str());
        load_config(config_);
    }
    // Sets the mode after writing, so the umask has no say in it and the loader sees exactly the
    // bits a case asks for.
    std::string secret_file(const std::string &text, mode_t mode) {
        std::string path = write_file("conf/secret", text);
        chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(LinkSettings, ASecretIsReadFromTheFileOrTheFileItNames) {
    struct read_case {
        const char *name;
        std::string attributes;
        std::string file_text; // written to conf/secret with mode 0600 when not empty
        std::string secret;
    };
    // One line end, LF or CR LF, is not part of the secret: "crlf\r\n" is read as "crlf". A file
    // without one is taken whole.
    const read_case cases[] = {
        {"inline", "secret=\"inline-one\"", "", "inline-one"},
        {"a file, relative to the configuration's folder", "secret-file=\"secret\"", "from a file\n",
         "from a file"},
        {"a file with CR LF", "secret-file=\"secret\"", "crlf\r\n", "crlf"},
        {"a file without a line end", "secret-file=\"secret\"", "bare", "bare"},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case the start a test of its own would have, so no secret file or runner of
        // the case before remains. The calls stay paired: the test framework made the first SetUp
        // and makes the last TearDown.
        TearDown();
        SetUp();
        if (!c.file_text.empty()) secret_file(c.file_text, 0600);
        load(c.attributes);
        ASSERT_EQ(error(), "");
        const link_security *link = config_->sruns[0].link;
        ASSERT_NE(link, nullptr);
        // The secret comes with a length, so the comparison covers exactly that many bytes.
        EXPECT_EQ(std::string(link->secret, (size_t)link->secret_length), c.secret);
        // A secret alone makes a link, but one without a TLS context.
        EXPECT_EQ(link->tls, nullptr);
        std::string dump = dumped(config_);
        EXPECT_NE(dump.find(", secret set"), std::string::npos) << dump;
        // This search only works while the secrets in the table are texts the dump has no other
        // reason to contain.
        EXPECT_EQ(dump.find(c.secret), std::string::npos) << dump;
    }
}

TEST_F(LinkSettings, ARunnerWithNeitherHasNoLink) {
    // tls="off" counts as no setting at all, so a null link means that the runner has neither a
    // secret nor TLS.
    load("port=\"7001\" tls=\"off\"");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(config_->sruns[0].link, nullptr);
}

TEST_F(LinkSettings, TlsSettingsMakeAContextTheDumpNames) {
    load("tls=\"on\" tls-ca-file=\"" + certs().pem("ca") + "\" tls-name=\"runner.test\" tls-certificate=\"" +
         certs().pem("module") + "\" tls-key=\"" + certs().key("module") + "\" secret=\"x\"");
    ASSERT_EQ(error(), "");
    const link_security *link = config_->sruns[0].link;
    ASSERT_NE(link, nullptr);
    EXPECT_NE(link->tls, nullptr);
    EXPECT_STREQ(link->tls_name, "runner.test");
    // Searched as one string, which pins the order and the separators of the settings too. The key
    // appears by its path and the secret only as "set".
    EXPECT_NE(dumped(config_).find(", secret set, tls name runner.test, tls-ca-file " + certs().pem("ca") +
                                   ", tls-certificate " + certs().pem("module") + ", tls-key " +
                                   certs().key("module")),
              std::string::npos)
        << dumped(config_);
}

TEST_F(LinkSettings, TheNameDefaultsToTheRunnersHost) {
    // No tls-name is given, so the expected name is the host that load writes into the runner.
    load("tls=\"on\" tls-ca-file=\"" + certs().pem("ca") + "\"");
    ASSERT_EQ(error(), "");
    EXPECT_STREQ(config_->sruns[0].link->tls_name, "127.0.0.1");
}

TEST_F(LinkSettings, WhatCantBeUsedStopsTheStartWithFileAndLine) {
    struct refusal {
        const char *name;
        std::string attributes;
        mode_t secret_mode; // conf/secret is written with it, unless 0
        // A part of the message is enough. "DIR" in it stands for the test's folder.
        std::string message;
    };
    // The key doubles as a CA file that can be read but holds no certificate, and the stranger's
    // key is a valid one that belongs to another certificate.
    const std::string ca = certs().pem("ca"), module = certs().pem("module"), key = certs().key("module");
    const std::string other_key = certs().key("stranger");
    // One read bit too many is enough for a refusal: 0640 lets the group read and 0604 everyone
    // else. Cases with mode 0 write no conf/secret, because they name another file or fail before
    // one matters.
    const refusal cases[] = {
        {"both kinds of secret", "secret=\"a\" secret-file=\"secret\"", 0600,
         "secret and secret-file can't both be set"},
        {"a secret file others may read", "secret-file=\"secret\"", 0640,
         "secret-file DIR/conf/secret may be read by others than its owner (mode 0640)"},
        {"a secret file anyone may read", "secret-file=\"secret\"", 0604, "(mode 0604)"},
        {"a secret file that is missing", "secret-file=\"nowhere\"", 0,
         "secret-file DIR/conf/nowhere can't be read: No such file or directory"},
        {"a secret file that is a folder", "secret-file=\".\"", 0,
         "secret-file DIR/conf/. is not a regular file"},
        {"an empty secret file", "secret-file=\"empty\"", 0, "is empty"},
        {"a word tls does not take", "tls=\"maybe\"", 0, "tls must be on or off, not 'maybe'"},
        {"TLS settings without tls", "tls-ca-file=\"" + ca + "\"", 0,
         "tls-ca-file is set, but tls is not on"},
        {"TLS settings with tls off", "tls=\"off\" tls-name=\"x\"", 0, "tls-name is set, but tls is not on"},
        {"a CA file that is missing", "tls=\"on\" tls-ca-file=\"nowhere.pem\"", 0,
         "tls-ca-file DIR/conf/nowhere.pem can't be used"},
        {"a CA file that holds no certificate", "tls=\"on\" tls-ca-file=\"" + key + "\"", 0,
         "tls-ca-file " + key + " can't be used"},
        {"a certificate without its key",
         "tls=\"on\" tls-ca-file=\"" + ca + "\" tls-certificate=\"" + module + "\"", 0,
         "tls-certificate and tls-key go together"},
        {"a key that does not match",
         "tls=\"on\" tls-ca-file=\"" + ca + "\" tls-certificate=\"" + module + "\" tls-key=\"" + other_key +
             "\"",
         0, "does not match tls-certificate"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.secret_mode) secret_file("s\n", c.secret_mode);
        write_file("conf/empty", "");
        // With mode 0600 the file's emptiness is the only thing left to refuse.
        chmod((dir_ + "/conf/empty").c_str(), 0600);
        load(c.attributes);
        std::string want = c.message;
        // Past each replacement: the directory's random name may hold "DIR" itself.
        for (size_t at = 0; (at = want.find("DIR", at)) != std::string::npos; at += dir_.size())
            want.replace(at, 3, dir_);
        EXPECT_EQ(error().rfind(dir_ + "/conf/tessil.conf:2: ", 0), 0u) << error();
        EXPECT_NE(error().find(want), std::string::npos) << error();
    }
}

TEST_F(LinkSettings, ARefusalPointsAtTheLineOfTheSettingAtFault) {
    std::string path = write_file("conf/tessil.conf", "<tessilroot><http-server>\n<srun host=\"127.0.0.1\">\n"
                                                      "  <tls>on</tls>\n  <tls-ca-file>nowhere.pem</tls-ca-file>\n"
                                                      "</srun>\n</http-server></tessilroot>\n");
    config_->config_path = pool_strdup(config_, path.c_str());
    load_config(config_);
    EXPECT_EQ(error().rfind(path + ":4: tls-ca-file " + dir_ + "/conf/nowhere.pem can't be used", 0), 0u)
        << error();
}

} // namespace
