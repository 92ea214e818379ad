// The core's small text helpers of the request path: digits written by
// hand, and header names told apart case aside.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "core/tessil.h"

namespace {

std::string digits_of(unsigned long long value) {
    char area[24];
    char *end = area + sizeof area;
    char *first = decimal_digits(end, value);
    return std::string(first, (size_t)(end - first));
}

TEST(DecimalDigits, AtEveryStepsEdge) {
    const unsigned long long values[] = {0,
                                         1,
                                         9,
                                         10,
                                         11,
                                         99,
                                         100,
                                         101,
                                         999,
                                         1000,
                                         10009,
                                         65535,
                                         99999,
                                         100000,
                                         4294967295ULL,
                                         4294967296ULL,
                                         10000000000ULL,
                                         18446744073709551615ULL};
    for (unsigned long long value : values) EXPECT_EQ(digits_of(value), std::to_string(value));
}

TEST(HeaderNames, CaseAsideAndNothingElse) {
    struct name_case {
        const char *text;
        const char *word;
        bool same;
    };
    const name_case cases[] = {
        {"Content-Length", "content-length", true},
        {"CONTENT-LENGTH", "content-length", true},
        {"content-length", "content-length", true},
        {"Content-Lengti", "content-length", false},  // last byte, in the overlapping load
        {"Xontent-Length", "content-length", false},  // first byte
        {"Content_Length", "content-length", false},  // a mark is not folded
        {"Content\rLength", "content-length", false}, // nor is the byte its case bit gives
        {"Transfer-Encoding", "transfer-encoding", true},
        {"Transfer-EncodinG", "transfer-encoding", true},
        {"Transfer-Encodinh", "transfer-encoding", false},
        {"Transfer-Dncoding", "transfer-encoding", false}, // the middle load of three
        {"Keep-Alive", "keep-alive", true},
        {"Keep@Alive", "keep-alive", false},
        {"Set-Cookie", "set-cookie", true},
        {"Upgrade", "upgrade", true},
        {"upgrAde", "upgrade", true},
        {"Upgradf", "upgrade", false},
        {"TE", "te", true},
        {"T[", "t{", false}, // '[' | 0x20 is '{': only letters fold
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string word = c.word;
        EXPECT_EQ(same_word(c.text, c.word, word.size()) != 0, c.same);
        EXPECT_EQ(header_named(c.text, c.word) != 0, c.same);
    }
    // Lengths differ: the terminated test says so; the sized one is never asked.
    EXPECT_FALSE(header_named("Content-Len", "content-length"));
    EXPECT_FALSE(header_named("Content-Lengths", "content-length"));
    EXPECT_FALSE(header_named("", "te"));
}

} // namespace
