// The runner's answer applied to the request: status, headers, data,
// flushes, and the packets passed over.
#include <signal.h>
#include <string.h>

#include <functional>
#include <vector>

#include "exchange_fixture.h"

namespace {

// Walks the table's array because ap_table_get gives a single value, which would hide a duplicate.
// Names match in any case and the values keep the table's order, so a test can check both the
// count and the sequence.
std::vector<std::string> values_of(const table *t, const char *name) {
    std::vector<std::string> out;
    const array_header *a = ap_table_elts(t);
    const table_entry *e = (const table_entry *)a->elts;
    for (int i = 0; i < a->nelts; i++)
        if (e[i].key != nullptr && strcasecmp(e[i].key, name) == 0) out.push_back(e[i].val);
    return out;
}

// A header travels as two packets, the name and then its value, and takes effect only once the
// value has arrived.
std::string header_packets(const std::string &name, const std::string &value) {
    return frame('H', name) + frame('V', value);
}

// A null check means that only the result matters. The result is the code that ended the relay, or
// -1 when it failed.
struct relay_case {
    const char *name;
    std::string runner; // preloaded; the runner then closes its write side
    int awaited;
    int result;
    std::function<void(request_rec *)> check;
};

// The end packet, without payload. An answer that lacks it and is then closed by the runner gives
// -1.
const std::string Z = frame('Z', "");
// Longer than the 8192 bytes the relay keeps of a name or a value.
const std::string long_value(10000, 'v');

// Each case feeds a complete byte sequence and looks at the code returned and at the request
// afterwards. Codes such as 'X' and zero end the loop even though 'Z' was awaited.
TEST_F(ExchangeTest, ResponsePackets) {
    // A packet starts with its code and a three-byte length, high byte first. The cases that write
    // these four bytes by hand lie about the length: "S\0\0\x20" announces 32 bytes while 12
    // follow, and "K\0\0\x05" announces five which must not be taken from the next packet.
    const relay_case cases[] = {
        {"status line", frame('S', "HTTP/1.0 200 OK") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // The protocol version is cut off: what is kept starts at the number.
             EXPECT_EQ(r->status, 200);
             EXPECT_STREQ(r->status_line, "200 OK");
         }},
        {"status line with its own text", frame('S', "HTTP/1.1 404 Not Here") + Z, 'Z', 'Z',
         [](request_rec *r) {
             EXPECT_EQ(r->status, 404);
             EXPECT_STREQ(r->status_line, "404 Not Here");
         }},
        {"status line without a space is not applied", frame('S', "garbage") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // The 200 is what the request held before the relay, so an unusable status line
             // leaves both fields alone.
             EXPECT_EQ(r->status, 200);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"status line without a number is not applied", frame('S', "HTTP/1.0 OK") + Z, 'Z', 'Z',
         [](request_rec *r) {
             EXPECT_EQ(r->status, 200);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"cut status line has no effect", std::string("S\0\0\x20", 4) + "HTTP/1.0 500", 'Z', -1,
         [](request_rec *r) { EXPECT_EQ(r->status, 200); }},
        {"two cookies are both kept",
         header_packets("Set-Cookie", "a=1") + header_packets("set-COOKIE", "b=2") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // The second name was sent as "set-COOKIE", so cookies are recognised in any case
             // before they are added rather than set.
             EXPECT_EQ(values_of(r->headers_out, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
         }},
        {"another header keeps its last value",
         header_packets("X-Foo", "1") + header_packets("X-Foo", "2") + Z, 'Z', 'Z',
         [](request_rec *r) {
             EXPECT_EQ(values_of(r->headers_out, "X-Foo"), (std::vector<std::string>{"2"}));
         }},
        {"content type goes to the request", header_packets("content-TYPE", "text/x") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // Apache takes the type of the answer from content_type, so the value belongs there
             // and not in the header table.
             EXPECT_STREQ(r->content_type, "text/x");
             EXPECT_TRUE(values_of(r->headers_out, "Content-Type").empty());
         }},
        {"value carried by a packet of any code", frame('H', "X-Any") + frame('?', "w") + Z, 'Z', 'Z',
         [](request_rec *r) { EXPECT_STREQ(ap_table_get(r->headers_out, "X-Any"), "w"); }},
        {"long value cut to the buffer", header_packets("X-Long", long_value) + Z, 'Z', 'Z',
         [](request_rec *r) {
             // The other 1808 bytes must still be read off the stream. Were they left there, they
             // would be taken for packet headers and the 'Z' would not be reached.
             EXPECT_EQ(std::string(ap_table_get(r->headers_out, "X-Long")), long_value.substr(0, 8192));
         }},
        {"long name cut to the buffer", header_packets(std::string(9000, 'n'), "v") + Z, 'Z', 'Z',
         [](request_rec *r) {
             EXPECT_STREQ(ap_table_get(r->headers_out, std::string(8192, 'n').c_str()), "v");
         }},
        {"header whose value never comes has no effect", frame('H', "X-Cut"), 'Z', -1,
         [](request_rec *r) { EXPECT_EQ(ap_table_get(r->headers_out, "X-Cut"), nullptr); }},
        {"unknown code with payload skipped whole",
         frame('?', std::string(100, 'u')) + header_packets("X-After", "1") + Z, 'Z', 'Z',
         [](request_rec *r) { EXPECT_STREQ(ap_table_get(r->headers_out, "X-After"), "1"); }},
        {"status without a reason phrase leaves the host's", frame('S', "HTTP/1.1 404") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // With a null status_line Apache supplies its own phrase for the number.
             EXPECT_EQ(r->status, 404);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"status after blanks and a plus sign, no reason phrase then", frame('S', "HTTP/1.1 \t+201 Made") + Z,
         'Z', 'Z',
         [](request_rec *r) {
             // The number is accepted, but the text "\t+201 Made" is not fit to send as a status
             // line, so only the number is kept.
             EXPECT_EQ(r->status, 201);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"status with leading zeros", frame('S', "HTTP/1.1 0302 Found") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // Here the text would put four digits on the status line, so again only the number,
             // 302, is taken.
             EXPECT_EQ(r->status, 302);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"negative status is not applied", frame('S', "HTTP/1.1 -200 OK") + Z, 'Z', 'Z',
         [](request_rec *r) { EXPECT_EQ(r->status, 200); }},
        {"status of four digits is not applied", frame('S', "HTTP/1.1 1000 Big") + Z, 'Z', 'Z',
         [](request_rec *r) {
             EXPECT_EQ(r->status, 200);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"status past an int is not cut to one", frame('S', "HTTP/1.1 4294967700 Wraps") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // 4294967700 is 4294967296 + 404, so a parser that cut the number to 32 bits would
             // set a plausible 404.
             EXPECT_EQ(r->status, 200);
             EXPECT_EQ(r->status_line, nullptr);
         }},
        {"hop-by-hop headers are the runner's own",
         header_packets("Transfer-Encoding", "chunked") + header_packets("connection", "close") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // These headers describe the connection between runner and host. The client's
             // connection has its own framing and lifetime, which a copied "chunked" or "close"
             // would contradict.
             EXPECT_EQ(ap_table_get(r->headers_out, "Transfer-Encoding"), nullptr);
             EXPECT_EQ(ap_table_get(r->headers_out, "Connection"), nullptr);
         }},
        {"status and headers after the head are ignored",
         frame('G', "") + frame('S', "HTTP/1.1 500 Late") + header_packets("X-Late", "1") + Z, 'Z', 'Z',
         [](request_rec *r) {
             // 'G' ends the head. Later status and header packets are still read, so that the
             // stream stays in step up to 'Z', but they change nothing.
             EXPECT_EQ(r->status, 200);
             EXPECT_EQ(ap_table_get(r->headers_out, "X-Late"), nullptr);
         }},
        {"a line break in a value is refused", header_packets("X-Bad", "a\r\nb: c") + Z, 'Z', -1,
         [](request_rec *r) { EXPECT_EQ(ap_table_get(r->headers_out, "X-Bad"), nullptr); }},
        {"keepalive then end", frame('K', "") + Z, 'Z', 'Z', nullptr},
        {"acknowledgement while awaiting the end", frame('A', "ack") + Z, 'Z', 'Z', nullptr},
        {"acknowledgement when awaited", frame('A', "") + Z, 'A', 'A', nullptr},
        {"quit ends the loop", frame('X', "bye") + Z, 'Z', 'X', nullptr},
        {"code zero ends the loop", frame('\0', "") + Z, 'Z', 0, nullptr},
        {"no-payload codes ignore their length",
         std::string("K\0\0\x05", 4) + header_packets("X-Next", "1") + Z, 'Z', 'Z',
         [](request_rec *r) { EXPECT_STREQ(ap_table_get(r->headers_out, "X-Next"), "1"); }},
        {"runner closes mid header", std::string("S\0", 2), 'Z', -1, nullptr},
        {"runner closes without a word", "", 'Z', -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new wire for each case, because a case that ends early leaves bytes unread: the 'Z'
        // behind "bye", for instance, would otherwise open the next answer.
        wire fresh;
        attach(*x, fresh, p, entry.get());
        request_rec *r = request("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_NE(r, nullptr);
        fresh.send_bytes(c.runner);
        // Only the write side is shut, so the bytes already sent can still be read and are
        // followed by an end of stream. Without it an answer lacking its end would leave the relay
        // waiting.
        shutdown(fresh.runner, SHUT_WR);
        EXPECT_EQ(relay(r, c.awaited), c.result);
        if (c.check) c.check(r);
        // Closed while the case's wire still exists. A failed relay may have closed the link
        // already, so this also runs on a closed stream.
        stream_close(&x->link, "test");
    }
}

/* Each name as a runner may write it: the ones the relay acts on in any
 * case, and the near misses beside them (a letter off at either end or in
 * the middle, one more or one fewer), which are plain headers. */
TEST_F(ExchangeTest, AnswerHeaderNamesAreToldCaseAside) {
    // Hop-by-hop names, which must not reach the client in any spelling.
    const char *dropped[] = {"TE",         "tE",         "trailer",          "UPGRADE",
                             "Connection", "KEEP-alive", "proxy-CONNECTION", "transfer-encoding"};
    // Each of these is sent with its own name as the value, so a header that was stored under
    // another name or merged with one shows up in the comparison.
    const char *plain[] = {"TF",
                           "T",
                           "Trailers",
                           "Upgradf",
                           "Xpgrade",
                           "Connectiom",
                           "Keep_Alive",
                           "Proxy-Connectio",
                           "Transfer-Encodinh",
                           "Transfer-EncodingX",
                           "Xontent-Type",
                           "Content-Lengtg",
                           "Content-Typ",
                           "Set-Cookie2",
                           "Set-Cookix",
                           "Content-Type-X"};
    std::string runner;
    for (const char *name : dropped) runner += header_packets(name, "v");
    for (const char *name : plain) runner += header_packets(name, name);
    // The names the relay acts on come last, after the near misses, so their effects below cannot
    // be owed to a lookalike.
    runner += header_packets("CONTENT-type", "text/x") + header_packets("content-LENGTH", "0") +
              header_packets("SET-COOKIE", "a=1") + header_packets("set-cookie", "b=2") + Z;
    request_rec *r = request("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_NE(r, nullptr);
    w.send_bytes(runner);
    shutdown(w.runner, SHUT_WR);
    EXPECT_EQ(relay(r, 'Z'), 'Z');
    // Table lookups ignore case, so a null here means that no spelling of the name was stored.
    for (const char *name : dropped) EXPECT_EQ(ap_table_get(r->headers_out, name), nullptr) << name;
    for (const char *name : plain) EXPECT_EQ(values_of(r->headers_out, name), std::vector<std::string>{name});
    EXPECT_STREQ(r->content_type, "text/x");
    // The length is both noted in the exchange and left in the headers. Zero agrees with the
    // answer, which carries no data packet.
    EXPECT_EQ(x->declared_length, 0);
    EXPECT_EQ(values_of(r->headers_out, "Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(values_of(r->headers_out, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

/* A value is looked at eight bytes a step: a control character at any
 * place of a step, or in the bytes after the last, is found; a tab and
 * bytes above DEL are text. */
TEST_F(ExchangeTest, ControlCharactersAnywhereInAValueAreRefused) {
    // Bytes 0 to 7, 8 to 15 and 16 to 23 make the three steps, and byte 24 is the remainder.
    const std::string text = "abcdefghijklmnopqrstuvwxy"; // three steps and one byte
    // 0x1f is the last control character below the space and 0x7f is DEL, so both edges of the
    // refused range are tried. A zero byte gets through to the relay because packets carry their
    // length.
    for (char bad : {'\0', '\n', '\r', '\x1f', '\x7f'}) {
        // Mostly the first and last byte of a step, where a slip in the stepping would show, and
        // 24 for the remainder.
        for (size_t at : {0, 1, 7, 8, 15, 16, 23, 24}) {
            std::string value = text;
            value[at] = bad;
            SCOPED_TRACE("byte " + std::to_string((int)bad) + " at " + std::to_string(at));
            wire fresh;
            attach(*x, fresh, p, entry.get());
            request_rec *r = request("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
            ASSERT_NE(r, nullptr);
            fresh.send_bytes(header_packets("X-Bad", value) + Z);
            shutdown(fresh.runner, SHUT_WR);
            // The end packet was sent too, so -1 comes from the refusal and not from a missing
            // end.
            EXPECT_EQ(relay(r, 'Z'), -1);
            EXPECT_EQ(ap_table_get(r->headers_out, "X-Bad"), nullptr);
            stream_close(&x->link, "test");
        }
    }
    wire fresh;
    attach(*x, fresh, p, entry.get());
    request_rec *r = request("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // The first eight bytes put a tab and four bytes above DEL into a single step, so text of both
    // kinds is judged together. The space and '~' are the nearest accepted neighbours of 0x1f and
    // 0x7f.
    const std::string good = "a\tb \x80\xff\xc3\xa9~ !\t" + text;
    fresh.send_bytes(header_packets("X-Good", good) + Z);
    shutdown(fresh.runner, SHUT_WR);
    EXPECT_EQ(relay(r, 'Z'), 'Z');
    EXPECT_EQ(values_of(r->headers_out, "X-Good"), std::vector<std::string>{good});
    stream_close(&x->link, "test");
}

// Everything behind the first blank line, with any chunk framing left in. A response without a
// blank line gives an empty string, which fails a comparison with an expected body.
std::string body_of(const std::string &response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST_F(ExchangeTest, DataIsRelayedToTheClient) {
    std::string big(20000, '\0');
    // The repeating alphabet makes a lost, doubled or swapped piece visible, which a run of a
    // single letter would not.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    // An HTTP/1.0 client gets no chunked coding, so the body can be compared with the data as
    // sent.
    request_rec *r = request("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    w.send_bytes(frame('S', "HTTP/1.0 201 Made") + header_packets("Content-Type", "text/plain") +
                 header_packets("Set-Cookie", "a=1") + header_packets("Set-Cookie", "b=2") + frame('G', "") +
                 frame('D', "hello ") + frame('F', "") + frame('D', big) + Z);
    shutdown(w.runner, SHUT_WR);
    EXPECT_EQ(relay(r, 'Z'), 'Z');
    // The response must be finished before it is read, since the host may still hold part of it in
    // its buffer.
    host_test_finish(r);
    std::string response = client_output();
    // The runner wrote HTTP/1.0, but the version on the wire is the host's own; only the number
    // and the phrase are the runner's.
    EXPECT_EQ(response.rfind("HTTP/1.1 201 Made\r\n", 0), 0u) << response.substr(0, 200);
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos) << head;
    EXPECT_NE(head.find("Set-Cookie: a=1"), std::string::npos) << head;
    EXPECT_NE(head.find("Set-Cookie: b=2"), std::string::npos) << head;
    EXPECT_EQ(body_of(response), "hello " + big);
    // After a clean end the link stays open, whereas the failures below leave its socket at -1.
    EXPECT_GE(x->link.socket, 0);
}

TEST_F(ExchangeTest, FlushPushesWhatWasRelayedToTheClient) {
    request_rec *r = request("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // The relay is stopped at the acknowledgement, with no end packet and no finishing of the
    // response, so only the 'F' can have pushed the data out.
    w.send_bytes(frame('G', "") + frame('D', "early") + frame('F', "") + frame('A', ""));
    EXPECT_EQ(relay(r, 'A'), 'A');
    // the answer is not over, yet the client already has the bytes
    EXPECT_EQ(body_of(client_output()), "early");
}

TEST_F(ExchangeTest, DataCutByTheRunnerFailsAfterRelayingWhatCame) {
    request_rec *r = request("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // The header announces ten bytes, but only three arrive before the runner closes.
    w.send_bytes(frame('G', "") + std::string("D\0\0\x0a", 4) + "abc");
    shutdown(w.runner, SHUT_WR);
    EXPECT_EQ(relay(r, 'Z'), -1);
    // The stream stopped in the middle of a packet, so its position is lost and the link cannot
    // serve another request.
    EXPECT_EQ(x->link.socket, -1);
    host_test_finish(r);
    EXPECT_EQ(body_of(client_output()), "abc");
}

// The load a runner reports before its end: taken as a number per mille,
// at most full; a payload that is no number is passed over, the answer
// relayed all the same.
TEST_F(ExchangeTest, ALoadReportIsTakenOrPassedOver) {
    struct load_case {
        const char *payload;
        int load; // as the runner's traffic then holds it; -1: nothing taken
    };
    // A number above the full load is capped, so 25000 becomes LOAD_FULL. A sign, a fraction, a
    // leading blank, an empty payload and eleven digits are all refused, unlike a status, which
    // may follow blanks.
    const load_case cases[] = {
        {"350", 350}, {"0", 0},    {"1000", 1000}, {"25000", LOAD_FULL}, {"", -1},
        {"-5", -1},   {"3.5", -1}, {" 7", -1},     {"12345678901", -1},
    };
    // The runner's entry is made anew for each case. Otherwise the load of an earlier case would
    // still stand when a payload is refused.
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.payload);
        reset_client();
        *entry = srun_entry();
        wire fresh;
        attach(*x, fresh, p, entry.get());
        request_rec *r = request("GET /a HTTP/1.0\r\n\r\n");
        ASSERT_NE(r, nullptr);
        fresh.send_bytes(frame('S', "HTTP/1.0 200 OK") + frame('G', "") + frame('D', "body") +
                         frame('L', c.payload) + Z);
        shutdown(fresh.runner, SHUT_WR);
        EXPECT_EQ(relay(r, 'Z'), 'Z');
        host_test_finish(r);
        EXPECT_EQ(body_of(client_output()), "body");
        int fresh_report;
        // The time is passed in seconds. The load counts only if fresh_report is set, so a report
        // that was not taken is mapped to -1 before the comparison.
        int load = srun_reported_load(entry.get(), (uint32_t)(unix_now_ms() / 1000), &fresh_report);
        EXPECT_EQ(fresh_report ? load : -1, c.load);
        // Binding the exchange cleared the mark, so it speaks for this case alone.
        EXPECT_EQ(x->warned, c.load < 0) << "one warning for a report that is no number";
        stream_close(&x->link, "test");
    }
}

TEST_F(ExchangeTest, ClientGoneClosesTheStream) {
    request_rec *r = request("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    // With the test's end closed, the host's writes to the client fail. The descriptor is set to
    // -1 so that TearDown does not close it again.
    close(client[1]);
    client[1] = -1;
    // Writing to a closed socket raises SIGPIPE, which by default would kill the test process
    // instead of letting the write return an error.
    signal(SIGPIPE, SIG_IGN); // as the server runs
    std::string data(20000, 'd');
    std::string answer = frame('G', "");
    for (int i = 0; i < 3; i++) answer += frame('D', data) + frame('F', "");
    // the whole answer is there: only a noticed client failure stops short of 'Z'
    w.send_bytes(answer + Z);
    // The runner did nothing wrong here, yet its link is closed, since the rest of its answer was
    // left unread.
    EXPECT_EQ(relay(r, 'Z'), -1);
    EXPECT_EQ(x->link.socket, -1);
}

// A whole 101 head, up to and including the packet that ends it, so a case adds only what follows
// the head.
const std::string SWITCH = frame('S', "HTTP/1.1 101 Switching Protocols") +
                           header_packets("Upgrade", "websocket") + header_packets("Connection", "Upgrade") +
                           frame('G', "");

// Rows where a refusal is given expect -1; the text is compared in full, so it tells apart the
// rules that stopped the answer.
struct upgrade_case {
    const char *name;
    int offered; // the client asked, and the host can tunnel
    std::string runner;
    int result;
    const char *refusal; // why the answer was refused, or null
};

TEST_F(ExchangeTest, OnlyAnOfferedUpgradeAfterA101Switches) {
    // A switch needs an offer from the client, status 101, an Upgrade header and no body. "raw" is
    // not framed as a packet: behind the 'U' the packet format ends.
    const upgrade_case cases[] = {
        {"101 and U, offered", 1, SWITCH + frame('U', "") + "raw", 'U', nullptr},
        {"101 and U, not offered", 0, SWITCH + frame('U', "") + "raw", -1,
         "an upgrade the client did not ask for"},
        {"U after a 200", 1,
         frame('S', "HTTP/1.1 200 OK") + header_packets("Upgrade", "websocket") + frame('U', ""), -1,
         "an upgrade without a 101"},
        {"U after the head went out", 1, frame('S', "HTTP/1.1 200 OK") + frame('G', "") + frame('U', ""), -1,
         "an upgrade without a 101"},
        {"a 101 without Upgrade", 1, frame('S', "HTTP/1.1 101 Switching") + frame('G', "") + frame('U', ""),
         -1, "a 101 that names no protocol"},
        {"a 101 with a body", 1, SWITCH + frame('D', "body") + frame('U', ""), -1, "a body on a 101"},
        {"a 101 that ends", 1, SWITCH + Z, 'Z', nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire fresh;
        attach(*x, fresh, p, entry.get());
        // Has to follow attach, which replaces the whole exchange and would wipe the offer.
        x->upgrade_offered = c.offered;
        // Has to precede the request, which is built on the client socket in use at that moment.
        reset_client();
        request_rec *r = request("GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_NE(r, nullptr);
        fresh.send_bytes(c.runner);
        shutdown(fresh.runner, SHUT_WR);
        // Though 'Z' is awaited, an accepted 'U' ends the loop and is returned, so the caller can
        // start the tunnel.
        EXPECT_EQ(relay(r, 'Z'), c.result);
        if (c.refusal)
            EXPECT_STREQ(x->refusal, c.refusal);
        else
            EXPECT_EQ(x->refusal, nullptr);
        // Nothing of a refused or pending 101 reached the client.
        if (x->status == 101) {
            EXPECT_EQ(x->head_out, 0);
            EXPECT_EQ(r->sent_bodyct, 0);
        }
        if (c.result == 'U') {
            EXPECT_STREQ(x->upgrade, "websocket");
            // The bytes behind the 'U' are the tunnel's, left in the buffer.
            EXPECT_EQ(std::string(x->link.read_buffer + x->link.read_offset,
                                  (size_t)(x->link.read_length - x->link.read_offset)),
                      "raw");
        }
        stream_close(&x->link, "test");
    }
}

TEST_F(ExchangeTest, TrailersGoInTheLastChunkOrAreDropped) {
    // Each trailer is a 'T' packet with the name and a 'V' packet with the value. Content-Length
    // and Keep-Alive are missing from the expected last chunk, as they must not be sent as
    // trailers.
    const std::string answer = frame('S', "HTTP/1.1 200 OK") + frame('G', "") + frame('D', "body") +
                               frame('T', "X-Sum") + frame('V', "42") + frame('T', "Content-Length") +
                               frame('V', "9") + frame('T', "Keep-Alive") + frame('V', "1") +
                               frame('T', "content-TYPE") + frame('V', "text/x") + Z;
    struct {
        const char *request;
        const char *last_chunk; // the end of what the client gets
        // Set when the response has no chunked coding to carry trailers. It stays 0 for the
        // HTTP/1.1 client, although two names are left out there.
        int dropped;
    } cases[] = {
        // A Content-Type trailer is passed on, named as the runner named it.
        {"GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "4\r\nbody\r\n0\r\nX-Sum: 42\r\ncontent-TYPE: text/x\r\n\r\n", 0},
        {"GET /a HTTP/1.0\r\n\r\n", "body", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        wire fresh;
        attach(*x, fresh, p, entry.get());
        reset_client();
        request_rec *r = request(c.request);
        ASSERT_NE(r, nullptr);
        fresh.send_bytes(answer);
        shutdown(fresh.runner, SHUT_WR);
        EXPECT_EQ(relay(r, 'Z'), 'Z');
        host_test_finish(r);
        std::string body = body_of(client_output());
        // Compares only the tail of the body. The minimum keeps the subtraction from wrapping
        // below zero when the body is shorter than the expected end, so the check fails with the
        // body printed instead of throwing.
        EXPECT_EQ(body.substr(body.size() - std::min(body.size(), strlen(c.last_chunk))), c.last_chunk)
            << body;
        EXPECT_EQ(x->trailers_dropped, c.dropped);
        stream_close(&x->link, "test");
    }
}

// Complements the case of the vanished client above: here the data is too small to force a write,
// so the failure has to be noticed by the flush itself.
TEST_F(ExchangeTest, AFlushTheClientDoesNotTakeEndsTheExchange) {
    request_rec *r = request("GET /a HTTP/1.0\r\n\r\n");
    ASSERT_NE(r, nullptr);
    close(client[1]);
    client[1] = -1;
    signal(SIGPIPE, SIG_IGN);
    // Small writes stay in the host's buffer: only the flushes meet the socket.
    std::string answer = frame('G', "");
    for (int i = 0; i < 3; i++) answer += frame('D', "tick") + frame('F', "");
    w.send_bytes(answer + Z);
    EXPECT_EQ(relay(r, 'Z'), -1);
    // The relay gives -1 for a failing runner as well, so the cause is asked for separately: a
    // client that left must not be counted as the runner's fault.
    EXPECT_EQ(exchange_failure(x.get()), EXCHANGE_CLIENT_GONE);
    EXPECT_EQ(x->link.socket, -1);
}

} // namespace
