// Web applications: their directories, their web.xml files and the order in
// which their servlet mappings become URL patterns.
#include "config_fixture.h"

namespace {

// One row of the table below. The expected text is compared byte for byte, so it fixes how the
// parent and the directory are joined, separators included.
struct dir_case {
    const char *element; // parsed; its first top element is resolved
    const char *parent;  // null: absent
    const char *expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of dir_case. The null parent is replaced because streaming a null char pointer
// is undefined.
void PrintTo(const dir_case &c, std::ostream *os) {
    *os << c.element << " under " << (c.parent ? c.parent : "(none)");
}

// A non-empty app-dir wins over the id, and an empty one counts as absent. An absolute directory
// replaces the parent; a drive letter or a leading backslash makes it absolute too, but "1:x" does
// not, as a digit is no drive. A web-app's id stands in for a missing app-dir, while a host's id
// does not: "v" under "D" stays "D".
const dir_case dir_cases[] = {
    {"<http-server app-dir=\"doc\"/>", "/srv/web", "/srv/web/doc"},
    {"<http-server/>", "/srv/web", "/srv/web"},
    {"<http-server/>", "", "."},
    {"<http-server/>", nullptr, "."},
    {"<http-server app-dir=\"doc\"/>", "", "./doc"},
    {"<web-app id=\"/shop\"/>", "/srv/web/doc", "/srv/web/doc/shop"},
    {"<web-app id=\"shop\"/>", "/d", "/d/shop"},
    {"<web-app id=\"/\"/>", "/d", "/d"},
    {"<web-app id=\"//x\"/>", "/d", "/x"},
    {"<web-app/>", "/d", "/d"},
    {"<web-app id=\"/shop\" app-dir=\"\"/>", "/d", "/d/shop"},
    {"<web-app id=\"/shop\" app-dir=\"s\"/>", "/d", "/d/s"},
    {"<web-app id=\"/shop\" app-dir=\"C:\\apps\\shop\"/>", "/d", "C:\\apps\\shop"},
    {"<web-app id=\"/shop\" app-dir=\"\\apps\\shop\"/>", "/d", "\\apps\\shop"},
    {"<web-app id=\"/shop\" app-dir=\"/abs\"/>", "/d", "/abs"},
    {"<web-app id=\"/shop\" app-dir=\"1:x\"/>", "/d", "/d/1:x"},
    {"<host id=\"v\" app-dir=\"vhost\"/>", "D", "D/vhost"},
    {"<host id=\"v\"/>", "D", "D"},
    {"<web-app id=\"/shop\"><app-dir>s</app-dir></web-app>", "/d", "/d/s"},
};

class app_dirs : public config_fixture, public ::testing::WithParamInterface<dir_case> {};

TEST_P(app_dirs, resolve) {
    const dir_case &c = GetParam();
    // The element under test is the first child of the parsed root, so the root must be checked
    // before it is dereferenced.
    config_node *root = parse_text(c.element);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(resolve_app_dir(config_, root->first_child, c.parent), c.expected)
        << c.element << " under " << (c.parent ? c.parent : "(none)");
}

INSTANTIATE_TEST_SUITE_P(all, app_dirs, ::testing::ValuesIn(dir_cases));

// Without an element a null parent comes back as null, whereas the table's element without app-dir
// turns a null parent into ".".
TEST_F(config_fixture, no_element_gives_the_parent_as_passed) {
    EXPECT_STREQ(resolve_app_dir(config_, nullptr, "/p"), "/p");
    EXPECT_EQ(resolve_app_dir(config_, nullptr, nullptr), nullptr);
}

class web_apps : public config_fixture {
  protected:
    // Relative application directories land under "doc" because of the enclosing http-server. A
    // test must write its web.xml files before this call, since load_config reads them.
    void load(const std::string &server) {
        std::string path = write_file("conf/main.conf", "<tessilroot><http-server app-dir=\"doc\">" + server +
                                                            "</http-server></tessilroot>");
        // The configuration keeps this pointer after the local string is gone, so the path is
        // copied into the pool.
        config_->config_path = pool_strdup(config_, path.c_str());
        load_config(config_);
    }
};

// Server mappings come first, then the server's applications in file order, then the virtual host,
// although the host is written before /shop. Within an application the mappings of the
// configuration precede those of its web.xml.
TEST_F(web_apps, register_server_apps_then_virtual_hosts_with_their_web_xml) {
    write_file("doc/WEB-INF/web.xml",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE web-app PUBLIC \"-//x//DTD//EN\" \"http://x/a.dtd\">\n"
               "<web-app>\n  <servlet-mapping>\n    <servlet-name>a</servlet-name>\n"
               "    <url-pattern>/root.xml</url-pattern>\n  </servlet-mapping>\n</web-app>\n");
    write_file("doc/shop/WEB-INF/web.xml",
               "<webapp><servlet-mapping><url-pattern>/shopxml/*</url-pattern></servlet-mapping></webapp>");
    write_file("doc/vhost/WEB-INF/web.xml", "<web-app><servlet-mapping url-pattern=\"/vroot\"/></web-app>");
    // The application has no app-dir, so its id is resolved under the host's directory: doc/vhost,
    // then x.
    write_file("doc/vhost/x/WEB-INF/web.xml",
               "<web-app><servlet-mapping><url-pattern>*.do</url-pattern></servlet-mapping></web-app>");
    // The web-app and the host without an id leave no pattern at all. Of the repeated url-pattern
    // attribute the first value counts, so "/second" never appears.
    load("\n<web-app><servlet-mapping url-pattern=\"/noid\"/></web-app>"
         "\n<host><servlet-mapping url-pattern=\"/ignored\"/></host>"
         "\n<servlet-mapping url-pattern=\"/servlet/*\"/>"
         "\n<host id=\"v.test:8080\" app-dir=\"vhost\"><web-app id=\"/x\"/></host>"
         "\n<web-app id=\"/shop\">"
         "\n  <servlet-mapping url-pattern=\"*.jsp\" url-pattern=\"/second\"/>"
         "\n  <servlet-mapping url-pattern/>"
         "\n  <servlet-mapping url-pattern=\"\"/>"
         "\n</web-app>"
         "\n<web-app id=\"/empty\"/>\n");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(patterns(), (std::vector<std::string>{
                              "|0|/WEB-INF|-|0",
                              "|0|/META-INF|-|0",
                              "|0|/servlet|-|0",
                              "|0|/root.xml|-|1",
                              "|0|/shop/WEB-INF|-|0",
                              "|0|/shop/META-INF|-|0",
                              "|0|/shop|.jsp|0",
                              "|0|/shop|-|0",
                              "|0|/shop/shopxml|-|0",
                              "|0|/empty/WEB-INF|-|0",
                              "|0|/empty/META-INF|-|0",
                              "v.test|8080|/WEB-INF|-|0",
                              "v.test|8080|/META-INF|-|0",
                              "v.test|8080|/vroot|-|1",
                              "v.test|8080|/x/WEB-INF|-|0",
                              "v.test|8080|/x/META-INF|-|0",
                              "v.test|8080|/x|.do|0",
                          }));
}

TEST_F(web_apps, web_xml_syntax_error_is_reported_and_loading_goes_on) {
    // The stray '>' stands on the second line of the file, which is the line number the message
    // must give.
    write_file("doc/a/WEB-INF/web.xml", "<web-app>\n<servlet-mapping url-pattern=>");
    load("<web-app id=\"/a\"><servlet-mapping url-pattern=\"/in-config\"/></web-app>"
         "<web-app id=\"/b\"/>");
    EXPECT_EQ(error(), dir_ + "/doc/a/WEB-INF/web.xml:2: expected attribute at '>'");
    // The mapping of /a from the configuration survives the failure of its web.xml, and /b after
    // it is still registered.
    EXPECT_EQ(patterns(), (std::vector<std::string>{"|0|/WEB-INF|-|0", "|0|/META-INF|-|0", "|0|/a/WEB-INF|-|0",
                                                    "|0|/a/META-INF|-|0", "|0|/a/in-config|-|1",
                                                    "|0|/b/WEB-INF|-|0", "|0|/b/META-INF|-|0"}));
}

TEST_F(web_apps, directory_too_long_for_web_xml_is_skipped) {
    // The name alone has TESSIL_PATH_SIZE bytes after the slash, so no path to a file below it can
    // fit. The leading slash makes it absolute, so it is used without the parent.
    std::string long_dir = "/" + std::string(TESSIL_PATH_SIZE, 'd');
    load("<web-app id=\"/a\" app-dir=\"" + long_dir + "\"><servlet-mapping url-pattern=\"/p\"/></web-app>");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(patterns(), (std::vector<std::string>{"|0|/WEB-INF|-|0", "|0|/META-INF|-|0", "|0|/a/WEB-INF|-|0",
                                                    "|0|/a/META-INF|-|0", "|0|/a/p|-|1"}));
}

} // namespace
