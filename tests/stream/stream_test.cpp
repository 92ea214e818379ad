// The packet stream over a real socket pair: lazy writes, buffered reads,
// framing, and what happens once the runner is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "wire.h"

namespace {

// Drives the buffered packet stream over a socket pair, with the test itself playing the runner.
// Bytes written to the stream are checked by draining the runner end, and raw bytes sent from that
// end are read back through the stream. Since received() empties the socket, a second call shows
// only what was sent since the first. A reply has to be sent before the read that needs it: one
// thread plays both sides and only the runner end is nonblocking.
std::string bytes_of(size_t n, char first) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(first + i % 23);
    return s;
}

// The pool owns the module end of the pair: attach() registers it for cleanup, so TearDown closes
// it if the stream has not. The destructor of wire closes the runner end only.
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        stream = std::make_unique<srun_stream>();
        attach(*stream, w, p);
    }
    void TearDown() override { ap_destroy_pool(p); }

    void write(const std::string &bytes) { stream_write(stream.get(), bytes.data(), (int)bytes.size()); }

    pool *p = nullptr;
    wire w;
    std::unique_ptr<srun_stream> stream;
};

struct write_case {
    const char *name;
    size_t pending;
    size_t n;
    // Counted after both writes, before the explicit flush; on_wire plus write_length equals
    // pending plus n.
    size_t on_wire;   // bytes the runner has before any read
    int write_length; // bytes still buffered
};

// The buffer holds 8192 bytes, and filling it exactly sends nothing. With 4 pending, a write of
// 8192 does not fit, so the 4 go out and the new bytes are buffered. A write of 10000 could not
// fit even an empty buffer, so it goes straight out after the 4 pending ones: 10004 on the wire,
// none buffered.
TEST_F(StreamTest, WritesGoOutOnlyWhenTheBufferWouldOverflowAndInOrder) {
    const write_case cases[] = {
        {"fills exactly", 4, 8188, 0, 8192},
        {"one full buffer", 0, 8192, 0, 8192},
        {"pending then a full buffer", 4, 8192, 4, 8192},
        {"pending then more than a buffer", 4, 10000, 10004, 0},
        {"more than a buffer alone", 0, 10000, 10000, 0},
        {"full then one more", 8192, 1, 8192, 1},
        {"nothing", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        srun_stream s;
        attach(s, fresh, p);
        // Lower case marks the pending bytes and upper case the new ones, so a swapped order shows
        // up in the comparison.
        std::string first = bytes_of(c.pending, 'a'), second = bytes_of(c.n, 'A');
        stream_write(&s, first.data(), (int)first.size());
        stream_write(&s, second.data(), (int)second.size());
        std::string all = first + second;
        EXPECT_EQ(fresh.received(), all.substr(0, c.on_wire));
        EXPECT_EQ(s.write_length, c.write_length);
        EXPECT_EQ(std::string(s.write_buffer, (size_t)s.write_length), all.substr(c.on_wire));
        EXPECT_EQ(stream_flush(&s), 0);
        EXPECT_EQ(fresh.received(), all.substr(c.on_wire));
        EXPECT_EQ(s.write_length, 0);
        // The pool outlives this iteration, so without the close each case would leave its
        // descriptor open until TearDown.
        stream_close(&s, "test");
    }
}

// Sending before receiving avoids a deadlock: the runner cannot answer a request that is still
// sitting in the write buffer.
TEST_F(StreamTest, FirstReadSendsEveryPendingByteBeforeItReceives) {
    write_packet(stream.get(), 'd', "GET", 3);
    write_string_packet(stream.get(), 'Z', "");
    EXPECT_EQ(w.received(), "");
    // The reply is queued in advance, otherwise the read below would block.
    w.send_bytes(frame('Z', ""));
    EXPECT_EQ(stream_read_byte(stream.get()), 'Z');
    EXPECT_EQ(w.received(), frame('d', "GET") + frame('Z', ""));
    EXPECT_EQ(stream->write_length, 0);
}

TEST_F(StreamTest, ReadServedFromTheBufferStillSendsPendingBytes) {
    // a runner that answered ahead of time: its bytes are buffered already
    w.send_bytes(frame('A', "") + frame('Z', ""));
    // This read takes both 4-byte frames into the read buffer, so the reads below need no receive
    // and still have to flush.
    EXPECT_EQ(stream_read_byte(stream.get()), 'A');
    write_string_packet(stream.get(), 'Z', "");
    char rest[8];
    EXPECT_EQ(stream_read(stream.get(), rest, 3), 3);
    EXPECT_EQ(w.received(), frame('Z', ""));
    write_string_packet(stream.get(), 'Z', "");
    EXPECT_EQ(read_string_packet(stream.get(), rest, sizeof rest), 0);
    EXPECT_EQ(w.received(), frame('Z', ""));
    EXPECT_EQ(stream->write_length, 0);
}

// A waiter that notes whether the link held a buffer while it waited,
// and has the runner answer then.
struct held_at_wait {
    srun_stream *stream;
    wire *w;
    std::string answer;
    int waits = 0, holding = 0;
};

int note_and_answer(void *ctx, int socket, int for_write, long timeout_ms) {
    held_at_wait *h = static_cast<held_at_wait *>(ctx);
    h->waits++;
    if (h->stream->read_buffer || h->stream->write_buffer) h->holding++;
    if (!h->answer.empty()) h->w->send_bytes(h->answer), h->answer.clear();
    return wait_socket(socket, for_write, timeout_ms);
}

TEST_F(StreamTest, AWaitForTheRunnerHoldsNoBuffer) {
    struct {
        const char *name;
        bool sent; // right after a send the link waits first; else its receive finds nothing, then it waits
    } cases[] = {{"after the request went out", true}, {"with nothing sent", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        srun_stream s;
        attach(s, fresh, p);
        fcntl(s.socket, F_SETFL, O_NONBLOCK); // as the module's runner sockets are
        held_at_wait h{&s, &fresh, frame('Z', "")};
        s.waiter = note_and_answer;
        s.waiter_ctx = &h;
        // Consumed bytes first, so that the next read refills a buffer the
        // link has held: the refill must give it back before it waits.
        fresh.send_bytes(frame('K', ""));
        char head[4];
        ASSERT_EQ(stream_read(&s, head, 4), 4);
        if (c.sent) write_packet(&s, 'd', "GET", 3);
        ASSERT_EQ(stream_read_byte(&s), 'Z');
        EXPECT_EQ(h.waits, 1);
        EXPECT_EQ(h.holding, 0);
        EXPECT_NE(s.read_buffer, nullptr);  // the answer's bytes are in it
        EXPECT_EQ(s.write_buffer, nullptr); // the request, if any, is out
        char rest[3];
        ASSERT_EQ(stream_read(&s, rest, 3), 3);
        // Nothing comes: the wait that ends at its bound holds nothing either.
        s.wait_ms = 1;
        EXPECT_EQ(stream_read_byte(&s), -1);
        EXPECT_EQ(h.waits, 2);
        EXPECT_EQ(h.holding, 0);
        EXPECT_EQ(s.failure, STREAM_TIMEOUT);
    }
}

// A header is the code and a three-byte length, high byte first: 300 is 1 * 256 + 44, giving 00 01
// 2c. The explicit sizes keep the zero bytes in the expected strings.
TEST_F(StreamTest, PacketHeaders) {
    struct {
        char code;
        int length;
        std::string header;
    } cases[] = {
        {'D', 300, std::string("\x44\x00\x01\x2c", 4)},
        {'Z', 0, std::string("Z\0\0\0", 4)},
        {'D', 70000, std::string("\x44\x01\x11\x70", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::string payload = bytes_of((size_t)c.length, 'a');
        write_packet(stream.get(), c.code, payload.data(), c.length);
        ASSERT_EQ(stream_flush(stream.get()), 0);
        EXPECT_EQ(w.received(), c.header + payload);
    }
}

// A null string queues no packet at all, while an empty one queues a bare header with length 0.
TEST_F(StreamTest, StringPackets) {
    write_string_packet(stream.get(), 'e', nullptr);
    EXPECT_EQ(stream->write_length, 0);
    write_string_packet(stream.get(), 'e', "");
    write_string_packet(stream.get(), 'o', "/app/x");
    ASSERT_EQ(stream_flush(stream.get()), 0);
    EXPECT_EQ(w.received(), std::string("e\0\0\0", 4) + frame('o', "/app/x"));
}

TEST_F(StreamTest, PayloadTooLongToFrameFailsTheExchange) {
    char byte = 'x';
    write_packet(stream.get(), 'a', "abc", 3);
    EXPECT_EQ(write_packet(stream.get(), 'D', &byte, PACKET_MAX_LENGTH + 1), -1);
    EXPECT_EQ(stream->socket, -1);
    EXPECT_EQ(stream->failure, STREAM_TOO_LONG);
    EXPECT_EQ(stream_read_byte(stream.get()), -1);
    EXPECT_EQ(w.received(), "");
}

TEST_F(StreamTest, NoWaitPassesTheDeadline) {
    // A check bounds every wait by one deadline, whatever each may take: a
    // runner that sends nothing fails the read once it has passed.
    fcntl(stream->socket, F_SETFL, fcntl(stream->socket, F_GETFL) | O_NONBLOCK); // as a connect leaves it
    stream->wait_ms = 3600 * 1000;
    stream->deadline_us = monotonic_now_us() - 1;
    EXPECT_EQ(stream_read_byte(stream.get()), -1);
    EXPECT_EQ(stream->failure, STREAM_TIMEOUT);
}

// The size includes the terminator, so at most size - 1 bytes are kept. For length 10000 and size
// 8193, 8192 bytes are kept and 1808 skipped. The "next" packet proves the skip, because leftover
// payload would be taken for its header.
TEST_F(StreamTest, ReadStringPacketCutsAndStaysInStep) {
    struct {
        size_t length;
        int size;
        size_t kept;
    } cases[] = {
        {8192, 8193, 8192}, {10000, 8193, 8192}, {0, 8193, 0}, {5, 5, 4}, {5, 1, 0}, {3, 5, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::string payload = bytes_of(c.length, 'a');
        w.send_bytes(frame('V', payload) + frame('Q', "next"));
        std::string dest((size_t)c.size, '#');
        EXPECT_EQ(read_string_packet(stream.get(), dest.data(), c.size), (int)c.kept);
        EXPECT_EQ(std::string(dest.c_str()), payload.substr(0, c.kept));
        char next[16];
        EXPECT_EQ(read_string_packet(stream.get(), next, sizeof next), 4);
        EXPECT_STREQ(next, "next");
    }
}

// The destination stays as it was until a whole header has arrived. The second case announces 10
// bytes and delivers 3, so its content is left unchecked.
TEST_F(StreamTest, ReadStringPacketFailures) {
    struct {
        const char *name;
        std::string bytes;
        bool dest_untouched;
    } cases[] = {
        {"header cut", std::string("V\0", 2), true},
        {"payload cut", std::string("V\0\0\x0a", 4) + "abc", false},
        {"nothing", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        srun_stream s;
        attach(s, fresh, p);
        fresh.send_bytes(c.bytes);
        fresh.close_runner();
        char dest[32] = "untouched";
        EXPECT_EQ(read_string_packet(&s, dest, sizeof dest), -1);
        if (c.dest_untouched) {
            EXPECT_STREQ(dest, "untouched");
        }
        EXPECT_EQ(s.socket, -1);
    }
}

TEST_F(StreamTest, ReadsAcrossRefillsAndSkips) {
    // An answer of a few pages comes in one receive; one longer than the
    // read buffer in several, and reads and skips cross their seams.
    const int total = STREAM_READ_SIZE + 20000;
    std::string payload = bytes_of(total, 'a');
    w.send_bytes(payload);
    char none = '#';
    EXPECT_EQ(stream_read(stream.get(), &none, 0), 0);
    EXPECT_EQ(none, '#');
    std::string dest(12000, '\0');
    EXPECT_EQ(stream_read(stream.get(), dest.data(), 12000), 12000);
    EXPECT_EQ(dest, payload.substr(0, 12000));
    EXPECT_EQ(stream->read_length, STREAM_READ_SIZE); // a whole buffer in one receive
    EXPECT_EQ(stream_skip(stream.get(), 0), 1);
    EXPECT_EQ(stream_skip(stream.get(), STREAM_READ_SIZE - 12000 + 7999), 1);
    dest.assign(12000, '\0');
    EXPECT_EQ(stream_read(stream.get(), dest.data(), 12000), 12000);
    EXPECT_EQ(dest, payload.substr(STREAM_READ_SIZE + 7999, 12000));
    EXPECT_EQ(stream_read_byte(stream.get()), (unsigned char)payload[total - 1]);
}

TEST_F(StreamTest, AvailableRefillsOnlyAnEmptyBufferAndConsumesNothing) {
    w.send_bytes("abcde");
    write_string_packet(stream.get(), 'Z', "");
    EXPECT_EQ(stream_available(stream.get()), 5);
    EXPECT_EQ(w.received(), frame('Z', "")); // pending bytes went out before the refill
    EXPECT_EQ(stream_available(stream.get()), 5);
    // Moving read_offset by hand consumes bytes, as stream_available() itself leaves them in
    // place.
    stream->read_offset += 3;
    w.send_bytes("fg");
    // the buffered rest comes first, without a refill that would drop it
    EXPECT_EQ(stream_available(stream.get()), 2);
    EXPECT_EQ(std::string(stream->read_buffer + stream->read_offset, 2), "de");
    stream->read_offset += 2;
    EXPECT_EQ(stream_available(stream.get()), 2);
    EXPECT_EQ(std::string(stream->read_buffer + stream->read_offset, 2), "fg");
    stream->read_offset += 2;
    w.close_runner();
    EXPECT_EQ(stream_available(stream.get()), -1);
    EXPECT_EQ(stream->socket, -1);
}

// As a signed char 0xff would come back as -1, which is the failure result.
TEST_F(StreamTest, BytesAboveSevenBitsReadAsUnsigned) {
    w.send_bytes(std::string("\xff\x80", 2));
    EXPECT_EQ(stream_read_byte(stream.get()), 255);
    EXPECT_EQ(stream_read_byte(stream.get()), 128);
}

// Bytes sent before the runner closed are still delivered. The next read finds the end and sets
// the socket to -1, after which every read function called here returns -1.
TEST_F(StreamTest, RunnerGoneClosesTheStreamAndLaterReadsFailAtOnce) {
    w.send_bytes("ab");
    w.close_runner();
    char dest[8];
    EXPECT_EQ(stream_read(stream.get(), dest, 2), 2);
    EXPECT_EQ(stream_read_byte(stream.get()), -1);
    EXPECT_EQ(stream->socket, -1);
    EXPECT_EQ(stream_read_byte(stream.get()), -1);
    EXPECT_EQ(stream_read(stream.get(), dest, 1), -1);
    EXPECT_EQ(stream_skip(stream.get(), 1), -1);
    EXPECT_EQ(read_string_packet(stream.get(), dest, sizeof dest), -1);
    EXPECT_EQ(fill_buffer(stream.get()), -1);
    stream_close(stream.get(), "test");
    EXPECT_EQ(stream->socket, -1);
}

// Of 6 bytes wanted 3 arrive: the result is -1, yet those 3 are in dest. The zeroed array
// terminates them for the comparison.
TEST_F(StreamTest, RunnerGoneMidReadKeepsWhatWasCopied) {
    w.send_bytes("abc");
    w.close_runner();
    char dest[8] = {0};
    EXPECT_EQ(stream_read(stream.get(), dest, 6), -1);
    EXPECT_STREQ(dest, "abc");
}

// A failed flush makes the read fail but leaves the socket open and the 4-byte packet buffered,
// unlike a failed send during a write.
TEST_F(StreamTest, FailedFlushBeforeAReadKeepsTheStreamAndItsBytes) {
    w.close_runner();
    write_string_packet(stream.get(), 'Z', "");
    EXPECT_EQ(stream_read_byte(stream.get()), -1);
    EXPECT_GE(stream->socket, 0);
    EXPECT_EQ(stream->write_length, 4);
}

// The 8192 bytes do not fit behind the 100 pending, which forces a send to the closed runner. Both
// writes are lost and the stream is closed.
TEST_F(StreamTest, FailedOverflowSendClosesTheStreamAndDropsTheWrite) {
    w.close_runner();
    write(bytes_of(100, 'a'));
    write(bytes_of(8192, 'A'));
    EXPECT_EQ(stream->socket, -1);
    EXPECT_EQ(stream->write_length, 0);
    EXPECT_EQ(stream_read_byte(stream.get()), -1);
}

TEST_F(StreamTest, CloseWithdrawsTheSocketFromThePool) {
    int fd = stream->socket;
    stream_close(stream.get(), "test");
    EXPECT_EQ(stream->socket, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // a fresh descriptor may take the number; destroying the pool must not close it
    int again = dup(w.runner);
    // Clearing runs the pool's remaining cleanups. One still registered for the old number would
    // close the duplicate if it was given that number.
    ap_clear_pool(p);
    EXPECT_NE(fcntl(again, F_GETFD), -1);
    close(again);
}

} // namespace
