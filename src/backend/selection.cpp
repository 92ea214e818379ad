/*
 * selection.cpp: the choice of a runner for a request: session affinity,
 * a hashed start, idle connections before new ones, primaries before
 * backups, dead times, and a blocking last resort.
 */
#include <string.h>
#include <strings.h>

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
    const char *path = target_path(target, &length);
    if (!path) return -1;
    size_t parameters_length = 0;
    const char *parameters = last_segment_parameters(path, length, &parameters_length);
    if (!parameters) return -1;
    size_t value_length = 0;
    const char *value = session_parameter(parameters, parameters_length, &value_length);
    return value && value_length >= 3 ? decode_srun_index(value) : -1;
}

struct cookie_search {
    int index; /**< found index, or -1 */
};

/* Each comma-separated part of a Cookie value counts as a header of its
 * own: a server that joins repeated headers with ", " (Apache 2.4) then
 * decides as one that keeps them apart.  A cookie holds no comma. */
static int search_cookie(void *ctx, const char *name, const char *value) {
    cookie_search *search = (cookie_search *)ctx;
    if (!value || strcasecmp(name, "Cookie") != 0) return 1;
    static const char marker[] = "JSESSIONID=";
    for (const char *part = value; part; part = strchr(part, ',')) {
        if (*part == ',') part++;
        size_t part_length = strcspn(part, ",");
        const char *found = (const char *)memmem(part, part_length, marker, sizeof marker - 1);
        if (found) search->index = decode_srun_index(found + sizeof marker - 1);
        if (search->index >= 0) return 0;
    }
    return 1;
}

/* From the first Cookie header that names a valid index, else from the
 * session parameter of the path as the client sent it (the decided path
 * holds none); -1 when neither does. */
int session_srun_index(request_view *r) {
    cookie_search search = {-1};
    request_each_header(r, search_cookie, &search);
    if (search.index >= 0) return search.index;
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

/* The order in which one pass visits the runners: from an even start
 * downwards, from an odd one upwards, each runner once, with wrap-around. */
struct visit_order {
    int start; /**< first position visited */
    int step;  /**< count - 1 (down) or count + 1 (up) */
    int count; /**< runners visited */
};

static visit_order make_visit_order(server_config *config, int session, const char *text, uint32_t now,
                                    int32_t random_value) {
    int count = srun_slots(config);
    int start = -1;
    for (int i = 0; session >= 0 && i < count; i++) {
        if (config->sruns[i].index == session) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        start = client_hash(text, now, random_value) % count;
        if (start < 0) start = -start;
    }
    return {start, start % 2 == 0 ? count - 1 : count + 1, count};
}

static int next_position(const visit_order &order, int position) {
    return (int)(((long long)position + order.step) % order.count);
}

/* What one choice of a runner knows besides its visiting order. */
struct choice {
    int session;          /**< runner index the request's session names, or -1 */
    uint32_t now;         /**< the request's time, seconds */
    int64_t now_ms;       /**< wall clock, ms, for slow starts; 0 until needed */
    int32_t random_value; /**< the request's one draw */
    int reuse;            /**< 0: new connections only */
};

/* Whether entry may take the request at all: a disabled runner takes none,
 * a draining one only the requests whose session names it, and one the
 * active checks find down none, so that no client waits on it. */
static int admits(const srun_entry *entry, const choice &c) {
    const runner_state *state = srun_state(entry);
    int admin = state_load(&state->admin);
    if (admin == ADMIN_DISABLED || state_load(&state->checked_down)) return 0;
    if (admin != ADMIN_DRAINING) return 1;
    return c.session == entry->index;
}

/* During its slow start a runner takes the request without a session with
 * the chance of its share: a draw of the request's own, mixed with the
 * runner's index so that each runner draws apart. */
static int within_share(const srun_entry *entry, choice &c) {
    if (c.session >= 0 || !state_load(&srun_state(entry)->slow_start_ms)) return 1;
    if (!c.now_ms) c.now_ms = unix_now_ms();
    double share = slow_start_share(entry, c.now_ms);
    if (share >= 1.0) return 1;
    uint32_t x = (uint32_t)c.random_value ^ ((uint32_t)entry->index * 0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return (double)x < share * 4294967296.0;
}

static int reuse_idle(srun_stream *stream, server_config *config, srun_entry *entry, const choice &c,
                      host_pool *p) {
    return c.reuse && reuse_idle_connection(stream, config, entry, c.now, p);
}

/* Pass 1: idle connections of the primaries only. */
static int idle_primary_pass(srun_stream *stream, server_config *config, const visit_order &order, choice &c,
                             host_pool *p) {
    for (int i = 0, at = order.start; i < order.count; i++, at = next_position(order, at)) {
        srun_entry *entry = &config->sruns[at];
        if (!entry->is_backup && admits(entry, c) && within_share(entry, c) &&
            reuse_idle(stream, config, entry, c, p))
            return 1;
    }
    return 0;
}

/* Counts a failed connect, and logs it: each one of the last pass, and in
 * the normal pass at most one a second per runner, since a runner that
 * refuses is tried again by every request whose visit starts at it. */
static void note_connect_failure(server_config *config, srun_entry *entry, const srun_stream *stream,
                                 int last_pass, uint32_t now) {
    if (runner_counts *figures = runner_figures(entry))
        count(&figures->failures[stream->failure == STREAM_CONNECT_TIMEOUT ? FAIL_CONNECT_TIMEOUT
                                                                           : FAIL_CONNECT_REFUSED],
              1);
    if (!last_pass && __atomic_exchange_n(&srun_state(entry)->last_warned, now, __ATOMIC_RELAXED) == now) return;
    const char *pass = last_pass ? "last-resort" : "normal";
    char text[256];
    if (stream->failure == STREAM_CONNECT_TIMEOUT)
        log_runner(config, entry, LOG_LEVEL_WARNING, "connect timed out in the %s pass", pass);
    else
        log_runner(config, entry, LOG_LEVEL_WARNING, "connect failed in the %s pass: %s", pass,
                   error_text(stream->failure_errno, text, sizeof text));
}

/* A healthy runner accepts within a small part of its connect time-out;
 * a connect under way longer than that is overdue, and one older than the
 * time-out itself was left by a process that died. */
static int64_t overdue_ms(const srun_entry *entry) {
    return entry->connect_timeout > 0 ? (int64_t)entry->connect_timeout * 250 : 500;
}

/* 1 when another request, of any process, has a connect to entry under
 * way and overdue: its host likely vanished, and this request need not
 * wait on it too.  Else 0, and *own says whether this request's connect
 * is now the one under way. */
static int connect_overdue(srun_entry *entry, int *own) {
    runner_state *state = srun_state(entry);
    int64_t now = (int64_t)(monotonic_now_us() / 1000), since = state_load(&state->connecting_ms);
    *own = 0;
    if (since) {
        int64_t age = now - since, overdue = overdue_ms(entry);
        if (age > overdue && age <= 4 * overdue) return 1;
        if (age <= overdue) return 0;
    }
    *own = __atomic_compare_exchange_n(&state->connecting_ms, &since, now ? now : 1, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
    return 0;
}

/* A bounded connect to entry: 1 with the stream connected.  One that timed
 * out marks the runner dead: its host is likely gone, and every request
 * starting at it would wait the connect time-out again. */
static int connect_normal(srun_stream *stream, server_config *config, srun_entry *entry, const choice &c,
                          host_pool *p) {
    int own;
    if (connect_overdue(entry, &own)) return 0;
    int connected = open_connection(stream, config, entry, p, 0);
    if (own) state_store(&srun_state(entry)->connecting_ms, (int64_t)0);
    if (connected) {
        mark_srun_alive(stream, entry, c.now);
        return 1;
    }
    note_connect_failure(config, entry, stream, 0, c.now);
    if (stream->failure == STREAM_CONNECT_TIMEOUT) mark_srun_dead(config, entry, c.now);
    return 0;
}

/* Pass 2: idle, else a bounded connect to a runner not left for dead; a
 * request without a session leaves the backups alone.  A runner in its
 * slow start that the draw passed over is kept as the pass's last try, so
 * a runner's slow start never sends a request to the last resort. */
static int normal_pass(srun_stream *stream, server_config *config, const visit_order &order, choice &c,
                       host_pool *p) {
    srun_entry *passed_over = nullptr;
    for (int i = 0, at = order.start; i < order.count; i++, at = next_position(order, at)) {
        srun_entry *entry = &config->sruns[at];
        if ((c.session < 0 && entry->is_backup) || !admits(entry, c)) continue;
        if (!within_share(entry, c)) {
            if (!passed_over) passed_over = entry;
            continue;
        }
        if (reuse_idle(stream, config, entry, c, p)) return 1;
        if (srun_left_for_dead(entry, c.now)) continue;
        if (connect_normal(stream, config, entry, c, p)) return 1;
    }
    if (!passed_over) return 0;
    if (reuse_idle(stream, config, passed_over, c, p)) return 1;
    return !srun_left_for_dead(passed_over, c.now) && connect_normal(stream, config, passed_over, c, p);
}

/* Pass 3: every runner that admits the request, with a blocking connect; a
 * failure marks it dead. */
static int last_resort_pass(srun_stream *stream, server_config *config, const visit_order &order,
                            const choice &c, host_pool *p) {
    for (int i = 0, at = order.start; i < order.count; i++, at = next_position(order, at)) {
        srun_entry *entry = &config->sruns[at];
        if (!admits(entry, c)) continue;
        if (reuse_idle(stream, config, entry, c, p)) return 1;
        if (open_connection(stream, config, entry, p, 1)) {
            mark_srun_alive(stream, entry, c.now);
            return 1;
        }
        note_connect_failure(config, entry, stream, 1, c.now);
        mark_srun_dead(config, entry, c.now);
    }
    return 0;
}

/* A draining runner shows when a request of one of its sessions last came:
 * the operator waits for that to stop.  Written only while it drains. */
static void note_session(server_config *config, int session) {
    if (session < 0 || session >= srun_slots(config)) return;
    srun_entry *entry = &config->sruns[session];
    if (entry->index == session && srun_admin(entry) == ADMIN_DRAINING)
        state_store(&srun_state(entry)->last_session_ms, unix_now_ms());
}

/* The three passes; the stream starts unconnected, so it ends with socket
 * -1 also when no runner admitted the request. */
static int choose_srun(srun_stream *stream, server_config *config, choice &c, const char *text,
                       host_pool *p) {
    reset_stream(stream, config, nullptr, p);
    visit_order order = make_visit_order(config, c.session, text, c.now, c.random_value);
    note_session(config, c.session);
    if (c.session < 0 && idle_primary_pass(stream, config, order, c, p)) return 1;
    if (normal_pass(stream, config, order, c, p)) return 1;
    return last_resort_pass(stream, config, order, c, p);
}

/* 1 with the stream connected to a runner, 0 when none could be reached. */
int select_srun(srun_stream *stream, server_config *config, int session, const char *text, uint32_t now,
                int32_t random_value, host_pool *p) {
    choice c = {session, now, 0, random_value, 1};
    return choose_srun(stream, config, c, text, p);
}

/* The same, on a new connection only: for a request whose idle connection
 * the runner had closed, when the others of any runner may be as old. */
int select_srun_fresh(srun_stream *stream, server_config *config, int session, const char *text, uint32_t now,
                      int32_t random_value, host_pool *p) {
    choice c = {session, now, 0, random_value, 0};
    return choose_srun(stream, config, c, text, p);
}

/* Chosen by select (with or without idle connections), connected, and
 * registered with p, so the host closes it if the request dies; 0 with
 * stream->socket -1. */
static int open_chosen(srun_stream *stream, server_config *config, int session, const char *text, uint32_t now,
                       int32_t random_value, host_pool *p, int reuse) {
    choice c = {session, now, 0, random_value, reuse};
    if (!choose_srun(stream, config, c, text, p)) return 0;
    note_socket_cleanup(stream->socket, p);
    return 1;
}

int open_srun_connection(srun_stream *stream, server_config *config, int session, const char *text,
                         uint32_t now, int32_t random_value, host_pool *p) {
    return open_chosen(stream, config, session, text, now, random_value, p, 1);
}

int open_fresh_srun_connection(srun_stream *stream, server_config *config, int session, const char *text,
                               uint32_t now, int32_t random_value, host_pool *p) {
    return open_chosen(stream, config, session, text, now, random_value, p, 0);
}
