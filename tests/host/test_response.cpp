// The response path: header, framing, flushes, HEAD, header safety, aborts
// and the module time-out.
#include <errno.h>
#include <string>
#include <unistd.h>

#include "host_fixture.h"

namespace {

// Drives the response side of the host over a connected socket and checks the exact bytes a client
// receives. A typical test parses a head with request(), sets the status and fields, sends the
// header, writes a body, finishes the response and then reads the client's end. Status and fields
// have to be set before ap_send_http_header, which turns them into the header. Output is buffered,
// so bytes reach the client only on a flush, at the finish or when a write is too large to hold.
// The last tests check socket waits and connection details instead.
class Response : public HostRequestTest {};

bool has(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

TEST_F(Response, ChunkedWithoutLengthOnHttp11) {
    request_rec *r = request("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->content_type = "text/html";
    ap_table_set(r->headers_out, "X-One", "1");
    ap_send_http_header(r);
    ap_rputs("hello", r);
    ap_rprintf(r, " %d", 42);
    host_test_finish(r);
    std::string out = client_read();
    // rfind with position 0 can match only at the very start, so this is a prefix test: nothing
    // may come before the status line.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_TRUE(has(out, "\r\nServer: tessil-httpd/"));
    EXPECT_TRUE(has(out, "\r\nContent-Type: text/html\r\n"));
    EXPECT_TRUE(has(out, "\r\nX-One: 1\r\n"));
    EXPECT_TRUE(has(out, "\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_TRUE(has(out, "\r\n\r\n8\r\nhello 42\r\n0\r\n\r\n")) << out;
}

TEST_F(Response, FramingTable) {
    struct framing_case {
        const char *name;
        const char *head;
        const char *length; // Content-Length to set, or null
        const char *expect; // must appear
        const char *absent; // must not appear
    };
    const framing_case cases[] = {
        {"1.0 without length closes", "GET / HTTP/1.0\r\n\r\n", nullptr, "Connection: close\r\n\r\nbody",
         "chunked"},
        {"1.0 keep-alive with length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "4",
         "Connection: Keep-Alive\r\n", "Connection: close"},
        {"1.1 with length stays open", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "4",
         "Keep-Alive: timeout=15, max=99\r\n", "chunked"},
        {"1.1 close asked", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", nullptr,
         "Connection: close\r\n\r\nbody", "chunked"},
        {"HEAD sends no body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, "\r\n\r\n", "body"},
    };
    for (const framing_case &c : cases) {
        request_rec *r = request(c.head);
        ASSERT_NE(r, nullptr) << c.name;
        // The length given in the table is 4 because the body written below is always the four
        // bytes "body".
        if (c.length) ap_table_set(r->headers_out, "Content-Length", c.length);
        ap_send_http_header(r);
        // The HEAD row writes its body like the others; dropping it is the host's job, not the
        // module's.
        ap_rputs("body", r);
        host_test_finish(r);
        std::string out = client_read();
        EXPECT_TRUE(has(out, c.expect)) << c.name << "\n" << out;
        EXPECT_FALSE(has(out, c.absent)) << c.name << "\n" << out;
    }
}

// A line break could enter the header through a field value, a field name, the status line or the
// content type, so each gets one here. X-Good shows that the other fields still go out.
TEST_F(Response, NoResponseSplitting) {
    request_rec *r = request("GET / HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ap_table_set(r->headers_out, "X-Bad", "a\r\nSet-Cookie: evil=1");
    ap_table_set(r->headers_out, "X-Bad\r\nName", "v");
    ap_table_set(r->headers_out, "X-Good", "ok");
    r->status = 404;
    // The line starts with the right code, so only the embedded line break can disqualify it. The
    // whole line is then replaced by the standard "404 Not Found", not cut at the break.
    r->status_line = "404 Gone\r\nX-Injected: 1";
    r->content_type = "text/plain\r\nX-Type: 1";
    ap_send_http_header(r);
    host_test_finish(r);
    std::string out = client_read();
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
    EXPECT_FALSE(has(out, "evil"));
    EXPECT_FALSE(has(out, "X-Injected"));
    EXPECT_FALSE(has(out, "X-Type"));
    EXPECT_FALSE(has(out, "Name: v"));
    EXPECT_TRUE(has(out, "X-Good: ok\r\n"));
}

// What the host frames itself goes out once, its own, whatever case a
// module spells it in; a name with a colon never goes out.
TEST_F(Response, HostOwnedFieldsAreNotCopied) {
    request_rec *r = request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(r, nullptr);
    const char *const dropped[][2] = {{"date", "Mon"},
                                      {"SERVER", "other/1"},
                                      {"Connection", "upgrade"},
                                      {"keep-alive", "timeout=1"},
                                      {"transfer-encoding", "gzip"},
                                      {"content-type", "text/bad"},
                                      {"X-A:B", "v"}};
    for (const auto &d : dropped) ap_table_add(r->headers_out, d[0], d[1]);
    // This name only begins like Date, so it must survive: owned names are compared in full, not
    // by prefix.
    ap_table_add(r->headers_out, "Date-Like", "kept");
    r->content_type = "text/plain";
    ap_send_http_header(r);
    ap_rputs("body", r);
    host_test_finish(r);
    std::string out = client_read();
    // The needle is the module's value right up to the line end. The host's own "Date: Mon, ..."
    // on a Monday therefore does not match ": Mon\r\n", and the test does not depend on the day it
    // runs.
    for (const auto &d : dropped)
        EXPECT_FALSE(has(out, std::string(": ") + d[1] + "\r\n")) << d[0] << "\n" << out;
    EXPECT_TRUE(has(out, "\r\nDate-Like: kept\r\n")) << out;
    EXPECT_TRUE(has(out, "\r\nContent-Type: text/plain\r\n")) << out;
    EXPECT_TRUE(has(out, "\r\nTransfer-Encoding: chunked\r\n")) << out;
}

// A 204 and a 304 carry no length; a status line that is not of the
// status sent is replaced by the status's own.
TEST_F(Response, BodilessLengthAndForeignStatusLine) {
    struct status_case {
        int status;
        const char *line;
        const char *first;
    };
    // A custom line is used only if its code is exactly the status being sent: "304 Same" passes,
    // "201 Made" does not. "20 Short" and "2000 Long" catch a comparison that looks at too few
    // digits or does not check where the number ends.
    const status_case cases[] = {{204, nullptr, "HTTP/1.1 204 No Content\r\n"},
                                 {304, "304 Same", "HTTP/1.1 304 Same\r\n"},
                                 {200, "201 Made", "HTTP/1.1 200 OK\r\n"},
                                 {200, "20 Short", "HTTP/1.1 200 OK\r\n"},
                                 {200, "2000 Long", "HTTP/1.1 200 OK\r\n"}};
    for (const status_case &c : cases) {
        request_rec *r = request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_NE(r, nullptr);
        r->status = c.status;
        r->status_line = c.line;
        ap_table_set(r->headers_out, "content-length", "7");
        ap_send_http_header(r);
        host_test_finish(r);
        std::string out = client_read();
        EXPECT_EQ(out.rfind(c.first, 0), 0u) << out;
        // Checks both directions: the length must be there for 200 and missing for 204 and 304.
        // The lower-case needle works because the field goes out in the module's spelling.
        EXPECT_EQ(has(out, "content-length: 7\r\n"), c.status == 200) << out;
    }
}

TEST_F(Response, StatusLineAndVersionComponent) {
    ap_add_version_component("Probe/2.0");
    request_rec *r = request("GET / HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->status = 200;
    r->status_line = "200 Fine";
    ap_send_http_header(r);
    host_test_finish(r);
    std::string out = client_read();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 Fine\r\n", 0), 0u) << out;
    // The needle ends with the line break, so the added component has to be the last thing on its
    // line.
    EXPECT_TRUE(has(out, "Probe/2.0\r\n")) << out;
}

TEST_F(Response, FlushPushesOutputBeforeTheEnd) {
    request_rec *r = request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ap_send_http_header(r);
    ap_rputs("part1", r);
    // The header and the five bytes are still in the output buffer at this point, so the client
    // sees nothing yet.
    EXPECT_EQ(client_read(), "");
    EXPECT_EQ(ap_rflush(r), 0);
    std::string first = client_read();
    EXPECT_TRUE(has(first, "\r\n\r\n5\r\npart1\r\n")) << first;
    ap_rputs("part2", r);
    host_test_finish(r);
    // The flush closed the first chunk, so part2 gets one of its own instead of joining part1. The
    // earlier read took the header and first chunk, which leaves only the rest here.
    EXPECT_EQ(client_read(), "5\r\npart2\r\n0\r\n\r\n");
}

TEST_F(Response, LargeWritesAreFramedWhole) {
    request_rec *r = request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(r, nullptr);
    std::string big(20000, 'z');
    ap_send_http_header(r);
    ap_rputs("ab", r);
    EXPECT_EQ(ap_rwrite(big.data(), static_cast<int>(big.size()), r), 20000);
    host_test_finish(r);
    std::string out = client_read();
    // The small write is still buffered when the large one comes, and both go into one chunk: 2 +
    // 20000 = 20002 bytes, which is 4e22 in hex.
    EXPECT_TRUE(has(out, "\r\n\r\n4e22\r\nab" + big + "\r\n0\r\n\r\n")) << out.substr(0, 300);
}

TEST_F(Response, WriteToGoneClientFails) {
    request_rec *r = request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(r, nullptr);
    close(fds[1]);
    // Puts an open descriptor back in the slot, so later use of fds[1] does not hit a number that
    // is already closed.
    fds[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    ap_send_http_header(r);
    std::string big(100000, 'z'); // more than the output buffer holds
    EXPECT_EQ(ap_rwrite(big.data(), static_cast<int>(big.size()), r), -1);
    EXPECT_TRUE(r->connection->aborted);
    // This write would fit in the buffer, yet it fails too: once the connection is marked aborted,
    // no more output is accepted.
    EXPECT_EQ(ap_rputs("more", r), -1);
}

// Outside a fiber (start-up, unit tests) a wait is a plain bounded poll.
TEST_F(Response, WaitSocketWithoutAFiberPolls) {
    int peer[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer), 0);
    EXPECT_EQ(ap_wait_socket(peer[0], 0, 20), 0); // nothing arrives: timed out
    EXPECT_EQ(ap_wait_socket(peer[0], 1, 20), 1); // room to write
    ASSERT_EQ(write(peer[1], "x", 1), 1);
    // The byte was written before this wait, so the wait with -1 has something to find at once.
    EXPECT_EQ(ap_wait_socket(peer[0], 0, -1), 1);
    close(peer[0]);
    close(peer[1]);
}

TEST_F(Response, ServerNamePortAndRemoteHost) {
    request_rec *r = request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // The name comes from the server's side, not from the request's Host field, which says "a".
    EXPECT_STREQ(ap_get_server_name(r), "localhost");
    EXPECT_EQ(ap_get_server_port(r), 80u);
    // With no host name known, REMOTE_HOST gives null while REMOTE_NAME falls back to the address,
    // so callers of the first must handle null.
    EXPECT_EQ(ap_get_remote_host(r->connection, r->per_dir_config, REMOTE_HOST), nullptr);
    EXPECT_STREQ(ap_get_remote_host(r->connection, r->per_dir_config, REMOTE_NAME), "127.0.0.1");
    EXPECT_EQ(ntohs(r->connection->remote_addr.sin_port), 40000);
    EXPECT_EQ(r->connection->user, nullptr);
    EXPECT_EQ(r->connection->ap_auth_type, nullptr);
}

} // namespace
