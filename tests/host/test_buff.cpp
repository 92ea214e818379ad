// Whether a parked connection's next request head can be read without
// waiting for the client.
#include <string>

#include "host_fixture.h"

namespace {

// Checks that buff_head_ready answers 1 when the next head can be read without waiting: its blank
// line has arrived, the client has closed, or the input exceeds the buffer. The fixture attaches a
// buffer to the server end, and the tests write partial or whole heads at the client end before
// asking.
class HeadReady : public HostRequestTest {
  protected:
    void SetUp() override {
        HostRequestTest::SetUp();
        b = buff_create(p, 1);
        buff_attach(b, fds[0], nullptr);
    }
    BUFF *b = nullptr;
};

TEST_F(HeadReady, Table) {
    struct head_case {
        const char *name;
        std::string sent;
        int peer_closes;
        int ready;
    };
    const head_case cases[] = {
        {"whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 1},
        {"bare line feeds", "GET / HTTP/1.0\n\n", 0, 1},
        {"head with body bytes after it", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nab", 0, 1},
        {"nothing yet", "", 0, 0},
        {"request line only", "GET / HTTP/1.1\r\n", 0, 0},
        {"fields not ended", "GET / HTTP/1.1\r\nHost: a\r\n", 0, 0},
        {"blank lines before the request", "\r\n\r\nGET / HTTP/1.1\r\n", 0, 0},
        {"carriage return split from its line feed", "GET / HTTP/1.1\r\nHost: a\r\n\r", 0, 0},
        {"client closed mid-head", "GET / HTTP/1.1\r\n", 1, 1},
        {"client closed before a request", "", 1, 1},
        {"head longer than the buffer", std::string(HOST_IN_SIZE + 10, 'a'), 0, 1},
    };
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket pair and buffer per row keep bytes or a shutdown from one case out of the
        // next.
        TearDown();
        SetUp();
        if (!c.sent.empty()) {
            // With MSG_DONTWAIT a send that doesn't fit fails the assertion; a blocking one would
            // hang, as nobody is reading yet.
            ASSERT_EQ(send(fds[1], c.sent.data(), c.sent.size(), MSG_DONTWAIT),
                      static_cast<ssize_t>(c.sent.size()));
        }
        if (c.peer_closes) shutdown(fds[1], SHUT_WR);
        EXPECT_EQ(buff_head_ready(b), c.ready);
    }
}

TEST_F(HeadReady, PipelinedRestArrivesLater) {
    client_send("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HT");
    ASSERT_EQ(buff_head_ready(b), 1);
    char *line = nullptr;
    // Three lines make up the first head: the request line, Host and the blank line.
    for (int i = 0; i < 3; i++) ASSERT_GE(buff_getline(b, &line, HOST_LINE_LIMIT, p), 0);
    EXPECT_EQ(buff_head_ready(b), 0); // the second head is still partial
    client_send("TP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(buff_head_ready(b), 1);
    ASSERT_EQ(buff_getline(b, &line, HOST_LINE_LIMIT, p), static_cast<int>(strlen("GET /b HTTP/1.1")));
    EXPECT_STREQ(line, "GET /b HTTP/1.1");
}

// A connection whose buffers the child lends holds one only while bytes
// wait in it: between the head and the answer, and once the answer is
// out, it holds none.
class LentBuffers : public HostRequestTest {
  protected:
    void SetUp() override {
        HostRequestTest::SetUp();
        b = buff_create(p, 0);
        buff_attach(b, fds[0], nullptr);
    }
    void TearDown() override {
        buff_take_back(b, 1);
        HostRequestTest::TearDown();
    }
    BUFF *b = nullptr;
};

TEST_F(LentBuffers, HeldOnlyWhileBytesWaitInThem) {
    client_send("GET /a HTTP/1.1\r\n\r\nGET /b");
    buff_lend(b);
    EXPECT_EQ(b->out, nullptr); // nothing to send yet
    ASSERT_EQ(buff_head_ready(b), 1);
    char *line = nullptr;
    for (int i = 0; i < 2; i++) ASSERT_GE(buff_getline(b, &line, HOST_LINE_LIMIT, p), 0);
    buff_take_back(b, 0);
    EXPECT_NE(b->in, nullptr); // the next head has begun in it
    client_send(" HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 2; i++) ASSERT_GE(buff_getline(b, &line, HOST_LINE_LIMIT, p), 0);
    EXPECT_STREQ(line, "");
    buff_take_back(b, 0);
    EXPECT_EQ(b->in, nullptr); // all of it read
    ASSERT_EQ(buff_write(b, "HTTP/1.1 200 OK\r\n\r\n", 19), 19);
    EXPECT_NE(b->out, nullptr);
    ASSERT_EQ(buff_flush(b), 0);
    EXPECT_EQ(b->out, nullptr); // sent: the wait for what comes next holds none
    EXPECT_EQ(client_read(), "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_EQ(buff_write(b, "more", 4), 4); // and a later write takes one again
    ASSERT_EQ(buff_flush(b), 0);
    EXPECT_EQ(client_read(), "more");
}

} // namespace
