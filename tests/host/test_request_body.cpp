// Request bodies: Content-Length, chunked, 411, 100-continue, draining.
#include <string>

#include "host_fixture.h"

namespace {

// Drives the request body calls over a socket pair, with the test playing the client. A test
// parses a head, sends body bytes, picks the chunked policy with ap_setup_client_block, and then
// reads, discards or drains. The reading helper leaves its final return value in last, which tells
// a clean end (0) from a failure (-1).
class RequestBody : public HostRequestTest {
  protected:
    // The block size must not exceed the 8192-byte buffer. The round limit turns a body that never
    // ends into a failed check instead of a hang.
    std::string read_all(request_rec *r, int block = 5) {
        std::string out;
        char buf[8192];
        for (int i = 0; i < 10000; i++) {
            long n = ap_get_client_block(r, buf, block);
            if (n <= 0) {
                last = n;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Starts as neither 0 nor -1, so a loop that runs out of rounds cannot pass for an end or an
    // error.
    long last = 99;
};

TEST_F(RequestBody, ContentLengthBody) {
    request_rec *r = request("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // The bytes after the eleventh belong to the next request and must not show up in the body.
    client_send("hello worldGET /next");
    ASSERT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_ERROR), 0);
    ASSERT_EQ(ap_should_client_block(r), 1);
    EXPECT_EQ(read_all(r), "hello world");
    EXPECT_EQ(last, 0);
    EXPECT_EQ(r->read_length, 11);
}

TEST_F(RequestBody, ChunkedRefusedUnderChunkedError) {
    request_rec *r = request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_ERROR), HTTP_LENGTH_REQUIRED);
}

TEST_F(RequestBody, ChunkedDechunked) {
    request_rec *r = request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // Chunks of 5 and 6 bytes are read in blocks of at most 4, so reads and chunk borders do not
    // line up. The extension and the trailer must not reach the caller.
    client_send("5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
    ASSERT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK), 0);
    ASSERT_EQ(ap_should_client_block(r), 1);
    EXPECT_EQ(read_all(r, 4), "hello world");
    EXPECT_EQ(last, 0);
}

TEST_F(RequestBody, BadChunksFail) {
    const char *bodies[] = {
        "zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXX0\r\n\r\n", "-5\r\nhello\r\n",
        // Every framing line ends in CR LF: a bare LF after the size, after
        // the data, after the last size, after a trailer, or at the end.
        "5\nhello\n0\n\n", "5\nhello\r\n0\r\n\r\n", "5\r\nhello\n0\r\n\r\n", "5\r\nhello\r\n0\n\r\n",
        "5\r\nhello\r\n0\r\nX-T: 1\n\r\n", "5\r\nhello\r\n0\r\n\n"};
    for (const char *body : bodies) {
        request_rec *r = request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
        ASSERT_NE(r, nullptr);
        client_send(body);
        shutdown(fds[1], SHUT_WR);
        ASSERT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK), 0);
        read_all(r, 100);
        EXPECT_EQ(last, -1) << body;
        // The framing error outlasts the failed read: discarding afterwards still answers 400.
        EXPECT_EQ(ap_discard_request_body(r), HTTP_BAD_REQUEST) << body;
        close(fds[1]);
        close(fds[0]);
        // Each case leaves its connection closed for writing, so the next needs a new pair.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
}

TEST_F(RequestBody, ABodyCutShortIsNoBadFraming) {
    request_rec *r = request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // Only 3 of the 5 announced bytes arrive. The framing so far is valid, so the result is OK,
    // but keepalive becomes -1.
    client_send("5\r\nhel");
    shutdown(fds[1], SHUT_WR);
    EXPECT_EQ(ap_discard_request_body(r), OK);
    EXPECT_EQ(r->connection->keepalive, -1);
}

TEST_F(RequestBody, ContinueSentWhenTheBodyIsAskedFor) {
    request_rec *r =
        request("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(ap_setup_client_block(r, REQUEST_CHUNKED_ERROR), 0);
    // Setup alone sends nothing; the interim answer waits for ap_should_client_block.
    EXPECT_EQ(client_read(), "");
    ASSERT_EQ(ap_should_client_block(r), 1);
    EXPECT_EQ(client_read(), "HTTP/1.1 100 Continue\r\n\r\n");
    client_send("ok");
    EXPECT_EQ(read_all(r), "ok");
}

TEST_F(RequestBody, UnreadBodyIsDrainedUpToTheNextRequest) {
    request_rec *r = request("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n");
    ASSERT_NE(r, nullptr);
    client_send("abcdGET /next HTTP/1.1\r\n");
    // Exactly the 4 declared bytes are dropped, so the next request line is read intact.
    EXPECT_EQ(host_drain_body(r), 0);
    char *line = nullptr;
    EXPECT_GT(buff_getline(r->connection->client, &line, 8190, p), 0);
    EXPECT_STREQ(line, "GET /next HTTP/1.1");
}

TEST_F(RequestBody, UnaskedContinueBodyClosesInsteadOfDraining) {
    request_rec *r =
        request("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // The client may still be waiting for the 100 and hold its body back, so draining could block;
    // -1 is returned instead.
    EXPECT_EQ(host_drain_body(r), -1);
}

} // namespace
