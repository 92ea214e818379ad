// The request head parser: the statuses it answers with and the fields it fills.
#include <string>

#include "host_fixture.h"

namespace {

// Feeds raw request heads to the host's parser and checks the status it answers or the request
// fields it fills, then checks path normalization by itself. Tables cover the accept and reject
// rules, where 0 means the head parsed. Heads that parse are looked at field by field through the
// request_rec that parse() hands back. The path table needs no connection, so it calls the
// normalizer straight on a local buffer.
struct head_case {
    const char *name;
    std::string head;
    int status; // 0: parses
};

class RequestHead : public HostRequestTest {
  protected:
    // The output pointer is optional because the status table looks only at the returned code.
    // Tests that read fields pass one and must assert a 0 result first, since their pointer starts
    // out uninitialised.
    int parse(const std::string &head, request_rec **out = nullptr) {
        return host_test_read_head(p, s, head.data(), head.size(), out);
    }
};

TEST_F(RequestHead, StatusTable) {
    // The same 8200-byte filler goes once into the target and once into a field value, as the two
    // get different answers: 414 for the request line, 400 for the field.
    const std::string long_target(8200, 'a');
    const std::string long_value(8200, 'v');
    std::string many_fields = "GET / HTTP/1.1\r\nHost: x\r\n";
    // Host plus X-F0 to X-F99 makes 101 fields. The names all differ, so no rule about repeated
    // fields can cause the refusal. The table row adds the blank line that ends the head.
    for (int i = 0; i < 100; i++) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    // Most rows carry a single fault. HTTP/1.0 heads may leave out Host, so they suit faults that
    // have nothing to do with it, while 1.1 rows that test something else include a valid one. In
    // "climbs above root", /a/.. is back at the root and the second .. goes past it.
    // Content-Lengthy parses with a value that is no number, which shows that field names are
    // matched in full.
    const head_case cases[] = {
        {"plain 1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\n", 0},
        {"leading blank line", "\r\nGET / HTTP/1.0\r\n\r\n", 0},
        {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two Host fields, cases apart", "GET / HTTP/1.1\r\nhost: a\r\nX: y\r\nHOST: b\r\n\r\n", 400},
        {"upper-case Host in 1.1", "GET / HTTP/1.1\r\nHOST: A\r\n\r\n", 0},
        {"bad Host port", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
        {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"no protocol", "GET /\r\n\r\n", 400},
        {"HTTP/0.9 named", "GET / HTTP/0.9\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
        {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
        {"garbage protocol", "GET / HTTP/1.x\r\n\r\n", 400},
        {"relative target", "GET index.html HTTP/1.0\r\n\r\n", 400},
        {"star target for GET", "GET * HTTP/1.0\r\n\r\n", 400},
        {"star target for OPTIONS", "OPTIONS * HTTP/1.0\r\n\r\n", 0},
        {"bad escape", "GET /a%zz HTTP/1.0\r\n\r\n", 400},
        {"short escape", "GET /a%4 HTTP/1.0\r\n\r\n", 400},
        {"encoded NUL", "GET /a%00b HTTP/1.0\r\n\r\n", 400},
        {"climbs above root", "GET /a/../../etc/passwd HTTP/1.0\r\n\r\n", 400},
        {"encoded climb", "GET /%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", 400},
        {"control char in target", "GET /a\x01 HTTP/1.0\r\n\r\n", 400},
        {"no method", " / HTTP/1.0\r\n\r\n", 400},
        {"request line too long", "GET /" + long_target + " HTTP/1.0\r\n\r\n", 414},
        {"field too long", "GET / HTTP/1.0\r\nX-Long: " + long_value + "\r\n\r\n", 400},
        {"101 fields", many_fields + "\r\n", 400},
        {"field without colon", "GET / HTTP/1.0\r\nNoColon\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.0\r\nName : v\r\n\r\n", 400},
        {"folded field", "GET / HTTP/1.0\r\nA: b\r\n c\r\n\r\n", 400},
        {"control char in value", "GET / HTTP/1.0\r\nA: b\x01\r\n\r\n", 400},
        {"head cut by the client's close", "GET / HTTP/1.0\r\nA: b\r\n", 408},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"bad length", "POST / HTTP/1.0\r\nContent-Length: 3x\r\n\r\n", 400},
        {"negative length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
        {"two lengths, cases apart", "POST / HTTP/1.0\r\ncontent-length: 1\r\nCONTENT-LENGTH: 1\r\n\r\n",
         400},
        {"two codings",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n",
         501},
        {"length-like name", "POST / HTTP/1.0\r\nContent-Lengthy: x\r\n\r\n", 0},
        {"huge length", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"unknown expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which head failed.
    for (const head_case &c : cases) EXPECT_EQ(parse(c.head), c.status) << c.name;
}

TEST_F(RequestHead, FieldsOfAParsedRequest) {
    request_rec *r;
    // This one head mixes what the parser must change (an escape, a dot segment, a host in mixed
    // case with a port) with what it must keep as sent (the query, the request line, repeated
    // fields).
    ASSERT_EQ(parse("HEAD /shop/a%20b/./c.jsp?x=1&y=%41 HTTP/1.1\r\nHost: Example.COM:8080\r\n"
                    "Cookie: a\r\nX-Two: 1\r\nx-two: 2\r\n\r\n",
                    &r),
              0);
    EXPECT_STREQ(r->method, "HEAD");
    EXPECT_EQ(r->header_only, 1);
    EXPECT_STREQ(r->protocol, "HTTP/1.1");
    // The protocol number is major times 1000 plus minor, so HTTP/1.1 gives 1 * 1000 + 1 = 1001.
    EXPECT_EQ(r->proto_num, 1001);
    EXPECT_STREQ(r->unparsed_uri, "/shop/a%20b/./c.jsp?x=1&y=%41");
    // Here %20 has become a space and the "/./" is gone, while unparsed_uri above still has both
    // as the client sent them.
    EXPECT_STREQ(r->uri, "/shop/a b/c.jsp");
    // The query is split off but not decoded: %41 stays as it is and does not become A.
    EXPECT_STREQ(r->args, "x=1&y=%41");
    EXPECT_STREQ(r->hostname, "example.com");
    EXPECT_STREQ(r->the_request, "HEAD /shop/a%20b/./c.jsp?x=1&y=%41 HTTP/1.1");
    EXPECT_NE(r->request_time, 0);
    const array_header *a = ap_table_elts(r->headers_in);
    // Host, Cookie, X-Two and x-two make four entries, so a repeated name is neither merged nor
    // replaced. The assert also guards the indexing below, which reads up to e[3].
    ASSERT_EQ(a->nelts, 4);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    EXPECT_STREQ(e[0].key, "Host");
    EXPECT_STREQ(e[2].key, "X-Two");
    EXPECT_STREQ(e[3].val, "2");
}

TEST_F(RequestHead, AbsoluteTargetGivesHostAndPath) {
    request_rec *r;
    // The host in the target wins over the Host field, which says "a", and is lower-cased in the
    // same way. A query without an equals sign is still passed on whole.
    ASSERT_EQ(parse("GET http://Other.example/p/q?z HTTP/1.1\r\nHost: a\r\n\r\n", &r), 0);
    EXPECT_STREQ(r->hostname, "other.example");
    EXPECT_STREQ(r->uri, "/p/q");
    EXPECT_STREQ(r->args, "z");
}

TEST_F(RequestHead, BodyFraming) {
    request_rec *r;
    // The expectation is matched without regard to case, and so is the Chunked coding in the
    // second request.
    ASSERT_EQ(parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nExpect: 100-Continue\r\n\r\n", &r),
              0);
    EXPECT_EQ(r->remaining, 12);
    EXPECT_EQ(r->expecting_100, 1u);
    ASSERT_EQ(parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", &r), 0);
    EXPECT_EQ(r->read_chunked, 1);
}

struct path_case {
    const char *in;
    const char *out; // null: rejected
};

// Dot segments and repeated slashes are resolved in one go. In "/a//../b" the empty segment
// between the slashes does not count, so .. removes "a" and leaves "/b". A final "." or ".." keeps
// the trailing slash, and names that merely begin with dots, such as "..b", are ordinary.
TEST(HostPath, NormalizeTable) {
    const path_case cases[] = {
        {"/", "/"},           {"/a/b", "/a/b"},         {"/a/./b", "/a/b"},
        {"/a/b/..", "/a/"},   {"/a/b/../c", "/a/c"},    {"/a/.", "/a/"},
        {"//a", "/a"},        {"/..", nullptr},         {"/a/../..", nullptr},
        {"/a/..b", "/a/..b"}, {"/.hidden", "/.hidden"}, {"/app//WEB-INF/web.xml", "/app/WEB-INF/web.xml"},
        {"/a///", "/a/"},     {"/a//../b", "/b"},
    };
    for (const path_case &c : cases) {
        // The normalizer rewrites its argument in place, so each literal is first copied to a
        // writable buffer. A new row must fit in 63 characters, or snprintf cuts it short.
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        int rc = host_normalize_path(buf);
        // For a rejected path only the return code is checked; what is left in the buffer is not
        // specified here.
        if (!c.out) {
            EXPECT_EQ(rc, -1) << c.in;
        } else {
            EXPECT_EQ(rc, 0) << c.in;
            EXPECT_STREQ(buf, c.out) << c.in;
        }
    }
}

} // namespace
