// The DNS a directory of runners reads: the question it asks, an answer's
// SRV records and addresses (names compressed as servers write them), the
// index a target's name carries, and answers that are broken or none.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "directory/directory.h"

namespace {

using bytes = std::vector<unsigned char>;

void put16(bytes &b, int v) {
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

void put_name(bytes &b, const std::string &name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back((unsigned char)(dot - start));
        b.insert(b.end(), name.begin() + (long)start, name.begin() + (long)dot);
        start = dot + 1;
    }
    b.push_back(0);
}

/* An answer of id to the SRV question for _srun._tcp.app.test: two SRV
 * records whose owner points at the question's name, the first target's
 * A record in the additional section, the second target's not. */
bytes srv_answer(uint16_t id) {
    bytes b;
    put16(b, id);
    put16(b, 0x8180); // an answer, recursion desired and available
    put16(b, 1);
    put16(b, 2);
    put16(b, 0);
    put16(b, 1);
    put_name(b, "_srun._tcp.app.test");
    put16(b, DNS_TYPE_SRV);
    put16(b, 1);
    struct srv {
        int priority, weight, port;
        const char *target;
    };
    for (const srv &s : {srv{0, 5, 7003, "tomcat-3.app.test"}, srv{10, 1, 7007, "Tomcat-7.app.test"}}) {
        put16(b, 0xC00C); // the question's name
        put16(b, DNS_TYPE_SRV);
        put16(b, 1);
        put16(b, 0);
        put16(b, 30); // ttl
        bytes data;
        put16(data, s.priority);
        put16(data, s.weight);
        put16(data, s.port);
        put_name(data, s.target);
        put16(b, (int)data.size());
        b.insert(b.end(), data.begin(), data.end());
    }
    put_name(b, "TOMCAT-3.app.test."); // names compare without case
    put16(b, DNS_TYPE_A);
    put16(b, 1);
    put16(b, 0);
    put16(b, 30);
    put16(b, 4);
    for (int octet : {10, 0, 0, 3}) b.push_back((unsigned char)octet);
    return b;
}

TEST(Dns, TheQuestionAsksForTheNameWithRecursionAndRoomForALargeAnswer) {
    unsigned char packet[512];
    int length = dns_question("_srun._tcp.app.test", DNS_TYPE_SRV, 0x1234, packet, sizeof packet);
    bytes want;
    put16(want, 0x1234);
    put16(want, 0x0100);
    put16(want, 1);
    put16(want, 0);
    put16(want, 0);
    put16(want, 1);
    put_name(want, "_srun._tcp.app.test");
    put16(want, DNS_TYPE_SRV);
    put16(want, 1);
    want.push_back(0); // EDNS: the root, OPT, the size it takes
    put16(want, 41);
    put16(want, DNS_PACKET_SIZE);
    for (int i = 0; i < 6; i++) want.push_back(0);
    EXPECT_EQ(bytes(packet, packet + length), want);
    for (const std::string &bad : {std::string("a..b"), std::string(".a"), std::string(64, 'x') + ".test"})
        EXPECT_EQ(dns_question(bad.c_str(), DNS_TYPE_SRV, 1, packet, sizeof packet), 0) << bad;
    EXPECT_EQ(dns_question("_srun._tcp.app.test", DNS_TYPE_SRV, 1, packet, 40), 0) << "no room";
}

TEST(Dns, AnAnswersTargetsWithTheirAddresses) {
    bytes b = srv_answer(77);
    dns_answer answer;
    ASSERT_EQ(dns_read_answer(b.data(), (int)b.size(), 77, "_srun._tcp.app.test.", DNS_TYPE_SRV, &answer), 1);
    EXPECT_EQ(answer.rcode, 0);
    ASSERT_EQ(answer.count, 2);
    const srv_target &first = answer.targets[0], &second = answer.targets[1];
    EXPECT_EQ(std::string(answer.names + first.name), "tomcat-3.app.test");
    EXPECT_EQ(first.priority, 0);
    EXPECT_EQ(first.weight, 5);
    EXPECT_EQ(first.port, 7003);
    ASSERT_EQ(first.has_address, 1);
    char text[INET_ADDRSTRLEN];
    in_addr a = {};
    a.s_addr = first.address;
    EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof text), "10.0.0.3");
    EXPECT_EQ(std::string(answer.names + second.name), "Tomcat-7.app.test");
    EXPECT_EQ(second.priority, 10);
    EXPECT_EQ(second.has_address, 0) << "asked for on its own";
}

TEST(Dns, BrokenAnswersAndOthersAreNone) {
    bytes good = srv_answer(5);
    dns_answer answer;
    struct broken_case {
        const char *name;
        bytes packet;
        uint16_t id;
        int read;
    };
    bytes looped = good;
    looped[12 + 21 + 4] = 0xC0; // the first record's owner points at itself
    looped[12 + 21 + 5] = (unsigned char)(12 + 21 + 4);
    bytes cut(good.begin(), good.begin() + 50);
    bytes question = good;
    question[2] = 0x01; // a question, not an answer
    const broken_case cases[] = {
        {"another id", good, 6, 0},
        {"a question", question, 5, 0},
        {"a name that points at itself", looped, 5, 0},
        {"a record cut short", cut, 5, 0},
        {"a header whose records are not there", bytes(good.begin(), good.begin() + 12), 5, 0},
        {"less than a header", bytes(good.begin(), good.begin() + 11), 5, 0},
    };
    for (const broken_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_read_answer(c.packet.data(), (int)c.packet.size(), c.id, "_srun._tcp.app.test",
                                  DNS_TYPE_SRV, &answer),
                  c.read);
    }
    bytes gone = good;
    gone[3] = 0x83; // no such name
    ASSERT_EQ(dns_read_answer(gone.data(), (int)gone.size(), 5, "_srun._tcp.app.test", DNS_TYPE_SRV, &answer),
              1);
    EXPECT_EQ(answer.rcode, DNS_RCODE_NAME);
}

TEST(Dns, TheIndexATargetsNameCarries) {
    const std::pair<const char *, int> cases[] = {
        {"tomcat-3.app.test", 3},
        {"tomcat3.app.test", 3},
        {"t-262143.x", 262143},
        {"t-262144.x", -1},
        {"tomcat.app.test", -1},
        {"3.app.test", 3},
        {"tomcat-3", 3},
        {"app.tomcat-3.test", -1},
        {"tomcat-0012.x", 12},
        {"t-1234567.x", -1},
        {"", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(target_index(c.first), c.second) << c.first;
}

} // namespace
