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

/* Index after the first occurrence of marker in text, or -1. */
int find_srun_index(const char *text, const char *marker) {
    if (!text) return -1;
    const char *found = strstr(text, marker);
    if (!found) return -1;
    return decode_srun_index(found + strlen(marker));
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

/* From the first Cookie header that names a valid index, else from
 * ";jsessionid=" in the path; -1 when neither does. */
int session_srun_index(request_view *r) {
    cookie_search search = {-1};
    request_each_header(r, search_cookie, &search);
    if (search.index >= 0) return search.index;
    return find_srun_index(r->uri, ";jsessionid=");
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

/* Pass 1: idle connections of the primaries only. */
static int idle_primary_pass(srun_stream *stream, server_config *config, const visit_order &order,
                             uint32_t now, host_pool *p) {
    for (int i = 0, at = order.start; i < order.count; i++, at = next_position(order, at)) {
        srun_entry *entry = &config->sruns[at];
        if (!entry->is_backup && reuse_idle_connection(stream, config, entry, now, p)) return 1;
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
    if (!last_pass && __atomic_exchange_n(&entry->last_warned, now, __ATOMIC_RELAXED) == now) return;
    const char *pass = last_pass ? "last-resort" : "normal";
    char text[256];
    if (stream->failure == STREAM_CONNECT_TIMEOUT)
        log_runner(config, entry, LOG_LEVEL_WARNING, "connect timed out in the %s pass", pass);
    else
        log_runner(config, entry, LOG_LEVEL_WARNING, "connect failed in the %s pass: %s", pass,
                   error_text(stream->failure_errno, text, sizeof text));
}

/* Pass 2: idle, else a bounded connect to a runner not left for dead; a
 * request without a session leaves the backups alone.  A bounded connect
 * that timed out marks the runner dead: its host is likely gone, and every
 * request starting at it would wait the connect time-out again. */
static int normal_pass(srun_stream *stream, server_config *config, const visit_order &order, int session,
                       uint32_t now, host_pool *p) {
    for (int i = 0, at = order.start; i < order.count; i++, at = next_position(order, at)) {
        srun_entry *entry = &config->sruns[at];
        if (session < 0 && entry->is_backup) continue;
        if (reuse_idle_connection(stream, config, entry, now, p)) return 1;
        if (srun_left_for_dead(entry, now)) continue;
        if (open_connection(stream, config, entry, p, 0)) {
            mark_srun_alive(stream, entry, now);
            return 1;
        }
        note_connect_failure(config, entry, stream, 0, now);
        if (stream->failure == STREAM_CONNECT_TIMEOUT) mark_srun_dead(config, entry, now);
    }
    return 0;
}

/* Pass 3: every runner with a blocking connect; a failure marks it dead. */
static int last_resort_pass(srun_stream *stream, server_config *config, const visit_order &order,
                            uint32_t now, host_pool *p) {
    for (int i = 0, at = order.start; i < order.count; i++, at = next_position(order, at)) {
        srun_entry *entry = &config->sruns[at];
        if (reuse_idle_connection(stream, config, entry, now, p)) return 1;
        if (open_connection(stream, config, entry, p, 1)) {
            mark_srun_alive(stream, entry, now);
            return 1;
        }
        note_connect_failure(config, entry, stream, 1, now);
        mark_srun_dead(config, entry, now);
    }
    return 0;
}

/* 1 with the stream connected to a runner, 0 when none could be reached. */
int select_srun(srun_stream *stream, server_config *config, int session, const char *text, uint32_t now,
                int32_t random_value, host_pool *p) {
    visit_order order = make_visit_order(config, session, text, now, random_value);
    if (session < 0 && idle_primary_pass(stream, config, order, now, p)) return 1;
    if (normal_pass(stream, config, order, session, now, p)) return 1;
    return last_resort_pass(stream, config, order, now, p);
}

/* 1 with the stream connected and its socket registered with p, so the host
 * closes it if the request dies; 0 with stream->socket -1. */
int open_srun_connection(srun_stream *stream, server_config *config, int session, const char *text,
                         uint32_t now, int32_t random_value, host_pool *p) {
    reset_stream(stream, config, nullptr, p);
    if (!select_srun(stream, config, session, text, now, random_value, p)) return 0;
    note_socket_cleanup(stream->socket, p);
    return 1;
}
