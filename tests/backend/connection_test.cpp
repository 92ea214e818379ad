// Connections to runners and the idle stacks, against sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/select.h>

#include <string>
#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "forward/forward.h"
#include "host_test.h"
#include "loopback.h"

namespace {

// The length is given because the packet holds zero bytes: built from the literal alone, the
// string would end at the first of them and be just "X".
const std::string quit_packet("X\0\0\0", 4);

// Each test gets a pool, server and listener of its own. Descriptors in peers belong to the
// fixture, which closes them at the end; a test that closes one itself has to take it out of the
// vector, or the same number is closed twice.
class Connections : public ::testing::Test {
  protected:
    void SetUp() override {
        p = host_test_pool();
        server = host_test_server(p, &tessil_module);
        config = get_server_config(server);
        ASSERT_NE(config, nullptr);
        listener = loopback_listener(&port);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override {
        for (int fd : peers) close(fd);
        close(listener);
        ap_destroy_pool(p);
    }
    // A runner entry at this test's listener.
    srun_entry *runner() {
        srun_entry *entry = add_primary_srun(config, "127.0.0.1", port);
        EXPECT_NE(entry, nullptr);
        return entry;
    }
    // A connected socket put on entry's idle stack; its runner end is kept.
    int stack_idle(srun_entry *entry) {
        // Puts the socket on the stack by hand instead of through recycle, so the test alone
        // decides last_used. Nothing here compares the count with max_idle, so callers keep to a
        // few sockets. Accepting at once keeps peers in the same order as the stack.
        srun_stream stream;
        EXPECT_EQ(open_connection(&stream, entry, 5000, 1), 1);
        peers.push_back(accept_peer(listener));
        entry->idle_sockets[entry->idle_count++] = stream.socket;
        return stream.socket;
    }
    pool *p = nullptr;
    server_rec *server = nullptr;
    server_config *config = nullptr;
    int listener = -1;
    int port = 0;
    std::vector<int> peers; // runner ends, in the order they were accepted
};

TEST_F(Connections, OpenConnectionReachesTheRunner) {
    struct open_case {
        const char *name;
        bool default_entry; // the placeholder: no address, loopback
        bool refusing;
        int blocking;
        int connect_timeout;
    };
    // The placeholder row comes first because it works on sruns[0] as the server was created; the
    // rows after it add runners, and the first one added is then found at index 0.
    const open_case cases[] = {
        {"placeholder goes to loopback", true, false, 1, 0},
        {"timed connect", false, false, 0, 2},
        {"timeout 0 connects blocking", false, false, 0, 0},
        {"negative timeout connects blocking", false, false, 0, -1},
        {"refused, blocking", false, true, 1, 2},
        {"refused, timed", false, true, 0, 2},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.name);
        srun_entry *entry = c.default_entry ? &config->sruns[0] : runner();
        entry->port = c.refusing ? refusing_port() : port;
        entry->connect_timeout = c.connect_timeout;
        srun_stream stream;
        // Filled with junk so that the sum of 0 below shows open_connection reset all three. The
        // check stands before the refused branch, so it holds for a failed connect too.
        stream.read_length = stream.read_offset = stream.write_length = 99;
        int result = open_connection(&stream, entry, 5000, c.blocking);
        EXPECT_EQ(stream.read_length + stream.read_offset + stream.write_length, 0);
        if (c.refusing) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(stream.socket, -1);
            continue;
        }
        ASSERT_EQ(result, 1);
        // Taken off the listener in each row, so that the next row's accept gets its own
        // connection and not a leftover.
        int peer = accept_peer(listener);
        EXPECT_GE(peer, 0);
        close(peer);
        close(stream.socket);
    }
}

TEST_F(Connections, PortZeroBecomesTheDefaultPort) {
    srun_entry *entry = runner();
    entry->port = 0;
    srun_stream stream;
    // Whether anything answers on the default port depends on the machine, so the result decides
    // only whether there is a socket to close. What is tested is that the port is written back
    // into the entry.
    if (open_connection(&stream, entry, 5000, 0)) close(stream.socket);
    EXPECT_EQ(entry->port, 6802);
}

// Every later wait on the socket goes through wait_socket: a blocking
// socket would hold up the process's other requests.
TEST_F(Connections, ConnectLeavesANonBlockingSocket) {
    srun_entry *entry = runner();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    // Both connects are made before the loop body first runs. Nobody accepts them: the kernel
    // completes the handshake from the listener's backlog, which is enough to look at the
    // descriptor's flags.
    for (int fd : {connect_with_timeout(&address, entry), connect_blocking(&address, 1000)}) {
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close(fd);
    }
}

TEST_F(Connections, TimedConnectGivesUpOnASilentRunner) {
    // A listener whose backlog is full lets further handshakes hang.
    int silent_port = 0;
    // On Linux a backlog of 0 still has room for one connection. The filler takes it and is never
    // accepted, so the next handshake gets no reply.
    int silent = loopback_listener(&silent_port, 0);
    ASSERT_GE(silent, 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)silent_port);
    ASSERT_EQ(connect(filler, (sockaddr *)&address, sizeof(address)), 0);
    srun_entry *entry = runner();
    // The entry lends only its time-out here; the address passed along decides where the connect
    // goes, so it does not matter that the entry's port is the fixture's listener. The descriptors
    // are counted once listener and filler are open, so a difference can only come from the failed
    // connect.
    entry->connect_timeout = 1;
    int before = host_test_open_descriptors();
    EXPECT_EQ(connect_with_timeout(&address, entry), -1);
    EXPECT_EQ(host_test_open_descriptors(), before) << "the failed socket was left open";
    close(filler);
    close(silent);
}

// An fd_set has no room for a descriptor of FD_SETSIZE or more, and FD_SET on one writes outside
// it. A timed connect that waited with select would therefore break in a process with many open
// files.
TEST_F(Connections, TimedConnectWorksAboveTheSelectLimit) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low to pass FD_SETSIZE";
    std::vector<int> fillers;
    // dup hands out the lowest free number, so these fill every gap from the bottom. With an
    // FD_SETSIZE of 1024 there are 1032 copies, and the next socket gets 1032 or higher.
    for (int i = 0; i < FD_SETSIZE + 8; i++) {
        int fd = dup(listener);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    srun_entry *entry = runner();
    srun_stream stream;
    int result = open_connection(&stream, entry, 5000, 0);
    // EXPECT and not ASSERT from here on: leaving early would skip the loop that closes the
    // fillers, and later tests would run short of descriptors.
    EXPECT_EQ(result, 1);
    EXPECT_GE(stream.socket, FD_SETSIZE);
    if (result) close(stream.socket);
    // The same again for a connect that fails, since a refusal is also learned by waiting on a
    // high descriptor.
    entry->port = refusing_port();
    EXPECT_EQ(open_connection(&stream, entry, 5000, 0), 0);
    for (int fd : fillers) close(fd);
}

TEST_F(Connections, IdleReuseByAge) {
    struct reuse_case {
        const char *name;
        uint32_t last_time;
        int live_time;
        uint32_t now;
        int idle;
        int result;
        uint32_t last_time_after;
    };
    // An age equal to live_time still counts as fresh: 1010 - 1000 = 10 is reused, 1011 gives 11
    // and empties the stack. With the clock set back, 1500 - 2000 in unsigned arithmetic would be
    // 4294966796 and look aged out, yet the socket must be reused. last_used moves to now only
    // when a socket is handed out.
    const reuse_case cases[] = {
        {"within live time", 1000, 10, 1005, 2, 1, 1005},
        {"live time ends exactly now", 1000, 10, 1010, 1, 1, 1010},
        {"aged out: every idle socket goes", 1000, 10, 1011, 3, 0, 1000},
        {"clock set back: treated as fresh", 2000, 10, 1500, 1, 1, 1500},
        {"nothing idle", 1000, 10, 1005, 0, 0, 1000},
        {"placeholder runner: same second", 1000, 0, 1000, 1, 1, 1000},
        {"placeholder runner: next second", 1000, 0, 1001, 1, 0, 1000},
    };
    for (const reuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        srun_entry *entry = runner();
        // peers grows from row to row, so this marks where the sockets of this row begin. The
        // runner is new in each row as well, so sockets left on an earlier stack are not counted.
        size_t first_peer = peers.size();
        std::vector<int> stacked;
        for (int i = 0; i < c.idle; i++) stacked.push_back(stack_idle(entry));
        entry->last_used = c.last_time;
        entry->live_time = c.live_time;
        srun_stream stream;
        EXPECT_EQ(reuse_idle_connection(&stream, config, entry, c.now), c.result);
        EXPECT_EQ(entry->last_used, c.last_time_after);
        if (c.result) {
            EXPECT_EQ(stream.socket, stacked.back()) << "not the most recent idle socket";
            EXPECT_EQ(entry->idle_count, c.idle - 1);
            close(stream.socket);
            continue;
        }
        EXPECT_EQ(stream.socket, -1);
        EXPECT_EQ(entry->idle_count, 0);
        // Comparing everything read up to the close shows that each runner end got the quit packet
        // once and nothing else.
        for (size_t i = first_peer; i < peers.size(); i++)
            EXPECT_EQ(read_until_closed(peers[i]), quit_packet);
    }
}

// Reuse takes the newest idle connection as it is (no system call); the
// handler checks one for a request with a body, without waiting, and drops
// the runner's whole stack when it finds the runner closed it.
TEST_F(Connections, ARunnersCloseOfAnIdleConnectionIsSeenWithoutWaiting) {
    srun_entry *entry = runner();
    int open_one = stack_idle(entry);
    int closed_one = stack_idle(entry);
    close(peers[1]); // the runner went away from the newest
    // Drops the number closed above, so that TearDown does not close it a second time.
    peers.resize(1);
    EXPECT_EQ(idle_connection_closed(open_one), 0);
    EXPECT_EQ(idle_connection_closed(closed_one), 1);
    entry->last_used = 100;
    srun_stream stream;
    ASSERT_EQ(reuse_idle_connection(&stream, config, entry, 100), 1);
    // Reuse hands out the dead socket all the same, because it does not look; finding out is left
    // to idle_connection_closed.
    EXPECT_EQ(stream.socket, closed_one);
    close(stream.socket);
    drop_idle_connections(config, entry);
    EXPECT_EQ(entry->idle_count, 0);
    // No descriptor is opened between the drop and this call, so the number cannot have been given
    // to another file, and the failure does mean closed.
    EXPECT_EQ(fcntl(open_one, F_GETFD), -1); // closed with the stack
}

TEST_F(Connections, RecycledSocketsComeBackLastInFirstOut) {
    srun_entry *entry = runner();
    srun_stream first, second, taken;
    ASSERT_EQ(open_connection(&first, entry, 5000, 1), 1);
    ASSERT_EQ(open_connection(&second, entry, 5000, 1), 1);
    // Saved beforehand because recycle sets the stream's socket to -1. After both are taken back
    // the test owns them again and closes them by these numbers.
    int first_socket = first.socket, second_socket = second.socket;
    recycle(&first, config, entry);
    recycle(&second, config, entry);
    EXPECT_EQ(first.socket, -1);
    EXPECT_EQ(entry->idle_count, 2);
    ASSERT_EQ(reuse_idle_connection(&taken, config, entry, 0), 1);
    EXPECT_EQ(taken.socket, second_socket);
    ASSERT_EQ(reuse_idle_connection(&taken, config, entry, 0), 1);
    EXPECT_EQ(taken.socket, first_socket);
    close(first_socket);
    close(second_socket);
}

TEST_F(Connections, RecycleThatCannotKeepSendsQuitAndCloses) {
    struct refuse_case {
        const char *name;
        bool full;
        bool no_runner;
    };
    const refuse_case cases[] = {
        {"stack full", true, false},
        {"a connection of no runner", false, true},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        srun_entry *entry = runner();
        srun_stream stream;
        ASSERT_EQ(open_connection(&stream, entry, 5000, 1), 1);
        int peer = accept_peer(listener);
        // The full stack is only a count, with no sockets behind it. It is set back to 0 at the
        // end of the row so that nothing later takes the unused slots for descriptors.
        if (c.full) entry->idle_count = entry->max_idle;
        int before = entry->idle_count;
        recycle(&stream, config, c.no_runner ? nullptr : entry);
        EXPECT_EQ(stream.socket, -1);
        EXPECT_EQ(entry->idle_count, before);
        EXPECT_EQ(read_until_closed(peer), quit_packet);
        close(peer);
        entry->idle_count = 0;
    }
}

// A -1 put on the stack would later be handed to a request as if it were a connection.
TEST_F(Connections, RecycleOfAClosedStreamStacksNothing) {
    srun_entry *entry = runner();
    srun_stream stream;
    ASSERT_EQ(open_connection(&stream, entry, 5000, 1), 1);
    stream_close(&stream, "test");
    recycle(&stream, config, entry);
    EXPECT_EQ(stream.socket, -1);
    EXPECT_EQ(entry->idle_count, 0);
}

TEST_F(Connections, RecycledSocketOutlivesTheRequestPool) {
    srun_entry *entry = runner();
    pool *request_pool = ap_make_sub_pool(p);
    srun_stream stream;
    runner_choice choice;
    runner_request ask = request_for(config, 0, host_of(request_pool));
    ASSERT_EQ(open_srun_connection(&stream, &ask, &choice), 1);
    ASSERT_EQ(choice.srun, entry);
    int fd = stream.socket;
    // open_srun_connection ties the socket to the request's pool, and recycle has to undo that.
    // Otherwise the end of the request would close a number the idle stack still holds, which by
    // then could belong to another connection.
    recycle(&stream, config, entry);
    ap_destroy_pool(request_pool);
    EXPECT_TRUE(descriptor_open(fd)) << "the request pool closed an idle socket";
    EXPECT_EQ(entry->idle_count, 1);
    close(fd);
}

TEST_F(Connections, RequestPoolClosesASocketInUse) {
    runner();
    pool *request_pool = ap_make_sub_pool(p);
    srun_stream stream;
    runner_choice choice;
    runner_request ask = request_for(config, 0, host_of(request_pool));
    ASSERT_EQ(open_srun_connection(&stream, &ask, &choice), 1);
    int peer = accept_peer(listener);
    ap_destroy_pool(request_pool);
    // Empty, not the quit packet: the pool just closes a socket that was never recycled, and the
    // runner sees only the end of the stream.
    EXPECT_EQ(read_until_closed(peer), "");
    close(peer);
}

TEST_F(Connections, ChildExitQuitsEveryIdleSocket) {
    srun_entry *first = runner();
    stack_idle(first);
    stack_idle(first);
    srun_entry *second = runner();
    stack_idle(second);
    srun_child_exit(server, p);
    EXPECT_EQ(config->sruns[0].idle_count, 0);
    EXPECT_EQ(config->sruns[1].idle_count, 0);
    for (int peer : peers) EXPECT_EQ(read_until_closed(peer), quit_packet);
}

TEST_F(Connections, ChildInitRevivesEveryRunner) {
    runner();
    runner();
    for (int i = 0; i < 2; i++) {
        srun_state(&config->sruns[i])->is_dead = 1;
        srun_state(&config->sruns[i])->last_time = 500;
        // A count without sockets behind it: child init has to reset it to 0, while max_idle, set
        // beside it, has to survive.
        config->sruns[i].idle_count = 3;
        config->sruns[i].max_idle = 7;
    }
    srun_child_init(server, p);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(srun_is_dead(&config->sruns[i]), 0);
        EXPECT_EQ(srun_last_time(&config->sruns[i]), 0u);
        EXPECT_EQ(config->sruns[i].idle_count, 0);
        EXPECT_EQ(config->sruns[i].max_idle, 7) << "the runner's setting";
    }
}

// The stack grows with the connections handed back (up to max-idle, far
// beyond the old 32), and after a live_time gives up those that no
// request took meanwhile: the oldest, each with the quit packet.
TEST_F(Connections, IdleStackFollowsTheRequestsInFlight) {
    struct trim_case {
        const char *name;
        int stacked;   // idle sockets at the start of the period
        int taken;     // taken and handed back within the period
        uint32_t then; // seconds after the period began that a request comes
        int kept;      // idle sockets left after that request handed its own back
    };
    // First row: of 40 idle sockets 3 are out at once at 1005, so 37 are never needed; the request
    // at 1010 has those closed and 3 remain. At 1009 the period is not yet over and all 40 stay.
    const trim_case cases[] = {
        {"burst of 40 over, 3 in use since", 40, 3, 10, 3},
        {"before a live_time nothing goes", 40, 3, 9, 40},
        {"all in use: all stay", 40, 40, 10, 40},
        {"none used but the last request's", 5, 0, 10, 1},
    };
    for (const trim_case &c : cases) {
        SCOPED_TRACE(c.name);
        srun_entry *entry = runner();
        entry->live_time = 10;
        size_t first_peer = peers.size();
        // The connections of a burst come back; the first request starts a period.
        std::vector<srun_stream> streams(c.stacked);
        for (srun_stream &s : streams) {
            ASSERT_EQ(open_connection(&s, entry, 5000, 1), 1);
            // Accepted one by one, so that 40 connections do not pile up in the listener's
            // backlog.
            peers.push_back(accept_peer(listener));
        }
        for (srun_stream &s : streams) recycle(&s, config, entry);
        ASSERT_EQ(entry->idle_count, c.stacked);
        entry->last_used = 1000;
        srun_stream taken;
        ASSERT_EQ(reuse_idle_connection(&taken, config, entry, 1000), 1);
        recycle(&taken, config, entry);
        // The load of the period: c.taken at once, handed back.
        std::vector<srun_stream> load(c.taken);
        // All are taken before the next loop hands any back. In a single loop each turn would get
        // the same newest socket again, and the load would look like one connection.
        for (srun_stream &s : load) ASSERT_EQ(reuse_idle_connection(&s, config, entry, 1000 + c.then / 2), 1);
        for (srun_stream &s : load) recycle(&s, config, entry);
        // The stack must not age out as a whole here. After a load last_used is 1005, so the age
        // is 5; without one it is 10, which just equals live_time. A then of 11 in the last row
        // would empty the stack instead.
        ASSERT_EQ(reuse_idle_connection(&taken, config, entry, 1000 + c.then), 1);
        recycle(&taken, config, entry);
        EXPECT_EQ(entry->idle_count, c.kept);
        int quits = 0; // loopback: what was sent before the close is there to read
        for (size_t i = first_peer; i < peers.size(); i++) {
            char got[8];
            // Runner ends of the kept sockets have nothing to read, so a waiting recv would hang
            // on them.
            ssize_t n = recv(peers[i], got, sizeof got, MSG_DONTWAIT);
            if (n > 0 && std::string(got, (size_t)n) == quit_packet) quits++;
        }
        EXPECT_EQ(quits, c.stacked - c.kept) << "the closed ones got the quit packet";
        // Comes after the quits are counted, so closing the kept sockets cannot add to them, and
        // the next row starts without these descriptors open.
        drop_idle_connections(config, entry);
    }
}

} // namespace
