/*
 * health.cpp: active checks of the runners, off the request path, in the
 * background job of each serving process.  A check is an exchange as a
 * request's is, read by the same relay; its verdict goes to the runner
 * state's owner and counts for every process at once.
 */
#include <errno.h>
#include <string.h>

#include "exchange/exchange.h"
#include "health/health.h"

/* ---- one check ---- */

/* The answer to a check: its status is the exchange's own; the rest of it
 * is read and dropped, and its oddities logged about the runner. */
struct check_answer {
    server_config *config;
};

static void check_status(void *, int, const char *) {}
static void check_header(void *, const char *, const char *, int) {}
static void check_content_type(void *, const char *) {}
static void check_send_header(void *) {}
static int check_write(void *, const char *, int n) {
    return n;
}
static int check_flush(void *) {
    return 0;
}
static void check_progress(void *) {}
static void check_log(void *ctx, const srun_entry *entry, int level, const char *text) {
    log_runner(((check_answer *)ctx)->config, entry, level, "check: %s", text);
}

static int check_trailer(void *, const char *, const char *) {
    return 1;
}

static const answer_sink check_sink = {check_status,      check_header, check_content_type,
                                       check_send_header, check_write,  check_flush,
                                       check_progress,    check_log,    check_trailer};

/* The GET of the check URI as a request of a client on this host would
 * come: request line, server (the default virtual host of a servlet
 * engine, "localhost"), client and runner index, a Host header, the end. */
static void write_check_request(srun_stream *link, const srun_entry *entry) {
    const char *uri = entry->check_uri;
    size_t path = strcspn(uri, "?");
    char index[24];
    char *index_text = decimal_digits(index + sizeof index - 1, (unsigned long long)entry->index);
    index[sizeof index - 1] = '\0';
    write_string_packet(link, CODE_PROTOCOL, "HTTP/1.1");
    write_string_packet(link, CODE_METHOD, "GET");
    write_text_packet(link, CODE_URI, uri, path);
    if (uri[path]) write_string_packet(link, CODE_QUERY, uri + path + 1);
    write_string_packet(link, CODE_SERVER_NAME, "localhost");
    write_string_packet(link, CODE_SERVER_PORT, "80");
    write_string_packet(link, CODE_REMOTE_HOST, "127.0.0.1");
    write_string_packet(link, CODE_REMOTE_ADDR, "127.0.0.1");
    write_string_packet(link, CODE_REMOTE_PORT, "0");
    write_string_packet(link, CODE_SRUN_INDEX, index_text);
    write_string_packet(link, CODE_HEADER, "Host");
    write_string_packet(link, CODE_VALUE, "localhost");
    write_string_packet(link, CODE_HEADER, "User-Agent");
    write_string_packet(link, CODE_VALUE, "tessil-check");
    write_packet(link, CODE_END, "", 0);
}

/* The quit packet over the link, after whatever it still holds (the
 * secret of a check that is a connect alone). */
static void quit_link(srun_stream *link) {
    write_packet(link, CODE_QUIT, "", 0);
    (void)stream_flush(link);
}

/* How an exchange that did not end with an answer failed, as a check. */
static int outcome_of(const srun_exchange *x) {
    switch (exchange_failure(x)) {
    case STREAM_OK:
        if (x->bad_status) return CHECK_BROKEN;
        return x->status >= 200 && x->status <= 299 ? CHECK_PASS : CHECK_STATUS;
    case STREAM_TIMEOUT: return CHECK_TIMEOUT;
    default: return CHECK_BROKEN;
    }
}

/* The GET over the link, to the end of its answer: the outcome. */
static int check_exchange(srun_exchange *x) {
    write_check_request(&x->link, x->srun);
    int end = relay_response(x, CODE_END);
    if (end == CODE_END) quit_link(&x->link); // the runner would keep the connection for the next request
    // A packet of code 0, or none at the end: the frame broke.
    if (end != CODE_END && end != CODE_QUIT && exchange_failure(x) == STREAM_OK)
        exchange_fail(x, EXCHANGE_PROTOCOL);
    return outcome_of(x);
}

/* One line at the level a check failure deserves: the state changes say
 * the rest at their own level. */
static void log_failure(server_config *config, const srun_entry *entry, int outcome, int status, int error) {
    char text[LINK_FAILURE_SIZE];
    if (outcome == CHECK_STATUS)
        log_runner(config, entry, LOG_LEVEL_INFO, "check %s: status %d", entry->check_uri, status);
    else
        log_runner(config, entry, LOG_LEVEL_INFO, "check failed: %s%s%s", check_outcome_names[outcome],
                   error ? ": " : "",
                   error == LINK_TLS_ERROR ? link_failure(entry->link, text, sizeof text)
                   : error                 ? error_text(error, text, sizeof text)
                                           : "");
}

int check_runner(server_config *config, srun_entry *entry) {
    long timeout_ms = (long)(entry->check_timeout > 0 ? entry->check_timeout : 1) * 1000;
    uint64_t deadline = monotonic_now_us() + (uint64_t)timeout_ms * 1000;
    check_answer answer = {config};
    srun_exchange x;
    x.config = config;
    x.srun = entry;
    x.sink = &check_sink;
    x.sink_ctx = &answer;
    x.counted = 0; // a check counts in the runner's state, not in its request figures
    sockaddr_in address = runner_address(entry);
    int fd = connect_blocking(&address, timeout_ms);
    int error = errno, outcome;
    if (fd < 0) {
        outcome = error == ETIMEDOUT ? CHECK_TIMEOUT : CHECK_REFUSED;
    } else {
        stream_attach(&x.link, fd, nullptr, timeout_ms);
        x.link.deadline_us = deadline; // every wait of the check within its one time-out
        long left_ms = (long)((deadline - monotonic_now_us() + 999) / 1000);
        if (!link_begin(&x.link, entry->link, left_ms > 0 ? left_ms : 0))
            outcome = x.link.failure == STREAM_CONNECT_TIMEOUT ? CHECK_TIMEOUT : CHECK_REFUSED;
        else if (entry->check_uri)
            outcome = check_exchange(&x);
        else
            outcome = CHECK_PASS, quit_link(&x.link);
        error = x.link.failure_errno;
        stream_close(&x.link, "check");
    }
    if (outcome != CHECK_PASS && !background_stopping()) log_failure(config, entry, outcome, x.status, error);
    return outcome;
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
    for (const srun_group *group = config->groups; group; group = group->next)
        if (group->settings.check_interval > 0) return 1;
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
        abandon_check(entry, claimed_until, ended);
        return;
    }
    record_check(config, entry, outcome, ended);
    release_check(entry, claimed_until, started, ended);
}

/* entry's check if it is due; *next: the earliest time to look again.  A
 * claim of another process's may be given back long before it runs out
 * (its check cut short by a stop, the next generation's to make at once),
 * so a claimed runner is looked at again an interval on at the latest. */
static void check_entry(server_config *config, srun_entry *entry, int64_t *next) {
    if (entry->check_interval <= 0) return;
    check_if_due(config, entry);
    int64_t due = state_load(&srun_state(entry)->check_due_ms);
    int64_t again = unix_now_ms() + (int64_t)entry->check_interval * 1000;
    if (due > again) due = again;
    if (due < *next) *next = due;
}

/* The file's runners, then those the groups list now: a runner that left
 * while its check ran has its verdict kept with its record. */
long run_checks(void *) {
    const int64_t longest = 60000; // a pause that outlives a change of another process's claim
    int64_t next = unix_now_ms() + longest;
    for (int s = 0; s < watched_count; s++) {
        server_config *config = watched[s];
        for (int i = 0; i < config->srun_count; i++) {
            if (background_stopping()) return 1;
            check_entry(config, &config->sruns[i], &next);
        }
        refresh_view(config);
        for (srun_group *group = config->groups; group; group = group->next) {
            // A runner may join it before the next round: its first check
            // must not wait out a pause that its group's list did not need.
            if (group->settings.check_interval > 0) {
                int64_t again = unix_now_ms() + (int64_t)group->settings.check_interval * 1000;
                if (again < next) next = again;
            }
            for (int i = 0; i < group->capacity; i++) {
                if (background_stopping()) return 1;
                if (srun_listed(&group->entries[i])) check_entry(config, &group->entries[i], &next);
            }
        }
    }
    int64_t pause = next - unix_now_ms();
    return pause < 10 ? 10 : pause > longest ? longest : (long)pause;
}
