// Warnings: what the configuration file holds that nothing reads, and
// applications whose directory or web.xml is missing.  The file loads.
#include "config_fixture.h"

namespace {

// Loads small configurations and compares the warnings kept on config_ with the expected texts. A
// row of the table goes through write_file into a scratch directory, then through load_config, and
// the linked list this leaves is read back in order with the scratch path masked. The load must
// end without an error, since a mistake of this kind costs a warning and not the file. The last
// test calls report_warning and log_warnings directly, with no file.
struct warning_case {
    const char *name;
    const char *conf;                                         // conf/main.conf
    // Directories are made on the way: shop/index.html is there just so that shop exists while its
    // web.xml does not, which moves the warning from the directory to the web.xml.
    std::vector<std::pair<const char *, const char *>> files; // more files: relative path, contents
    std::vector<std::string> warnings;                        // "@" is the scratch directory
};

// GoogleTest finds this through its argument's type, so it must stay in the same namespace as
// warning_case; without it a failure would print the bytes of the case.
void PrintTo(const warning_case &c, std::ostream *os) {
    *os << c.name;
}

// Expected line numbers count the newlines inside the strings. An app-dir is resolved under the
// one around it, and the outermost under the scratch directory, not conf: nowhere becomes
// @/nowhere and gone becomes @/nowhere/gone. An included file is looked for beside main.conf. A
// web-app with mappings and no app-dir, like /hello in the first row, may lack its directory
// without a warning; one without mappings, like /shop, or with an app-dir of its own may not.
const warning_case warning_cases[] = {
    {"everything read, nothing said",
     "<tessilroot>\n<http-server app-dir=\"apps\" tessil-status=\"yes\">\n"
     "<srun host=\"127.0.0.1\" port=\"7001\" connect-timeout=\"1\" live-time=\"9\" dead-time=\"9\" "
     "max-idle=\"64\"/>\n"
     "<srun-backup><srun-host>127.0.0.1</srun-host><srun-port>7002</srun-port><max-idle>8</max-idle>"
     "</srun-backup>\n"
     "<error-page exception-type=\"connection\" error-code=\"500\" location=\"/e\"/>\n"
     "<servlet-mapping url-pattern=\"/s/*\"/>\n"
     "<web-app id=\"/shop\"/>\n"
     "<web-app id=\"/hello\"><servlet-mapping><url-pattern>/*</url-pattern></servlet-mapping></web-app>\n"
     "<host id=\"v.test\" app-dir=\"v\"><web-app id=\"/x\" app-dir=\"x\"/></host>\n"
     "</http-server>\n</tessilroot>\n",
     {{"apps/shop/WEB-INF/web.xml", "<web-app><servlet><servlet-name>a</servlet-name></servlet></web-app>"},
      {"apps/v/x/WEB-INF/web.xml", "<web-app/>"}},
     {}},
    {"misspelled element and attribute",
     "<tessilroot>\n<http-server>\n<srunn host=\"127.0.0.1\"/>\n<srun hots=\"127.0.0.1\"/>\n"
     "</http-server>\n</tessilroot>\n",
     {},
     {"@/conf/main.conf:3: unknown element 'srunn' in 'http-server', ignored",
      "@/conf/main.conf:4: unknown attribute 'hots' in 'srun', ignored"}},
    {"unknown at every level",
     "<tessilroot version=\"2\">\n<http-server>\n<srun><priority>2</priority></srun>\n"
     "<error-page><reason/></error-page>\n<web-app id=\"/a\"><servlet-mapping><servlet-name>s</servlet-name>"
     "<url-pattern>/*</url-pattern></servlet-mapping><display-name>A</display-name></web-app>\n"
     "<host id=\"h\"><alias>x</alias></host>\n<tessil-status><n/></tessil-status>\n</http-server>\n</tessilroot>\n"
     "<other/>\n",
     {},
     {"@/conf/main.conf:1: unknown attribute 'version' in 'tessilroot', ignored",
      "@/conf/main.conf:3: unknown element 'priority' in 'srun', ignored",
      "@/conf/main.conf:4: unknown element 'reason' in 'error-page', ignored",
      "@/conf/main.conf:5: unknown element 'servlet-name' in 'servlet-mapping', ignored",
      "@/conf/main.conf:5: unknown element 'display-name' in 'web-app', ignored",
      "@/conf/main.conf:6: unknown element 'alias' in 'host', ignored",
      "@/conf/main.conf:7: unknown element 'n' in 'tessil-status', ignored",
      "@/conf/main.conf:10: unknown element 'other' at the top level, ignored"}},
    {"a setting in the wrong place",
     "<tessilroot>\n<http-server>\n<port>7001</port>\n<srun><tessil-status>no</tessil-status></srun>\n"
     "</http-server>\n</tessilroot>\n",
     {},
     {"@/conf/main.conf:3: unknown element 'port' in 'http-server', ignored",
      "@/conf/main.conf:4: unknown element 'tessil-status' in 'srun', ignored"}},
    {"default runner settings beside runner elements",
     "<tessilroot>\n<http-server srun-port=\"7001\">\n<dead-time>9</dead-time>\n<srun port=\"7002\"/>\n"
     "<max-idle>9</max-idle>\n</http-server>\n</tessilroot>\n",
     {},
     {"@/conf/main.conf:2: 'srun-port' in 'http-server' is not read when there are 'srun' or 'srun-backup' "
      "elements, ignored",
      "@/conf/main.conf:3: 'dead-time' in 'http-server' is not read when there are 'srun' or 'srun-backup' "
      "elements, ignored",
      "@/conf/main.conf:5: 'max-idle' in 'http-server' is not read when there are 'srun' or 'srun-backup' "
      "elements, ignored"}},
    {"a second url-pattern",
     "<tessilroot><http-server>\n<servlet-mapping>\n<url-pattern>/a/*</url-pattern>\n"
     "<url-pattern>/b/*</url-pattern>\n</servlet-mapping>\n</http-server></tessilroot>",
     {},
     {"@/conf/main.conf:4: only the first 'url-pattern' of a 'servlet-mapping' is read, ignored"}},
    {"in an included file, its own name and line",
     "<tessilroot>\n<http-server>\n<orlex:include href=\"part.conf\"/>\n</http-server>\n</tessilroot>\n",
     {{"conf/part.conf", "\n<srun prot=\"7001\"/>\n"}},
     {"@/conf/part.conf:2: unknown attribute 'prot' in 'srun', ignored"}},
    {"an included file that cannot be opened",
     "<tessilroot>\n<http-server>\n\n<orlex:include href=\"missing.conf\"/>\n</http-server>\n</tessilroot>\n",
     {},
     {"@/conf/main.conf:4: cannot open included file `@/conf/missing.conf': No such file or directory"}},
    {"no tessilroot", "<tessil-root><http-server/></tessil-root>\n", {},
     {"@/conf/main.conf:1: unknown element 'tessil-root' at the top level, ignored",
      "@/conf/main.conf: no 'tessilroot' element, nothing is configured from it"}},
    {"no http-server", "<tessilroot>\n  <http_server/>\n</tessilroot>\n", {},
     {"@/conf/main.conf:2: unknown element 'http_server' in 'tessilroot', ignored",
      "@/conf/main.conf:1: no 'http-server' in 'tessilroot', nothing is configured from it"}},
    {"app-dir that does not exist, at every level",
     "<tessilroot>\n<http-server>\n<app-dir>nowhere</app-dir>\n"
     "<host id=\"h\" app-dir=\"/no/such/dir\"/>\n<web-app id=\"/a\">\n<app-dir>gone</app-dir>\n"
     "<servlet-mapping url-pattern=\"/*\"/></web-app>\n</http-server>\n</tessilroot>\n",
     {},
     {"@/conf/main.conf:3: application directory `@/nowhere' does not exist",
      "@/conf/main.conf:6: application directory `@/nowhere/gone' does not exist",
      "@/conf/main.conf:4: application directory `/no/such/dir' does not exist"}},
    {"web application from its id, neither directory nor mappings",
     "<tessilroot>\n<http-server>\n<web-app id=\"/shop\"/>\n</http-server>\n</tessilroot>\n", {},
     {"@/conf/main.conf:3: application directory `@/shop' does not exist"}},
    {"web application whose web.xml is missing",
     "<tessilroot>\n<http-server>\n\n<web-app id=\"/shop\"/>\n</http-server>\n</tessilroot>\n",
     {{"shop/index.html", "x"}},
     {"@/conf/main.conf:4: no servlet mappings for '/shop': cannot open `@/shop/WEB-INF/web.xml': No such file "
      "or directory"}},
    {"an app-dir that is a file",
     "<tessilroot>\n<http-server>\n<web-app id=\"/a\" app-dir=\"a.txt\"/>\n</http-server>\n</tessilroot>\n",
     {{"a.txt", "x"}},
     {"@/conf/main.conf:3: application directory `@/a.txt' does not exist"}},
};

// WithParamInterface adds just the parameter, because config_fixture already brings in the test
// base class; TestWithParam would bring a second one.
class warnings : public config_fixture, public ::testing::WithParamInterface<warning_case> {};

TEST_P(warnings, are_kept_one_for_each_mistake) {
    const warning_case &c = GetParam();
    for (const auto &file : c.files) write_file(file.first, file.second);
    std::string path = write_file("conf/main.conf", c.conf);
    config_->config_path = pool_strdup(config_, path.c_str());
    load_config(config_);
    // EXPECT and not ASSERT, so the warnings are still compared, and shown, when the load fails.
    EXPECT_EQ(error(), "") << c.name;
    std::vector<std::string> kept;
    for (const config_warning *w = config_->warnings; w; w = w->next) {
        std::string text = w->text;
        // The scratch name differs from run to run and can stand twice in one text, as in the
        // warning about missing.conf, hence the loop. A round takes one out and puts in an @ that
        // cannot match again, so it ends. An empty dir_ would match for ever, but then SetUp has
        // already failed and the body does not run.
        for (size_t at; (at = text.find(dir_)) != std::string::npos;) text.replace(at, dir_.size(), "@");
        kept.push_back(text);
    }
    // Order and number count too: a warning given twice fails the case just as a missing one does.
    EXPECT_EQ(kept, c.warnings) << c.name;
}

INSTANTIATE_TEST_SUITE_P(all, warnings, ::testing::ValuesIn(warning_cases));

TEST_F(config_fixture, warnings_are_logged_once) {
    report_warning(config_, "first %d", 1);
    report_warning(config_, "second");
    ASSERT_NE(config_->warnings, nullptr);
    // The head is still the first text, so a later warning goes in behind it.
    EXPECT_STREQ(config_->warnings->text, "first 1");
    log_warnings(config_);
    // Logging empties the list, so a second call would find nothing left to repeat.
    EXPECT_EQ(config_->warnings, nullptr);
}

} // namespace
