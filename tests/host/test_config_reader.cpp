// Splitting directive arguments: quotes, escapes and blanks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "host_test.h"

namespace {

// Splits a line by calling host_getword, which moves the line pointer forward, until nothing is
// left, and compares the words with a table. The cap of 20 words ends the loop even if a call
// fails to advance.
std::vector<std::string> words(pool *p, const char *line) {
    std::vector<std::string> out;
    for (int i = 0; *line && i < 20; i++) out.push_back(host_getword(p, &line));
    return out;
}

TEST(HostConfigReader, ArgumentSplitting) {
    struct split_case {
        const char *line;
        std::vector<std::string> words;
    };
    // A backslash escapes a quote or another backslash inside quotes but stays literal in a bare
    // word.
    const split_case cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"  lead\ttab  ", {"lead", "tab"}},
        {"\"quoted arg\" next", {"quoted arg", "next"}},
        {"'single q' x", {"single q", "x"}},
        {"\"esc \\\" quote\"", {"esc \" quote"}},
        {"\"back\\\\slash\"", {"back\\slash"}},
        {"\"\" empty", {"", "empty"}},
        {"\"unterminated text", {"unterminated text"}},
        {"path\\with\\backslashes", {"path\\with\\backslashes"}},
    };
    pool *p = host_test_pool();
    for (const split_case &c : cases) EXPECT_EQ(words(p, c.line), c.words) << c.line;
    ap_destroy_pool(p);
}

} // namespace
