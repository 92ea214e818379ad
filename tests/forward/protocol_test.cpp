// The request as the runner receives it, and the body streamed against the
// runner's acknowledgements.
#include <functional>
#include <vector>

#include "exchange_fixture.h"

namespace {

// Checks the packets an exchange puts on the wire for a parsed client request, and when body
// blocks may follow. The cases preload the runner's answers on a new wire, run the exchange, then
// split what the runner received into packets and compare code and payload. Order matters
// throughout: the link is attached before the request is parsed, and the answers are queued before
// the exchange, because one thread plays client, module and runner. The last test calls the
// writers directly to show that they only fill the link's buffer.
typedef std::vector<wire_packet> packets;

/* Request data up to the runner index, as the fixture's request sends it. */
packets request_data(request_rec *r, const char *method, const std::string &path, const char *query,
                     const char *user = nullptr, const char *auth = nullptr) {
    // The name depends on the machine's resolver, so the expected value is looked up rather than
    // fixed; a null result falls back to the address.
    const char *host = ap_get_remote_host(r->connection, r->per_dir_config, REMOTE_HOST);
    packets out = {{'c', "HTTP/1.1"}, {'d', method}, {'o', path}};
    // A null query means no 'e' packet at all, not one with an empty payload.
    if (query) out.push_back({'e', query});
    out.push_back({'f', "localhost"});
    out.push_back({'g', "80"});
    out.push_back({'h', host ? host : "127.0.0.1"});
    out.push_back({'i', "127.0.0.1"});
    out.push_back({'j', "40000"});
    if (user) out.push_back({'m', user});
    if (auth) out.push_back({'n', auth});
    out.push_back({'s', "3"});
    return out;
}

// The left operand is taken by value, so shared constants such as host_header stay unchanged when
// used in a sum.
packets operator+(packets a, const packets &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Used in failure messages only. Payloads are cut to 40 bytes so that the 2005-byte long_path
// stays readable; two paths that differ further on therefore look alike here, though the
// comparison itself sees them whole.
std::string describe(const packets &ps) {
    std::string out;
    for (const auto &p : ps)
        out += std::string(1, p.code) + "[" +
               (p.payload.size() > 40 ? p.payload.substr(0, 40) + "..." : p.payload) + "] ";
    return out;
}

struct encoding_case {
    const char *name;
    std::string head;
    std::function<void(request_rec *)> setup;
    // A function, not a value, because the expected packets depend on the parsed request: its
    // remote host, and in one case its args.
    std::function<packets(request_rec *)> expected;
};

const std::string long_path = "/app/" + std::string(2000, 'p');
const packets host_header = {{'H', "Host"}, {'V', "localhost"}};

TEST_F(ExchangeTest, RequestEncoding) {
    const encoding_case cases[] = {
        {"path and query", "GET /app/x?y=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         [](request_rec *r) {
             return request_data(r, "GET", "/app/x", "y=1") + packets{{'H', "Host"}, {'V', "localhost"}};
         }},
        {"no query", "GET /app/x HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         [](request_rec *r) { return request_data(r, "GET", "/app/x", nullptr) + host_header; }},
        {"second question mark", "GET /app/x?y=1?z HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         [](request_rec *r) { return request_data(r, "GET", "/app/x", r->args) + host_header; }},
        {"path longer than the path buffer goes whole",
         "GET " + long_path + "?q HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr,
         [](request_rec *r) { return request_data(r, "GET", long_path, "q") + host_header; }},
        {"content type and length by their own codes",
         "GET /a HTTP/1.1\r\nHost: localhost\r\nX-One: 1\r\nContent-Type: text/plain\r\nCONTENT-LENGTH: 0\r\n"
         "accept: */*\r\n\r\n",
         nullptr,
         [](request_rec *r) {
             // Both fields keep their place among the headers, between X-One and accept, but
             // travel as a single packet without an 'H' name. CONTENT-LENGTH shows that the match
             // ignores case, while names sent as headers keep the client's spelling.
             return request_data(r, "GET", "/a", nullptr) + host_header +
                    packets{{'H', "X-One"}, {'V', "1"},      {'q', "text/plain"},
                            {'p', "0"},     {'H', "accept"}, {'V', "*/*"}};
         }},
        {"names that only begin as those with codes of their own travel as headers",
         "GET /a HTTP/1.1\r\nHost: localhost\r\nContent-Typ: a\r\nContent-Lengths: 1\r\nCookie: c=1\r\n"
         "Upgrader: u\r\nTransfer-Encodings: t\r\ncontent-type: text/x\r\nUPGRADE: held\r\n\r\n",
         nullptr,
         [](request_rec *r) {
             // One name is a character short and the others a character long, so a prefix
             // comparison in either direction would show. UPGRADE has no packet in the expected
             // list: that field is not passed on.
             return request_data(r, "GET", "/a", nullptr) + host_header +
                    packets{{'H', "Content-Typ"}, {'V', "a"},      {'H', "Content-Lengths"},
                            {'V', "1"},           {'H', "Cookie"}, {'V', "c=1"},
                            {'H', "Upgrader"},    {'V', "u"},      {'H', "Transfer-Encodings"},
                            {'V', "t"},           {'q', "text/x"}};
         }},
        {"environment, HTTPS on", "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n",
         [](request_rec *r) {
             ap_table_set(r->subprocess_env, "HTTPS", "on");
             ap_table_set(r->subprocess_env, "A", "b");
         },
         [](request_rec *r) {
             // The value "on" adds an 'r' packet directly after 'E', and the variable is still
             // sent as an ordinary pair, in the order the table was filled.
             return request_data(r, "GET", "/a", nullptr) + host_header +
                    packets{{'E', ""}, {'r', ""}, {'H', "HTTPS"}, {'V', "on"}, {'H', "A"}, {'V', "b"}};
         }},
        {"environment, HTTPS in capitals", "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n",
         [](request_rec *r) { ap_table_set(r->subprocess_env, "HTTPS", "ON"); },
         [](request_rec *r) {
             // The value is compared with case: "ON" gives no 'r', only the pair.
             return request_data(r, "GET", "/a", nullptr) + host_header +
                    packets{{'E', ""}, {'H', "HTTPS"}, {'V', "ON"}};
         }},
        {"certificate name without a user", "GET /a HTTP/1.1\r\nHost: localhost\r\nX: y\r\n\r\n",
         [](request_rec *r) { ap_table_set(r->subprocess_env, "SSL_CLIENT_DN", "CN=c"); },
         [](request_rec *r) {
             // With no user in the request data, the certificate name goes out as 'm', and so only
             // after 'E', where the environment is written.
             return request_data(r, "GET", "/a", nullptr) + host_header +
                    packets{{'H', "X"},   {'V', "y"}, {'E', ""}, {'m', "CN=c"}, {'H', "SSL_CLIENT_DN"},
                            {'V', "CN=c"}};
         }},
        {"authenticated user wins over the certificate", "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n",
         [](request_rec *r) {
             r->connection->user = ap_pstrdup(r->pool, "alice");
             r->connection->ap_auth_type = ap_pstrdup(r->pool, "Basic");
             ap_table_set(r->subprocess_env, "SSL_CLIENT_DN", "CN=c");
         },
         [](request_rec *r) {
             // Here 'm' and 'n' stand in the request data, and the environment must not bring a
             // second 'm' that would replace alice.
             return request_data(r, "GET", "/a", nullptr, "alice", "Basic") + host_header +
                    packets{{'E', ""}, {'H', "SSL_CLIENT_DN"}, {'V', "CN=c"}};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        attach(*x, fresh, p, entry.get());
        request_rec *r = request(c.head);
        ASSERT_NE(r, nullptr);
        // Variables left by parsing would add an 'E' section that the cases without a setup do not
        // expect, so the table is emptied before setup fills it.
        ap_clear_table(r->subprocess_env);
        if (c.setup) c.setup(r);
        // The runner's end packet is queued in advance, since nobody could answer while exchange
        // runs on this thread.
        fresh.send_bytes(frame('Z', ""));
        // Only the runner's sending side is shut: a read past the 'Z' finds the end instead of
        // blocking, and the request can still arrive.
        shutdown(fresh.runner, SHUT_WR);
        EXPECT_EQ(exchange(r), 1);
        packets want = c.expected(r) + packets{{'Z', ""}};
        packets got = split_packets(fresh.received());
        EXPECT_EQ(got, want) << "got:  " << describe(got) << "\nwant: " << describe(want);
        stream_close(&x->link, "test");
    }
}

/* The path the runner is sent, for a request translated as the binding
 * does: the decided path escaped where the runner would read syntax, then
 * the last segment's parameters as the client sent them. */
TEST_F(ExchangeTest, ThePathSentIsTheDecidedOne) {
    // Only the last segment keeps its parameters: /app/a;v=1/x.jsp;jsessionid=abc;w loses ;v=1 and
    // keeps the rest. Escapes are decoded and made anew, so %7e%41 becomes ~A, while %e2 comes
    // back as %E2 and %3B stays escaped.
    const struct {
        const char *target;
        const char *sent;
    } cases[] = {
        {"/app/x.jsp", "/app/x.jsp"},
        {"/app/x.jsp;jsessionid=abc", "/app/x.jsp;jsessionid=abc"},
        {"/app/a;v=1/x.jsp;jsessionid=abc;w", "/app/a/x.jsp;jsessionid=abc;w"},
        {"/app/admin;jsessionid=abc/secret", "/app/admin/secret"},
        {"/app//pub/./x/../y/.", "/app/pub/y"},
        {"/app/;jsessionid=abc", "/app/;jsessionid=abc"},
        {"/app/a%20b/%3Bc/%25/%e2%82%ac/%3f%23", "/app/a%20b/%3Bc/%25/%E2%82%AC/%3F%23"},
        {"/app/%22%3C%3E%5B%5D%5E%60%7B%7C%7D", "/app/%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        {"/app/x~!$&'()*+,=:@-._", "/app/x~!$&'()*+,=:@-._"},
        {"/app/%7e%41", "/app/~A"},
        {"http://localhost/app//x;jsessionid=abc?q", "/app/x;jsessionid=abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        wire fresh;
        attach(*x, fresh, p, entry.get());
        request_rec *r = request(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_NE(r, nullptr);
        // Translation has to come before the exchange, because the path it decides on is the one
        // under test.
        ASSERT_EQ(decide_translate(r), DECLINED);
        fresh.send_bytes(frame('Z', ""));
        shutdown(fresh.runner, SHUT_WR);
        EXPECT_EQ(exchange(r), 1);
        packets got = split_packets(fresh.received());
        // Fatal on failure, since the next check indexes the third packet.
        ASSERT_GE(got.size(), 3u) << describe(got);
        // The path follows 'c' and 'd', hence index 2. A query is not part of it: the absolute
        // target ending in ?q expects no trace of q.
        EXPECT_EQ(got[2], (wire_packet{'o', c.sent})) << describe(got);
        stream_close(&x->link, "test");
    }
}

// The result and end_on_wire vary independently: when the runner ends early and then says nothing,
// the request is still closed with 'Z', yet the exchange returns 0.
struct body_case {
    const char *name;
    std::string runner;         // the runner's packets, preloaded
    std::vector<size_t> blocks; // 'D' payload sizes the runner receives
    int result;                 // send_request
    bool end_on_wire;           // 'Z' reaches a runner that is still there
};

TEST_F(ExchangeTest, BodyBlocksWaitForTheRunnersAcknowledgement) {
    std::string A = frame('A', ""), Z = frame('Z', ""), X = frame('X', "");
    // The 20000 bytes make blocks of 8192, 8192 and 3616, with one wait before the second and one
    // before the third. In A + Z + Z the first wait gets 'A', the second gets 'Z' and stops the
    // body after two blocks, and the last 'Z' ends the answer.
    const body_case cases[] = {
        {"three blocks, two waits", A + A + Z, {8192, 8192, 3616}, 1, true},
        {"an extra acknowledgement is passed over", A + A + A + Z, {8192, 8192, 3616}, 1, true},
        {"end while awaiting the second wait", A + Z + Z, {8192, 8192}, 1, true},
        {"end while awaiting the first wait", Z + Z, {8192}, 1, true},
        {"end and then nothing", Z, {8192}, 0, true},
        {"quit while awaiting", X, {8192}, 0, true},
        {"runner gone while awaiting", "", {8192}, 0, false},
    };
    std::string body(20000, '\0');
    // The pattern repeats every 251 bytes, which does not divide 8192: offset 0 holds 0 and offset
    // 8192 holds 116, so a block sent twice or out of place is noticed.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 % 251);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        attach(*x, fresh, p, entry.get());
        reset_client();
        request_rec *r =
            request("POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20000\r\n\r\n", body);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_ERROR), 0);
        fresh.send_bytes(c.runner);
        shutdown(fresh.runner, SHUT_WR);
        EXPECT_EQ(exchange(r), c.result);
        packets got = split_packets(fresh.received());
        std::vector<size_t> blocks;
        std::string sent;
        for (const auto &pk : got)
            if (pk.code == 'D') {
                blocks.push_back(pk.payload.size());
                sent += pk.payload;
            }
        EXPECT_EQ(blocks, c.blocks);
        // A body stopped early must still be an exact prefix. Comparing inside EXPECT_TRUE keeps
        // thousands of raw bytes out of the failure message.
        EXPECT_TRUE(sent == body.substr(0, sent.size())) << "body bytes differ";
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().code, c.end_on_wire ? 'Z' : 'D');
        stream_close(&x->link, "test");
    }
}

TEST_F(ExchangeTest, BodyCutShortNeverReachesTheRunnerAsWhole) {
    // The client announces 20000 bytes and closes after sent of them.
    const struct {
        const char *name;
        size_t sent;
        // For 8197 bytes, one full block of 8192 and then the 5 that remain.
        std::vector<size_t> blocks;
    } cases[] = {
        {"nothing of it", 0, {}},
        {"part of a block", 5, {5}},
        {"a block and part of the next", 8197, {8192, 5}},
    };
    std::string A = frame('A', "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        attach(*x, fresh, p, entry.get());
        reset_client();
        request_rec *r = request("POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20000\r\n\r\n",
                                 std::string(c.sent, 'b'));
        ASSERT_NE(r, nullptr);
        // Ends the client's sending side, so the read for the missing bytes finds the end instead
        // of waiting.
        shutdown(client[1], SHUT_WR);
        ASSERT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_ERROR), 0);
        // Acknowledgements enough for each case, and the runner's side stays open, so the failure
        // can come only from the client.
        fresh.send_bytes(A + A);
        EXPECT_EQ(exchange(r), 0);
        // A lost runner also makes the exchange return 0; this reason tells the two apart.
        EXPECT_EQ(exchange_failure(x.get()), EXCHANGE_BODY_CUT);
        EXPECT_EQ(x->body_taken, (long long)c.sent);
        EXPECT_EQ(x->body_declared, 20000);
        stream_flush(&x->link); // what was still buffered: no 'Z' there either
        std::vector<size_t> blocks;
        for (const auto &pk : split_packets(fresh.received())) {
            EXPECT_NE(pk.code, 'Z') << "the end of a body that never came";
            if (pk.code == 'D') blocks.push_back(pk.payload.size());
        }
        EXPECT_EQ(blocks, c.blocks);
        stream_close(&x->link, "test");
    }
}

TEST_F(ExchangeTest, RequestPacketsLeaveInOneSendAtTheFirstRead) {
    request_rec *r = request("GET /a HTTP/1.1\r\nHost: localhost\r\nX: y\r\n\r\n");
    ASSERT_NE(r, nullptr);
    write_request_data(x.get(), view_of(r));
    write_request_headers(x.get(), view_of(r));
    write_environment(x.get(), view_of(r));
    EXPECT_EQ(w.received(), "");
    // Together with the empty read above, this shows that the packets were written and are waiting
    // in the link, not that nothing was produced.
    EXPECT_GT(x->link.write_length, 0);
}

} // namespace
