/*
 * selection.cpp: the choice of a runner for a request: session affinity,
 * a hashed start, idle connections before new ones, primaries before
 * backups, dead times, and a blocking last resort.
 */
#include <string.h>

#include "backend/backend.h"

int32_t hash_counter = 0;

/* 0..63 for a character of a runner index, -1 for any other. */
static int index_char_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return 26 + (c - 'A');
    if (c >= '0' && c <= '9') return 52 + (c - '0');
    if (c == '_') return 62;
    if (c == '/') return 63;
    return -1;
}

/* Runner index in the first three characters of text (least significant
 * first), or -1 when fewer than three valid characters follow. */
int decode_srun_index(const char *text) {
    int value = 0;
    for (int i = 0; i < 3; i++) {
        int digit = index_char_value(text[i]); // stops at the terminator
        if (digit < 0) return -1;
        value += digit << (6 * i);
    }
    return value;
}

/* Index in the session parameter of the last segment of target's path,
 * or -1: the one session the runner is told of (a parameter of an earlier
 * segment is not forwarded). */
int find_srun_index(const char *target) {
    size_t length = 0;
    const char *parameters = target_parameters(target, &length);
    return parameters_srun_index(parameters, length);
}

int parameters_srun_index(const char *parameters, size_t parameters_length) {
    if (!parameters) return -1;
    size_t value_length = 0;
    const char *value = session_parameter(parameters, parameters_length, &value_length);
    return value && value_length >= 3 ? decode_srun_index(value) : -1;
}

/* Each comma-separated part of a Cookie value counts as a header of its
 * own: a server that joins repeated headers with ", " (Apache 2.4) then
 * decides as one that keeps them apart.  A cookie holds no comma. */
int cookie_srun_index(const char *value) {
    static const char marker[] = "JSESSIONID=";
    for (const char *part = value; part; part = strchr(part, ',')) {
        if (*part == ',') part++;
        size_t part_length = strcspn(part, ",");
        const char *found = (const char *)memmem(part, part_length, marker, sizeof marker - 1);
        int index = found ? decode_srun_index(found + sizeof marker - 1) : -1;
        if (index >= 0) return index;
    }
    return -1;
}

static int search_cookie(void *ctx, const char *name, const char *value) {
    int *index = (int *)ctx;
    if (!value || !header_named(name, "cookie")) return 1;
    *index = cookie_srun_index(value);
    return *index < 0;
}

/* From the first Cookie header that names a valid index, else from the
 * session parameter of the path as the client sent it (the decided path
 * holds none); -1 when neither does. */
int session_srun_index(request_view *r) {
    int index = -1;
    request_each_header(r, search_cookie, &index);
    if (index >= 0) return index;
    return find_srun_index(r->unparsed_uri);
}

/* A start value, >= 0 except for the most negative value.  32-bit wrap-around
 * is intended; the per-process counter makes equal inputs spread, and
 * counts once per call also when threads call at once. */
int32_t client_hash(const char *text, uint32_t now, int32_t random_value) {
    uint32_t counter = (uint32_t)__atomic_fetch_add(&hash_counter, 1, __ATOMIC_RELAXED);
    uint32_t h = (uint32_t)random_value + now * 529u + counter * 23u;
    for (const char *c = text ? text : ""; *c; c++) h = h * 23u + (uint32_t)(int32_t)(signed char)*c;
    int32_t value = (int32_t)h;
    return value < 0 ? (int32_t)(0u - h) : value;
}

/* ---- balancing methods ---- */

/* Where the hashed start falls: each runner takes as many of the hash's
 * values as its weight, so equal weights give the plain hash modulo the
 * count. */
static int weighted_start(const runner_request *ask, const runner_list *runners) {
    int count = runners->count;
    int32_t hash = client_hash(ask->client, ask->now, ask->draw);
    long long total = 0;
    for (int i = 0; i < count; i++) total += runner_at(runners, i)->weight;
    if (total == count) {
        int start = hash % count;
        return start < 0 ? -start : start;
    }
    long long at = hash % total;
    if (at < 0) at = -at;
    for (int i = 0; i < count; i++) {
        at -= runner_at(runners, i)->weight;
        if (at < 0) return i;
    }
    return count - 1;
}

/* The hashed start: a request with a session starts at the runner that
 * carries its index, any other at a position the client hash gives (by
 * weight); from an even start the runners are visited downwards, from an
 * odd one upwards, each once, with wrap-around. */
static void hashed_order(const runner_request *ask, const runner_list *runners, int *order) {
    int count = runners->count;
    int start = -1;
    for (int i = 0; ask->session >= 0 && i < count; i++) {
        if (runner_at(runners, i)->index == ask->session) {
            start = i;
            break;
        }
    }
    if (start < 0 && count == 1) {
        // Wherever the hash falls, one runner is the start: the hash is not
        // made, but the counter counts it, so later starts stay the same.
        __atomic_fetch_add(&hash_counter, 1, __ATOMIC_RELAXED);
        start = 0;
    }
    if (start < 0) start = weighted_start(ask, runners);
    int step = start % 2 == 0 ? count - 1 : count + 1;
    for (int i = 0, at = start; i < count; i++, at = (int)(((long long)at + step) % count)) order[i] = at;
}

/* What a method sorts the runners by, lowest first; weights divide it,
 * compared crosswise so that no division rounds. */
struct busy_key {
    int refused;         /**< 1: a connect to it failed this second */
    long long primary;   /**< what the method goes by */
    long long secondary; /**< what breaks its ties before the hashed order does */
    int weight;
};

static int less_busy(const busy_key &a, const busy_key &b) {
    if (a.refused != b.refused) return a.refused < b.refused;
    long long left = a.primary * b.weight, right = b.primary * a.weight;
    if (left != right) return left < right;
    return a.secondary * b.weight < b.secondary * a.weight;
}

/* The hashed order, then a stable sort by key: ties keep the hashed
 * order, so a quiet server spreads as the hashed start does.  The
 * session's runner stays first. */
static void sort_by(const runner_request *ask, const runner_list *runners, int *order,
                    busy_key (*key_of)(const srun_entry *, uint32_t)) {
    int count = runners->count;
    hashed_order(ask, runners, order);
    int first = ask->session >= 0 && count > 0 && runner_at(runners, order[0])->index == ask->session ? 1 : 0;
    busy_key on_stack[16];
    busy_key *keys =
        count <= 16 ? on_stack : (busy_key *)mem_alloc(ask->pool, sizeof(busy_key) * (size_t)count);
    for (int i = first; i < count; i++) keys[i] = key_of(runner_at(runners, order[i]), ask->now);
    for (int i = first + 1; i < count; i++) {
        busy_key key = keys[i];
        int at = order[i], j = i;
        for (; j > first && less_busy(key, keys[j - 1]); j--) {
            keys[j] = keys[j - 1];
            order[j] = order[j - 1];
        }
        keys[j] = key;
        order[j] = at;
    }
}

/* A runner that refuses has nothing in flight, so it would come first for
 * every request: after a failed connect it goes last for the rest of that
 * second, and the next second's first request tries it again. */
static int refused_now(const srun_entry *entry, uint32_t now) {
    return runner_failing(entry, nullptr, nullptr) && state_load(&srun_state(entry)->last_warned) == now;
}

/* Fewest requests in flight over every process of the server, by weight. */
static busy_key in_flight_key(const srun_entry *entry, uint32_t now) {
    long long n = srun_in_flight(entry);
    return {refused_now(entry, now), n, n, entry->weight};
}

static void least_busy_order(const runner_request *ask, const runner_list *runners, int *order) {
    sort_by(ask, runners, order, in_flight_key);
}

/* The load the runner reported, by weight; ties (a quiet server's) by the
 * requests in flight.  A stale report still counts, but below full: it is
 * what is known. */
static busy_key reported_key(const srun_entry *entry, uint32_t now) {
    int fresh;
    long long load = srun_reported_load(entry, now, &fresh);
    if (!fresh && load >= LOAD_FULL) load = LOAD_FULL - 1;
    return {refused_now(entry, now), load, srun_in_flight(entry), entry->weight};
}

static void reported_load_order(const runner_request *ask, const runner_list *runners, int *order) {
    sort_by(ask, runners, order, reported_key);
}

// The methods that go by the runners' traffic take no idle connection out
// of their order: an idle one elsewhere would undo the choice.
const balance_method balance_methods[BALANCE_METHODS] = {
    {"hashed", 1, 0, hashed_order,
     "the session's runner, else a hashed start by weight; idle connections first while weights are equal"},
    {"least-busy", 0, 1, least_busy_order, "fewest requests in flight over every process, by weight"},
    {"reported-load", 0, 1, reported_load_order, "the lowest load the runners report, by weight"},
};

const balance_method *balance_method_named(const char *name) {
    for (const balance_method &method : balance_methods)
        if (name && strcmp(method.name, name) == 0) return &method;
    return nullptr;
}

const balance_method *server_balance_method(const server_config *config) {
    return config->method ? config->method : &balance_methods[0];
}

/* ---- the passes that get a connection in the method's order ---- */

/* One choice: the request, its runners and their order, the stream it fills. */
struct choosing {
    const runner_request *ask;
    const runner_list *runners;
    const int *order;
    int count;
    srun_stream *stream;
    runner_choice *choice;
};

static srun_entry *at(const choosing &c, int i) {
    return runner_at(c.runners, c.order[i]);
}

/* A connection was obtained: the stream is bound to entry. */
static int obtained(const choosing &c, srun_entry *entry, int reused) {
    c.choice->srun = entry;
    c.choice->reused = reused;
    runner_connected(c.ask->config, entry, c.ask->now);
    return 1;
}

static int reuse_idle(const choosing &c, srun_entry *entry) {
    return !c.ask->fresh_only && reuse_idle_connection(c.stream, c.ask->config, entry, c.ask->now) &&
           obtained(c, entry, 1);
}

/* A new connection to entry (blocking: bounded only as every wait is). */
static int connect_new(const choosing &c, srun_entry *entry, int blocking) {
    c.choice->srun = entry; // named in the log notes should no runner be reached
    if (!open_connection(c.stream, entry, c.ask->wait_ms, blocking)) return 0;
    note_connection_used(c.ask->config, entry, c.ask->now);
    return obtained(c, entry, 0);
}

/* A bounded connect, passed over when another request's connect to the
 * runner is overdue. */
static int connect_normal(const choosing &c, srun_entry *entry) {
    int own;
    if (runner_connect_begins(entry, &own)) return 0;
    int connected = connect_new(c, entry, 0);
    runner_connect_ended(entry, own);
    if (!connected)
        runner_connect_failed(c.ask->config, entry, c.stream->failure, c.stream->failure_errno, 0,
                              c.ask->now);
    return connected;
}

/* Pass 1: idle connections of the primaries only. */
static int idle_primary_pass(const choosing &c) {
    for (int i = 0; i < c.count; i++) {
        srun_entry *entry = at(c, i);
        int verdict = runner_may_take(entry, c.ask);
        if (!entry->is_backup && (verdict == RUNNER_TAKES || verdict == RUNNER_RESTS) && reuse_idle(c, entry))
            return 1;
    }
    return 0;
}

/* Pass 2: idle, else a bounded connect to a runner not left for dead; a
 * request without a session leaves the backups alone.  A runner in its
 * slow start that the draw passed over is kept as the pass's last try, so
 * a runner's slow start never sends a request to the last resort. */
static int normal_pass(const choosing &c) {
    srun_entry *passed_over = nullptr;
    for (int i = 0; i < c.count; i++) {
        srun_entry *entry = at(c, i);
        if (c.ask->session < 0 && entry->is_backup) continue;
        int verdict = runner_may_take(entry, c.ask);
        if (verdict == RUNNER_REFUSES || verdict == RUNNER_SHUNNED) continue;
        if (verdict == RUNNER_HOLDS_BACK) {
            if (!passed_over) passed_over = entry;
            continue;
        }
        if (reuse_idle(c, entry)) return 1;
        if (verdict == RUNNER_TAKES && connect_normal(c, entry)) return 1;
    }
    if (!passed_over) return 0;
    if (reuse_idle(c, passed_over)) return 1;
    return !srun_left_for_dead(passed_over, c.ask->now) && connect_normal(c, passed_over);
}

/* Pass 3: every runner that admits the request, with a blocking connect; a
 * failure marks it dead. */
static int last_resort_pass(const choosing &c) {
    for (int i = 0; i < c.count; i++) {
        srun_entry *entry = at(c, i);
        int verdict = runner_may_take(entry, c.ask);
        if (verdict == RUNNER_REFUSES) continue;
        if (verdict != RUNNER_SHUNNED && reuse_idle(c, entry)) return 1;
        if (connect_new(c, entry, 1)) return 1;
        runner_connect_failed(c.ask->config, entry, c.stream->failure, c.stream->failure_errno, 1,
                              c.ask->now);
    }
    return 0;
}

/* Weights that differ are kept: the runner the order puts first is taken,
 * idle connection or not, or an idle one elsewhere would take its share. */
static int choose(const choosing &c, const balance_method *method) {
    if (c.ask->session < 0 && method->idle_first && !c.runners->weighted && idle_primary_pass(c)) return 1;
    if (normal_pass(c)) return 1;
    return last_resort_pass(c);
}

/* The method orders into a small area of the stack, or into the request's
 * pool for a long list of runners. */
#define ORDER_ON_STACK 16

int open_srun_connection(srun_stream *stream, const runner_request *ask, runner_choice *choice) {
    server_config *config = ask->config;
    const balance_method *method = server_balance_method(config);
    runner_list runners;
    list_runners(config, ask->pool, &runners);
    int count = runners.count;
    int on_stack[ORDER_ON_STACK];
    int *order = count <= ORDER_ON_STACK
                     ? on_stack
                     : (int *)mem_alloc(ask->pool, sizeof(int) * (size_t)(count ? count : 1));
    if (count > 0) method->order(ask, &runners, order);
    // The stream starts unconnected, so it ends so also when no runner
    // would take the request.
    stream_attach(stream, -1, ask->pool, ask->wait_ms);
    *choice = runner_choice{};
    runner_session_seen(runner_with_index(&runners, ask->session));
    if (!choose({ask, &runners, order, count, stream, choice}, method)) return 0;
    note_socket_cleanup(stream->socket, ask->pool);
    return 1;
}
