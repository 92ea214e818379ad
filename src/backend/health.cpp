/*
 * health.cpp: active checks of the runners, off the request path, in the
 * background job of each serving process.  A check is claimed in the
 * shared segment, so the server checks a runner once an interval however
 * many processes it runs; its result counts for every process at once.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "backend/backend.h"

const char *const check_outcome_names[CHECK_OUTCOMES] = {"none",      "passed",  "status not 2xx",
                                                         "timed out", "refused", "broken"};

/* ---- the rules ---- */

/* One more in a row, kept well inside its word. */
static int32_t one_more(int32_t *counter) {
    int32_t n = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
    if (n > 1000000) state_store(counter, n = 1000000);
    return n;
}

/* A runner the checks bring back counts as alive for the requests too:
 * its dead flag goes, as when a request reaches it.  1 when it was dead. */
static int revive(srun_entry *entry, int64_t now_ms) {
    runner_state *state = srun_state(entry);
    uint32_t now = (uint32_t)(now_ms / 1000);
    int was_dead = __atomic_exchange_n(&state->is_dead, 0, __ATOMIC_RELAXED);
    if (was_dead) {
        state_store(&state->last_time, now);
        count_time(entry, 0, now);
    }
    begin_slow_start(entry);
    return was_dead;
}

int record_check(server_config *config, srun_entry *entry, int outcome, int64_t now_ms) {
    runner_state *state = srun_state(entry);
    count(&state->checks, 1);
    if (outcome != CHECK_PASS) count(&state->checks_failed, 1);
    state_store(&state->last_outcome, (int32_t)outcome);
    state_store(&state->last_check_ms, now_ms);
    if (outcome == CHECK_PASS) {
        state_store(&state->check_fails, 0);
        int32_t passes = one_more(&state->check_passes);
        if (passes < entry->check_rise) return 0;
        // Whichever process sees the word change says so; the others don't.
        if (srun_checked_down(entry) && __atomic_exchange_n(&state->checked_down, 0, __ATOMIC_RELAXED)) {
            log_runner(config, entry, LOG_LEVEL_NOTICE, "up: %d checks passed", (int)passes);
            revive(entry, now_ms);
            return 1;
        }
        // A runner that requests left for dead need not wait out its dead
        // time once the checks see it answer: that is what they are for.
        if (srun_is_dead(entry) && revive(entry, now_ms)) {
            log_runner(config, entry, LOG_LEVEL_NOTICE, "alive again: %d checks passed", (int)passes);
            return 1;
        }
        return 0;
    }
    state_store(&state->check_passes, 0);
    int32_t fails = one_more(&state->check_fails);
    if (fails < entry->check_fall || srun_checked_down(entry)) return 0;
    if (__atomic_exchange_n(&state->checked_down, 1, __ATOMIC_RELAXED)) return 0;
    int shown = outcome > CHECK_NONE && outcome < CHECK_OUTCOMES ? outcome : CHECK_BROKEN;
    log_runner(config, entry, LOG_LEVEL_ERROR, "down: %d checks failed (last: %s)", (int)fails,
               check_outcome_names[shown]);
    return 1;
}

/* ---- the claim ---- */

static int64_t interval_ms(const srun_entry *entry) {
    return (int64_t)entry->check_interval * 1000;
}

/* How far a claim pushes the next check: an interval, or, when a check may
 * last longer than that, its whole time-out and a second to spare, so that
 * no second check starts while the first is still under way. */
static int64_t lease_ms(const srun_entry *entry) {
    int64_t timeout = (int64_t)entry->check_timeout * 1000;
    return interval_ms(entry) > timeout ? interval_ms(entry) : timeout + 1000;
}

int claim_check(srun_entry *entry, int64_t now_ms, int64_t *claimed_until) {
    if (entry->check_interval <= 0) return 0;
    runner_state *state = srun_state(entry);
    int64_t due = state_load(&state->check_due_ms);
    int64_t lease = lease_ms(entry);
    // A due time further off than a lease is stale: from another setting
    // before a restart, or a clock that went back.
    if (due > now_ms && due - now_ms <= lease) return 0;
    int64_t until = now_ms + lease;
    if (!__atomic_compare_exchange_n(&state->check_due_ms, &due, until, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
        return 0;
    *claimed_until = until;
    return 1;
}

/* After a check claimed at started_ms ended at ended_ms: the next one an
 * interval after the claim, or now when the check took longer.  Left alone
 * when another process has claimed since (it can't have, but a clock may
 * jump). */
static void release_check(srun_entry *entry, int64_t claimed_until, int64_t started_ms, int64_t ended_ms) {
    int64_t next = started_ms + interval_ms(entry);
    if (next < ended_ms) next = ended_ms;
    if (next == claimed_until) return;
    __atomic_compare_exchange_n(&srun_state(entry)->check_due_ms, &claimed_until, next, false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

/* ---- one check ---- */

/* A check's connection: every wait bounded by one deadline, the check's
 * time-out, whatever the runner does. */
struct check_link {
    int fd;
    int64_t deadline_ms; /**< monotonic */
    char buffer[4096];
    int offset, length;
    int outcome; /**< CHECK_PASS until something fails */
    int status;  /**< the answer's status; 200 until one comes */
    int error;   /**< errno of a failed connect, send or receive; 0 none */
};

static int64_t monotonic_ms(void) {
    return (int64_t)(monotonic_now_us() / 1000);
}

/* 0 once the link failed (its outcome says how), else 1. */
static int fail(check_link *link, int outcome, int error) {
    if (link->outcome == CHECK_PASS) {
        link->outcome = outcome;
        link->error = error;
    }
    return 0;
}

static int await(check_link *link, int for_write) {
    int64_t left = link->deadline_ms - monotonic_ms();
    if (left <= 0) return fail(link, CHECK_TIMEOUT, 0);
    int ready = wait_socket(link->fd, for_write, (long)left);
    if (ready > 0) return 1;
    return ready == 0 ? fail(link, CHECK_TIMEOUT, 0) : fail(link, CHECK_BROKEN, errno);
}

static int send_all(check_link *link, const char *bytes, int n) {
    for (int sent = 0; sent < n;) {
        ssize_t done = send(link->fd, bytes + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (done > 0) {
            sent += (int)done;
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await(link, 1)) return 0;
        } else {
            return fail(link, CHECK_BROKEN, done < 0 ? errno : 0);
        }
    }
    return 1;
}

static int fill(check_link *link) {
    for (;;) {
        ssize_t got = recv(link->fd, link->buffer, sizeof link->buffer, 0);
        if (got > 0) {
            link->offset = 0;
            link->length = (int)got;
            return 1;
        }
        if (got == 0) return fail(link, CHECK_BROKEN, 0);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(link, CHECK_BROKEN, errno);
        if (!await(link, 0)) return 0;
    }
}

/* n bytes into dest, or past them with dest null: 1, or 0 on failure. */
static int take(check_link *link, char *dest, int n) {
    while (n > 0) {
        if (link->offset >= link->length && !fill(link)) return 0;
        int part = link->length - link->offset < n ? link->length - link->offset : n;
        if (dest) {
            memcpy(dest, link->buffer + link->offset, (size_t)part);
            dest += part;
        }
        link->offset += part;
        n -= part;
    }
    return 1;
}

/* Appends a packet to out (size bytes, *used filled): 0 when it does not fit. */
static int put_packet(char *out, int size, int *used, int code, const char *text, size_t length) {
    if (length > PACKET_MAX_LENGTH || (size_t)(size - *used) < 4 + length) return 0;
    frame_packet_header(out + *used, code, length);
    memcpy(out + *used + 4, text, length);
    *used += 4 + (int)length;
    return 1;
}

static int put_text(char *out, int size, int *used, int code, const char *text) {
    return put_packet(out, size, used, code, text, strlen(text));
}

/* The GET of the check URI as a request of a client on this host would
 * come: request line, server (the default virtual host of a servlet
 * engine, "localhost"), client and runner index, a Host header, the end.
 * Bytes in out, or 0 when they don't fit. */
static int encode_check(const srun_entry *entry, char *out, int size) {
    const char *uri = entry->check_uri;
    size_t path = strcspn(uri, "?");
    char index[24];
    char *index_text = decimal_digits(index + sizeof index - 1, (unsigned long long)entry->index);
    index[sizeof index - 1] = '\0';
    int used = 0;
    int ok = put_text(out, size, &used, CODE_PROTOCOL, "HTTP/1.1") &&
             put_text(out, size, &used, CODE_METHOD, "GET") &&
             put_packet(out, size, &used, CODE_URI, uri, path) &&
             (uri[path] == '\0' || put_text(out, size, &used, CODE_QUERY, uri + path + 1)) &&
             put_text(out, size, &used, CODE_SERVER_NAME, "localhost") &&
             put_text(out, size, &used, CODE_SERVER_PORT, "80") &&
             put_text(out, size, &used, CODE_REMOTE_HOST, "127.0.0.1") &&
             put_text(out, size, &used, CODE_REMOTE_ADDR, "127.0.0.1") &&
             put_text(out, size, &used, CODE_REMOTE_PORT, "0") &&
             put_text(out, size, &used, CODE_SRUN_INDEX, index_text) &&
             put_text(out, size, &used, CODE_HEADER, "Host") &&
             put_text(out, size, &used, CODE_VALUE, "localhost") &&
             put_text(out, size, &used, CODE_HEADER, "User-Agent") &&
             put_text(out, size, &used, CODE_VALUE, "tessil-check") &&
             put_packet(out, size, &used, CODE_END, "", 0);
    return ok ? used : 0;
}

/* The status of a status line ("HTTP/1.1 503 ..."), or 0. */
static int status_of(const char *line) {
    const char *space = strchr(line, ' ');
    if (!space || strspn(space + 1, "0123456789") != 3) return 0;
    return (space[1] - '0') * 100 + (space[2] - '0') * 10 + (space[3] - '0');
}

/* Reads the answer to its end ('Z' or 'X'), its status kept, the rest
 * dropped: the code it ended with, or 0 on failure. */
static int read_answer(check_link *link) {
    for (;;) {
        char head[4];
        if (!take(link, head, 4)) return 0;
        int code = (unsigned char)head[0];
        int length = ((unsigned char)head[1] << 16) | ((unsigned char)head[2] << 8) | (unsigned char)head[3];
        if (code == 0) return fail(link, CHECK_BROKEN, 0);
        if (code == CODE_STATUS) {
            char line[256];
            int kept = length < (int)sizeof line - 1 ? length : (int)sizeof line - 1;
            if (!take(link, line, kept) || !take(link, nullptr, length - kept)) return 0;
            line[kept] = '\0';
            link->status = status_of(line);
            if (link->status == 0) return fail(link, CHECK_BROKEN, 0);
        } else if (!take(link, nullptr, length)) {
            return 0;
        }
        if (code == CODE_END || code == CODE_QUIT) return code;
    }
}

/* The GET exchange over the link: the outcome is left in it. */
static void exchange(check_link *link, const srun_entry *entry) {
    char request[TESSIL_WORK_SIZE];
    int n = encode_check(entry, request, sizeof request);
    if (n == 0) {
        fail(link, CHECK_BROKEN, 0);
        return;
    }
    if (!send_all(link, request, n)) return;
    int end = read_answer(link);
    if (end == 0) return;
    if (end == CODE_END) send_quit(link->fd); // the runner would keep the connection for the next request
    if (link->status < 200 || link->status > 299) fail(link, CHECK_STATUS, 0);
}

/* One line at the level a check failure deserves: the state changes say
 * the rest at their own level. */
static void log_failure(server_config *config, const srun_entry *entry, const check_link *link) {
    char text[128];
    if (link->outcome == CHECK_STATUS)
        log_runner(config, entry, LOG_LEVEL_INFO, "check %s: status %d", entry->check_uri, link->status);
    else
        log_runner(config, entry, LOG_LEVEL_INFO, "check failed: %s%s%s", check_outcome_names[link->outcome],
                   link->error ? ": " : "", link->error ? error_text(link->error, text, sizeof text) : "");
}

int check_runner(server_config *config, srun_entry *entry) {
    check_link link = {};
    link.outcome = CHECK_PASS;
    link.status = 200;
    long timeout_ms = (long)(entry->check_timeout > 0 ? entry->check_timeout : 1) * 1000;
    link.deadline_ms = monotonic_ms() + timeout_ms;
    sockaddr_in address = runner_address(entry);
    link.fd = connect_blocking(&address, timeout_ms);
    if (link.fd < 0) {
        int error = errno;
        fail(&link, error == ETIMEDOUT ? CHECK_TIMEOUT : CHECK_REFUSED, error);
    } else {
        if (entry->check_uri)
            exchange(&link, entry);
        else
            send_quit(link.fd);
        close_socket(link.fd);
    }
    if (link.outcome != CHECK_PASS && !background_stopping()) log_failure(config, entry, &link);
    return link.outcome;
}

/* ---- the rounds ---- */

#define CHECKED_SERVERS 256 /* server records one process checks for */

namespace {
// The records this process checks for: set at child init, read by the
// background job alone, forgotten at child exit.
server_config *watched[CHECKED_SERVERS];
int watched_count;
} // namespace

int config_has_checks(const server_config *config) {
    for (int i = 0; i < config->srun_count; i++)
        if (config->sruns[i].check_interval > 0) return 1;
    return 0;
}

void watch_checks(server_config *config) {
    if (!config_has_checks(config)) return;
    if (watched_count < CHECKED_SERVERS) {
        watched[watched_count++] = config;
        return;
    }
    static int warned; // once a process
    if (!warned++)
        server_log(config->server, LOG_LEVEL_WARNING, "the runners of more than %d servers are not checked",
                   CHECKED_SERVERS);
}

int checks_watched(void) {
    return watched_count;
}

void forget_checks(void) {
    watched_count = 0;
}

/* entry's check, when it is due and this process claims it. */
static void check_if_due(server_config *config, srun_entry *entry) {
    int64_t started = unix_now_ms();
    int64_t claimed_until;
    if (!claim_check(entry, started, &claimed_until)) return;
    int outcome = check_runner(config, entry);
    int64_t ended = unix_now_ms();
    if (background_stopping()) {
        // Cut short by the stop, it says nothing of the runner: the next
        // process (or generation) checks it at once.
        __atomic_compare_exchange_n(&srun_state(entry)->check_due_ms, &claimed_until, ended, false,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        return;
    }
    record_check(config, entry, outcome, ended);
    release_check(entry, claimed_until, started, ended);
}

long run_checks(void *) {
    const int64_t longest = 60000; // a pause that outlives a change of another process's claim
    int64_t next = unix_now_ms() + longest;
    for (int s = 0; s < watched_count; s++) {
        server_config *config = watched[s];
        for (int i = 0; i < config->srun_count; i++) {
            if (background_stopping()) return 1;
            srun_entry *entry = &config->sruns[i];
            if (entry->check_interval <= 0) continue;
            check_if_due(config, entry);
            int64_t due = state_load(&srun_state(entry)->check_due_ms);
            if (due < next) next = due;
        }
    }
    int64_t pause = next - unix_now_ms();
    return pause < 10 ? 10 : pause > longest ? longest : (long)pause;
}

/* A runner whose checks are switched off can't stay found down by them. */
void settle_checks(server_config *config) {
    for (int i = 0; i < srun_slots(config); i++) {
        srun_entry *entry = &config->sruns[i];
        if (entry->check_interval > 0) continue;
        runner_state *state = srun_state(entry);
        state_store(&state->check_passes, 0);
        state_store(&state->check_fails, 0);
        if (__atomic_exchange_n(&state->checked_down, 0, __ATOMIC_RELAXED))
            log_runner(config, entry, LOG_LEVEL_NOTICE, "up: its checks are off");
    }
}
