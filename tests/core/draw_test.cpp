// A request's draw: in range, and apart in every process and thread, so
// that the servers' processes choose runners independently.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "core/tessil.h"

namespace {

constexpr int DRAWS = 8;

std::vector<int32_t> draws() {
    std::vector<int32_t> out;
    for (int i = 0; i < DRAWS; i++) out.push_back(request_draw());
    return out;
}

TEST(RequestDraw, StaysInTheRangeRandomGave) {
    std::set<int32_t> seen;
    for (int i = 0; i < 10000; i++) {
        int32_t d = request_draw();
        ASSERT_GE(d, 0);
        seen.insert(d);
    }
    EXPECT_GT(seen.size(), 9990u) << "the draws repeat";
}

// A process forked after it drew, as a server's children may be, and two
// threads: each its own sequence.
TEST(RequestDraw, ProcessesAndThreadsDrawApart) {
    request_draw();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<int32_t> mine = draws();
        ssize_t n = write(pipe_fds[1], mine.data(), sizeof(int32_t) * DRAWS);
        _exit(n == (ssize_t)(sizeof(int32_t) * DRAWS) ? 0 : 1);
    }
    std::vector<int32_t> theirs(DRAWS);
    ASSERT_EQ(read(pipe_fds[0], theirs.data(), sizeof(int32_t) * DRAWS), (ssize_t)(sizeof(int32_t) * DRAWS));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<int32_t> other_thread;
    std::thread([&] { other_thread = draws(); }).join();
    std::vector<int32_t> mine = draws();
    EXPECT_NE(mine, theirs);
    EXPECT_NE(mine, other_thread);
    EXPECT_NE(theirs, other_thread);
}

} // namespace
