// The choice of a runner: session indexes, hashed starts, visiting order,
// the three passes and dead times.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>
#include <vector>

#include "ap13/ap13.h"
#include "backend/backend.h"
#include "forward/forward.h"
#include "host_test.h"
#include "loopback.h"

namespace {

TEST(SessionIndex, DecodeTable) {
    struct decode_case {
        const char *text;
        int index;
    };
    // Three base-64 digits, the lowest first: a to z are 0 to 25, A to Z 26 to 51, 0 to 9 52 to
    // 61, then _ and /. So "aba" is 0 + 1 * 64 = 64, and "///" is 63 + 63 * 64 + 63 * 4096 =
    // 262143. Text after the third digit is ignored; a short text or a foreign character gives -1.
    // The last literal is split because the hex escape would otherwise take in the letters a that
    // follow it.
    const decode_case cases[] = {
        {"baa", 1},
        {"aba", 64},
        {"aab", 4096},
        {"0aa", 52},
        {"9aa", 61},
        {"Zaa", 51},
        {"Aaa", 26},
        {"_aa", 62},
        {"/aa", 63},
        {"///", 262143},
        {"baaXYZ", 1},
        {"ab", -1},
        {"", -1},
        {"a-b", -1},
        {"aa.", -1},
        {"\xe9"
         "aa",
         -1},
    };
    for (const decode_case &c : cases) EXPECT_EQ(decode_srun_index(c.text), c.index) << '"' << c.text << '"';
}

TEST(SessionIndex, FromCookiesThenPath) {
    struct header {
        const char *name;
        const char *value;
    };
    struct session_case {
        const char *name;
        std::vector<header> headers;
        const char *uri; // the target as received
        int index;
    };
    const session_case cases[] = {
        {"cookie", {{"Cookie", "JSESSIONID=baaXq"}}, "/app/x", 1},
        {"cookie name in any case", {{"cOOKIE", "JSESSIONID=abaQ"}}, "/app/x", 64},
        {"marker inside a longer value", {{"Cookie", "a=1; JSESSIONID=0aa7"}}, "/", 52},
        {"lower-case marker in a cookie is not one", {{"Cookie", "jsessionid=baa"}}, "/", -1},
        {"only the first marker of a value counts", {{"Cookie", "JSESSIONID=a-b; JSESSIONID=baa"}}, "/", -1},
        {"next Cookie header is still searched",
         {{"Cookie", "JSESSIONID=a-b; JSESSIONID=baa"}, {"Cookie", "JSESSIONID=caa"}},
         "/",
         2},
        {"too short", {{"Cookie", "JSESSIONID=ba"}}, "/", -1},
        {"other header names do not count", {{"X-Cookie", "JSESSIONID=baa"}}, "/", -1},
        {"path parameter", {}, "/app/x;jsessionid=daa", 3},
        {"path after an invalid cookie", {{"Cookie", "JSESSIONID=!!!"}}, "/a;jsessionid=eaa", 4},
        {"cookie before path", {{"Cookie", "JSESSIONID=faa"}}, "/a;jsessionid=eaa", 5},
        {"path marker needs lower case", {}, "/app/x;JSESSIONID=daa", -1},
        {"path marker needs the semicolon", {}, "/app/jsessionid=daa", -1},
        {"only the last segment's parameter", {}, "/app/x;jsessionid=daa/y", -1},
        {"the last of the segment's parameters", {}, "/a;jsessionid=baa;v=1;jsessionid=caa", 2},
        {"among other parameters", {}, "/a;v=1;jsessionid=caa;w", 2},
        {"an absolute target", {}, "http://host/a;jsessionid=daa?q=1", 3},
        {"not in the query", {}, "/a?x;jsessionid=daa", -1},
        {"an encoded semicolon is part of the name", {}, "/a%3Bjsessionid=daa", -1},
    };
    pool *p = host_test_pool();
    for (const session_case &c : cases) {
        SCOPED_TRACE(c.name);
        request_rec r = {};
        r.pool = p;
        r.headers_in = ap_make_table(p, 4);
        for (const header &h : c.headers) ap_table_add(r.headers_in, h.name, h.value);
        r.unparsed_uri = ap_pstrdup(p, c.uri);
        request_view view = {};
        view.host = reinterpret_cast<host_request *>(&r);
        view.unparsed_uri = r.unparsed_uri;
        EXPECT_EQ(session_srun_index(&view), c.index);
    }
    ap_destroy_pool(p);
}

TEST(ClientHash, ArithmeticWrapsAround) {
    struct hash_case {
        int32_t counter;
        const char *text;
        uint32_t now;
        int32_t random_value;
        int32_t hash;
    };
    // With an empty text the sum is random + 529 * now + 23 * counter in 32 bits, and a negative
    // sum is then negated. For counter 1 and random INT32_MAX, 2147483647 + 23 wraps to
    // -2147483626 and comes out as 2147483626. INT32_MIN has no positive counterpart and stays
    // negative, so a caller cannot take the result to be at least 0.
    const hash_case cases[] = {
        {0, "", 0, 0, 0},
        {1, "", 0, 0, 23},
        {0, "a", 0, 0, 97},
        {0, "ab", 0, 0, 97 * 23 + 98},
        {0, "\xff", 0, 0, 1},             // bytes count as signed
        {0, "", 0, -5, 5},                // negative results are negated
        {0, "", 0, INT32_MIN, INT32_MIN}, // except the most negative one
        {0, "", 0xFFFFFFFFu, 1000, 471},  // now * 529 wraps
        {1, "", 0, INT32_MAX, 2147483626},
        {INT32_MAX, "", 0, 0, 2147483625},
    };
    for (const hash_case &c : cases) {
        hash_counter = c.counter;
        EXPECT_EQ(client_hash(c.text, c.now, c.random_value), c.hash)
            << "counter " << c.counter << " text '" << c.text << "'";
        // Each call moves the shared counter on by one. The expected value is computed unsigned
        // because the INT32_MAX case wraps, and signed overflow would be undefined.
        EXPECT_EQ(hash_counter, (int32_t)((uint32_t)c.counter + 1u));
    }
    hash_counter = 0;
    // The arguments are the same, so only the counter's step between the two calls can make the
    // hashes differ. This is what spreads requests of one client that arrive in the same second.
    EXPECT_NE(client_hash("127.0.0.1", 77, 5), client_hash("127.0.0.1", 77, 5));
}

// One runner of a selection case.
struct runner_setup {
    // True gives the runner a listening socket, false a port that refuses connects at once, so a
    // failed connect costs the test no waiting.
    bool accepts;
    int is_backup;
    int dead_ago;              // seconds since it was marked dead; -1 alive
    bool idle;                 // one fresh idle connection on its stack
    int admin = ADMIN_ENABLED; // as the file or management set it
    bool checked_down = false; // the active checks find it down
    bool starting = false;     // its slow start has just begun: share 0
};

const runner_setup up = {true, 0, -1, false};
const runner_setup down = {false, 0, -1, false};
const runner_setup backup_up = {true, 1, -1, false};
const runner_setup up_idle = {true, 0, -1, true};
const runner_setup draining = {true, 0, -1, false, ADMIN_DRAINING};
const runner_setup draining_idle = {true, 0, -1, true, ADMIN_DRAINING};
const runner_setup disabled = {true, 0, -1, false, ADMIN_DISABLED};
const runner_setup checked_down = {true, 0, -1, false, ADMIN_ENABLED, true};
const runner_setup starting = {true, 0, -1, false, ADMIN_ENABLED, false, true};
const runner_setup starting_idle = {true, 0, -1, true, ADMIN_ENABLED, false, true};
const runner_setup dead_idle = {true, 0, 10, true};

runner_setup dead_for(int seconds, bool accepts = true) {
    return {accepts, 0, seconds, false};
}

// One call of select_srun: the runners in index order, the request's session and hashed start, and
// the state expected afterwards.
struct selection_case {
    const char *name;
    std::vector<runner_setup> runners;
    int session;
    int start;  // hashed start position when no session applies
    int winner; // index of the runner connected, -1 none
    // The dead flag expected of each runner after the selection, in index order. It tells which
    // pass made the choice, because only the last pass marks a refusing runner dead.
    std::vector<int> dead_after;
    // Replaces the runner count after the runners are added, so that slot 0 is filled while the
    // list claims to be empty. -1 leaves the count alone.
    int count_override = -1;
};

// A fixed request time, so that the dead-time cases are exact to the second. It is larger than any
// dead_ago in the table, which keeps the subtraction in configure above zero.
const uint32_t now = 100000;

const selection_case selection_cases[] = {
    {"session names its runner", {up, up}, 1, 0, 1, {0, 0}},
    {"session runner down: upwards with wrap-around", {up, down}, 1, 0, 0, {0, 0}},
    {"even start visits downwards: 2, 1, 0, 3", {down, up, down, up}, -1, 2, 1, {0, 0, 0, 0}},
    {"odd start visits upwards: 1, 2, 3, 0", {up, down, down, up}, -1, 1, 3, {0, 0, 0, 0}},
    {"backups wait while a primary answers", {backup_up, up}, -1, 0, 1, {0, 0}},
    {"backup as last resort marks the primary dead", {down, backup_up}, -1, 0, 1, {1, 0}},
    {"last pass takes backups and primaries in order", {backup_up, down, backup_up}, -1, 1, 2, {0, 1, 0}},
    {"session naming no runner: hashed start, backups included", {backup_up, up}, 7, 0, 0, {0, 0}},
    {"dead runner left alone within its dead time", {dead_for(10), up}, -1, 0, 1, {1, 0}},
    {"dead time ending this second still counts", {dead_for(120), up}, -1, 0, 1, {1, 0}},
    {"dead time passed: tried again", {dead_for(121), up}, -1, 0, 0, {0, 0}},
    {"every runner dead: the last pass still tries them", {dead_for(10), dead_for(5)}, -1, 0, 0, {0, 1}},
    {"nothing answers: all marked dead", {down, down}, -1, 0, -1, {1, 1}},
    {"idle primaries before any new connect", {up, up_idle}, -1, 0, 1, {0, 0}},
    {"a session skips the idle-first pass", {up, up_idle}, 0, 0, 0, {0, 0}},
    {"an idle connection to a runner marked dead: it is alive again", {dead_idle, up}, -1, 0, 0, {0, 0}},
    {"empty list: slot 0 is still tried", {up}, -1, 0, 0, {0}, 0},
    {"draining runner keeps its session", {draining, up}, 0, 0, 0, {0, 0}},
    {"draining runner takes no request without a session", {draining, up}, -1, 0, 1, {0, 0}},
    {"nor its idle connections", {draining_idle, up}, -1, 0, 1, {0, 0}},
    {"another runner's session passes a draining one over", {up, down, draining}, 1, 0, 0, {0, 0, 0}},
    {"only draining runners: a request without a session finds none", {draining}, -1, 0, -1, {0}},
    {"disabled runner takes not even its session", {disabled, up}, 0, 0, 1, {0, 0}},
    {"only a disabled runner: never tried, never marked", {disabled}, 0, 0, -1, {0}},
    {"runner found down by the checks takes nothing", {checked_down, up}, 0, 0, 1, {0, 0}},
    {"slow start at share 0: passed over without a session", {starting, up}, -1, 0, 1, {0, 0}},
    {"also in the idle-first pass", {starting_idle, up_idle}, -1, 0, 1, {0, 0}},
    {"slow start leaves sessions alone", {starting, up}, 0, 0, 0, {0, 0}},
    {"a runner passed over for its slow start is the normal pass's last try",
     {starting, down},
     -1,
     0,
     0,
     {0, 0}},
};

class Selection : public ::testing::Test {
  protected:
    void SetUp() override { p = host_test_pool(); }
    void TearDown() override {
        if (request_pool) ap_destroy_pool(request_pool);
        for (int fd : sockets) close(fd);
        ap_destroy_pool(p);
    }
    server_config *configure(const std::vector<runner_setup> &runners) {
        server_config *config = get_server_config(host_test_server(p, &tessil_module));
        for (const runner_setup &setup : runners) {
            int port = refusing_port();
            if (setup.accepts) {
                int listener = loopback_listener(&port);
                sockets.push_back(listener);
            }
            srun_entry *entry = add_srun(config, "127.0.0.1", port, setup.is_backup, 0);
            EXPECT_NE(entry, nullptr);
            if (setup.dead_ago >= 0) {
                srun_state(entry)->is_dead = 1;
                srun_state(entry)->last_time = now - (uint32_t)setup.dead_ago;
            }
            srun_state(entry)->admin = setup.admin;
            srun_state(entry)->checked_down = setup.checked_down;
            if (setup.starting) {
                entry->slow_start = 10;
                srun_state(entry)->slow_start_ms = unix_now_ms();
            }
            if (setup.idle) {
                srun_stream stream;
                EXPECT_EQ(open_connection(&stream, entry, 5000, 1), 1);
                entry->idle_sockets[entry->idle_count++] = stream.socket;
                sockets.push_back(stream.socket);
                entry->last_used = now;
            }
        }
        return config;
    }
    /* Chooses for a request of session at now with draw; the connection
     * is closed with the request pool, which the next choice replaces. */
    int choose(server_config *config, int session, int32_t draw, srun_stream *stream, runner_choice *choice) {
        if (request_pool) ap_destroy_pool(request_pool);
        request_pool = ap_make_sub_pool(p);
        runner_request ask = request_for(config, session, host_of(request_pool), now, draw, "");
        return open_srun_connection(stream, &ask, choice);
    }
    pool *p = nullptr;
    pool *request_pool = nullptr;
    std::vector<int> sockets;
};

TEST_F(Selection, PassesAndVisitingOrder) {
    for (const selection_case &c : selection_cases) {
        SCOPED_TRACE(c.name);
        server_config *config = configure(c.runners);
        if (c.count_override >= 0) config->srun_count = c.count_override;
        hash_counter = 0;
        // With an empty text and counter 0 the hash is random + now * 529.
        int32_t random_value = (int32_t)((uint32_t)c.start - now * 529u);
        srun_stream stream;
        runner_choice choice;
        int result = choose(config, c.session, random_value, &stream, &choice);
        EXPECT_EQ(result, c.winner >= 0);
        if (result) {
            ASSERT_NE(choice.srun, nullptr);
            EXPECT_EQ(choice.srun->index, c.winner);
            EXPECT_EQ(choice.reused, c.runners[c.winner].idle);
            EXPECT_GE(stream.socket, 0);
            EXPECT_EQ(srun_last_time(choice.srun), now);
        } else {
            EXPECT_EQ(stream.socket, -1);
        }
        for (size_t i = 0; i < c.dead_after.size(); i++)
            EXPECT_EQ(srun_is_dead(&config->sruns[i]), c.dead_after[i]) << "runner " << i;
    }
}

// A lone runner is the start wherever the hash falls, so the hash is not
// made; the counter still counts every start that would have made one, so
// the starts after it are the same with one runner as with several.
TEST_F(Selection, EveryHashedStartIsCountedAlsoWithOneRunner) {
    for (size_t count : {1, 2}) {
        SCOPED_TRACE(std::to_string(count) + " runners");
        server_config *config = configure(std::vector<runner_setup>(count, up));
        srun_stream stream;
        runner_choice choice;
        hash_counter = 0;
        ASSERT_EQ(choose(config, -1, 0, &stream, &choice), 1);
        EXPECT_EQ(hash_counter, 1);
        ASSERT_EQ(choose(config, 0, 0, &stream, &choice), 1); // the session's runner: no hash
        EXPECT_EQ(choice.srun->index, 0);
        EXPECT_EQ(hash_counter, 1);
        ASSERT_EQ(choose(config, 7, 0, &stream, &choice), 1); // a session no runner carries
        EXPECT_EQ(hash_counter, 2);
    }
    hash_counter = 0;
}

TEST_F(Selection, MarkedDeadOnlyByTheLastPass) {
    // A refused normal-pass connect leaves the runner alive; only the
    // blocking last pass marks it dead, as of the request's time.
    server_config *config = configure({down, up});
    srun_stream stream;
    runner_choice choice;
    hash_counter = 0;
    ASSERT_EQ(choose(config, 0, 0, &stream, &choice), 1);
    EXPECT_EQ(choice.srun->index, 1);
    EXPECT_EQ(srun_is_dead(&config->sruns[0]), 0) << "a failed normal-pass connect marked it dead";
    config->sruns[1].port = refusing_port();
    ASSERT_EQ(choose(config, 0, 0, &stream, &choice), 0);
    EXPECT_EQ(srun_is_dead(&config->sruns[0]), 1);
    EXPECT_EQ(srun_last_time(&config->sruns[0]), now);
}

// A connect under way in another request, for longer than a quarter of
// the connect time-out, is overdue: the normal pass passes the runner over
// rather than wait on it too.  One older than the time-out was left by a
// process that died and no longer counts.
TEST_F(Selection, OverdueConnectUnderWayIsPassedOver) {
    struct overdue_case {
        const char *name;
        int64_t began_ms_ago; // -1: no connect under way
        bool tried;
    };
    const overdue_case cases[] = {
        {"none under way", -1, true},
        {"under way, not yet overdue", 100, true},
        {"under way and overdue", 600, false},
        {"left by a process that died", 10000, true},
    };
    for (const overdue_case &c : cases) {
        SCOPED_TRACE(c.name);
        server_config *config = configure({down, up});
        runner_state *state = srun_state(&config->sruns[0]);
        int64_t began = (int64_t)(monotonic_now_us() / 1000) - c.began_ms_ago;
        state->connecting_ms = c.began_ms_ago < 0 ? 0 : began;
        srun_stream stream;
        runner_choice choice;
        ASSERT_EQ(choose(config, 0, 0, &stream, &choice), 1);
        EXPECT_EQ(choice.srun->index, 1);
        // A refused connect is logged (once a second), which a pass-over is not.
        EXPECT_EQ(state->last_warned == now, c.tried);
        // The connect this request made itself is no longer under way.
        if (c.began_ms_ago < 0 || c.began_ms_ago > 1000) {
            EXPECT_EQ(state->connecting_ms, 0);
        }
    }
}

TEST_F(Selection, OpenSrunConnectionRegistersTheSocket) {
    server_config *config = configure({up});
    pool *request_pool = ap_make_sub_pool(p);
    srun_stream stream;
    runner_choice choice;
    runner_request ask = request_for(config, -1, host_of(request_pool), now, 3);
    ASSERT_EQ(open_srun_connection(&stream, &ask, &choice), 1);
    int fd = stream.socket;
    EXPECT_EQ(stream.pool, host_of(request_pool));
    ap_destroy_pool(request_pool);
    EXPECT_FALSE(descriptor_open(fd));

    config->sruns[0].port = refusing_port();
    ask.pool = host_of(p);
    EXPECT_EQ(open_srun_connection(&stream, &ask, &choice), 0);
    EXPECT_EQ(stream.socket, -1);
}

} // namespace
