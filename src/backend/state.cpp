/*
 * state.cpp: the one owner of a runner's state as every process of the
 * server sees it.  Each change is an event here, with its cause and its
 * one log line: found dead, alive again, a connect failed or overdue, the
 * checks' verdict, drain and disable, slow start.  And the one answer to
 * whether a runner may take a request, which selection asks and the
 * status page's state is made of.
 *
 * The state lives in the shared segment (or in the entry, without one).
 * Each field is read and written on its own with relaxed atomics; a change
 * that must be made once (the log line of a runner found dead or alive,
 * the claim of a check) is an exchange or compare-and-swap, and the request
 * path writes a shared word only when its value changes, so the lines stay
 * in every process's cache.
 */
#include <math.h>
#include <string.h>
#include <time.h>

#include "backend/backend.h"

const char *const runner_admin_names[ADMIN_STATES] = {"enabled", "draining", "disabled"};
const char *const runner_condition_names[CONDITIONS] = {"up",       "down",     "draining",
                                                        "disabled", "starting", "failing"};
const char *const check_outcome_names[CHECK_OUTCOMES] = {"none",      "passed",  "status not 2xx",
                                                         "timed out", "refused", "broken"};

template <typename field>
static void state_store(field *at, field value) {
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

template <typename field>
static field state_exchange(field *at, field value) {
    return __atomic_exchange_n(at, value, __ATOMIC_RELAXED);
}

int64_t unix_now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now); // the vDSO
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int runner_admin_named(const char *name) {
    for (int i = 0; name && i < ADMIN_STATES; i++)
        if (strcmp(name, runner_admin_names[i]) == 0) return i;
    return -1;
}

/* ---- how a runner stands ---- */

double slow_start_share(const srun_entry *entry, int64_t now_ms) {
    int64_t since = state_load(&srun_state(entry)->slow_start_ms);
    if (since == 0 || entry->slow_start <= 0) return 1.0;
    int64_t window = (int64_t)entry->slow_start * 1000;
    int64_t elapsed = now_ms - since;
    if (elapsed >= window) return 1.0;
    return elapsed <= 0 ? 0.0 : (double)elapsed / (double)window;
}

int srun_reported_load(const srun_entry *entry, uint32_t now, int *fresh) {
    const runner_state *report = srun_state(entry);
    uint32_t at = state_load(&report->load_time);
    // A request's second may be before the report's, written by another
    // process; a report far ahead is of a clock that went back.
    int32_t age = (int32_t)(now - at);
    *fresh = at != 0 && age <= LOAD_FRESH_SECONDS && age >= -LOAD_FRESH_SECONDS;
    return at ? state_load(&report->load) : 0;
}

/* Full by a report fresh at now: a report that aged says nothing more of
 * it, so a runner that got no request to report again is tried again. */
static int reports_full(const srun_entry *entry, uint32_t now) {
    int fresh;
    return srun_reported_load(entry, now, &fresh) >= LOAD_FULL && fresh;
}

/* A disabled runner takes nothing, a draining one or one that reports
 * itself full only the requests whose session names it, and one the
 * checks find down nothing, so that no client waits on it. */
static int refuses(const srun_entry *entry, const runner_request *ask) {
    const runner_state *state = srun_state(entry);
    int admin = state_load(&state->admin);
    if (admin == ADMIN_DISABLED || state_load(&state->checked_down)) return 1;
    if (ask->session == entry->index) return 0;
    return admin == ADMIN_DRAINING || reports_full(entry, ask->now);
}

/* During its slow start a runner takes a request without a session with
 * the chance of its share: a draw of the request's own, mixed with the
 * runner's index so that each runner draws apart. */
static int holds_back(const srun_entry *entry, const runner_request *ask) {
    if (ask->session >= 0 || !state_load(&srun_state(entry)->slow_start_ms)) return 0;
    if (!ask->now_ms) ask->now_ms = unix_now_ms();
    double share = slow_start_share(entry, ask->now_ms);
    if (share >= 1.0) return 0;
    uint32_t x = (uint32_t)ask->draw ^ ((uint32_t)entry->index * 0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return (double)x >= share * 4294967296.0;
}

/* With passive failures on, a runner left for dead is left alone by
 * everything but the last resort, idle connections included: they go to
 * the host that failed. */
int runner_may_take(const srun_entry *entry, const runner_request *ask) {
    if (refuses(entry, ask)) return RUNNER_REFUSES;
    if (holds_back(entry, ask)) return RUNNER_HOLDS_BACK;
    if (srun_left_for_dead(entry, ask->now)) return entry->max_fails > 0 ? RUNNER_SHUNNED : RUNNER_RESTS;
    return RUNNER_TAKES;
}

int runner_up(const srun_entry *entry, int64_t now_ms) {
    return !srun_checked_down(entry) && !srun_left_for_dead(entry, (uint32_t)(now_ms / 1000));
}

int runner_failing(const srun_entry *entry, int *kind, int64_t *since_ms) {
    const runner_state *state = srun_state(entry);
    int64_t since = state_load(&state->failing_ms);
    int last = state_load(&state->last_failure);
    if (kind) *kind = since && last > 0 && last <= FAILURE_KINDS ? last - 1 : -1;
    if (since_ms) *since_ms = since;
    return since != 0;
}

int runner_condition(const srun_entry *entry, int64_t now_ms) {
    int admin = srun_admin(entry);
    if (admin == ADMIN_DISABLED) return CONDITION_DISABLED;
    if (admin == ADMIN_DRAINING) return CONDITION_DRAINING;
    if (!runner_up(entry, now_ms)) return CONDITION_DOWN;
    if (runner_failing(entry, nullptr, nullptr)) return CONDITION_FAILING;
    if (slow_start_share(entry, now_ms) < 1.0) return CONDITION_STARTING;
    return CONDITION_UP;
}

/* ---- dead and alive ---- */

static void begin_slow_start(srun_entry *entry) {
    if (entry->slow_start > 0) state_store(&srun_state(entry)->slow_start_ms, unix_now_ms());
}

/* Only the request that finds it dead, in whichever process, logs its
 * return and begins its slow start; the others leave the shared words
 * alone when nothing changes. */
void runner_connected(server_config *config, srun_entry *entry, uint32_t now) {
    runner_state *state = srun_state(entry);
    if (state_load(&state->last_time) != now) state_store(&state->last_time, now);
    if (!state_load(&state->is_dead) || !state_exchange(&state->is_dead, 0)) return;
    log_runner(config, entry, LOG_LEVEL_NOTICE, "alive again");
    count_time(entry, 0, now);
    begin_slow_start(entry);
}

/* Dead as of now, for every process: the normal pass leaves it alone for
 * its dead time.  Logged by the one request that finds it alive; fails,
 * when given, the passive failures that left it so. */
static void runner_dead(server_config *config, srun_entry *entry, uint32_t now, int fails = 0) {
    runner_state *state = srun_state(entry);
    state_store(&state->last_time, now);
    int was_dead = state_exchange(&state->is_dead, 1);
    count_time(entry, 1, now);
    if (was_dead) return;
    if (fails)
        log_runner(config, entry, LOG_LEVEL_ERROR, "marked dead for %d s: %d failures within %d s",
                   entry->dead_time, fails, entry->fail_timeout);
    else
        log_runner(config, entry, LOG_LEVEL_ERROR, "marked dead for %d s", entry->dead_time);
}

/* ---- failing: what the last connect or exchange found ---- */

/* A spell of failures begins at the first (the others leave its start
 * alone); the kind is the latest's.  Written only when it changes. */
static void mark_failing(srun_entry *entry, int kind) {
    runner_state *state = srun_state(entry);
    if (state_load(&state->last_failure) != kind + 1) state_store(&state->last_failure, (int32_t)(kind + 1));
    int64_t none = 0;
    if (!state_load(&state->failing_ms))
        __atomic_compare_exchange_n(&state->failing_ms, &none, unix_now_ms(), false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
}

/* An answer ends the spell, and the count towards max-fails. */
static void clear_failing(srun_entry *entry) {
    runner_state *state = srun_state(entry);
    if (state_load(&state->failing_ms)) state_store(&state->failing_ms, (int64_t)0);
    if (state_load(&state->fails)) state_store(&state->fails, 0);
}

/* Passive failures: max_fails of them within fail_timeout of the first
 * leave the runner for dead; the one that reaches the count says so. */
static void count_failure(server_config *config, srun_entry *entry, uint32_t now) {
    if (entry->max_fails <= 0) return;
    runner_state *state = srun_state(entry);
    uint32_t since = state_load(&state->fails_since);
    if (!state_load(&state->fails) || now - since > (uint32_t)entry->fail_timeout) {
        state_store(&state->fails_since, now);
        state_store(&state->fails, 0);
    }
    int32_t fails = __atomic_add_fetch(&state->fails, 1, __ATOMIC_RELAXED);
    if (fails != entry->max_fails) return;
    state_store(&state->fails, 0);
    runner_dead(config, entry, now, fails);
}

/* A runner that refuses is tried again by every request whose visit
 * starts at it: the normal pass logs at most one failure a second. */
void runner_connect_failed(server_config *config, srun_entry *entry, int failure, int error, int last_pass,
                           uint32_t now) {
    if (runner_counts *figures = runner_figures(entry))
        count(&figures->failures[failure == STREAM_CONNECT_TIMEOUT ? FAIL_CONNECT_TIMEOUT
                                                                   : FAIL_CONNECT_REFUSED],
              1);
    int logged = last_pass || state_exchange(&srun_state(entry)->last_warned, now) != now;
    if (logged) {
        const char *pass = last_pass ? "last-resort" : "normal";
        char text[256];
        if (failure == STREAM_CONNECT_TIMEOUT)
            log_runner(config, entry, LOG_LEVEL_WARNING, "connect timed out in the %s pass", pass);
        else
            log_runner(config, entry, LOG_LEVEL_WARNING, "connect failed in the %s pass: %s", pass,
                       error == LINK_TLS_ERROR ? link_failure(entry->link, text, sizeof text)
                                               : error_text(error, text, sizeof text));
    }
    mark_failing(entry, failure == STREAM_CONNECT_TIMEOUT ? FAIL_CONNECT_TIMEOUT : FAIL_CONNECT_REFUSED);
    // A connect that timed out likely met a host that is gone: every
    // request starting at it would wait the connect time-out again.
    if (last_pass || failure == STREAM_CONNECT_TIMEOUT)
        runner_dead(config, entry, now);
    else
        count_failure(config, entry, now);
}

/* ---- requests under way, and the load the runner reports ---- */

/* The count of each request goes also to the process's own block, so that
 * what a process that died left counted can be given back exactly. */
static void count_shared(srun_entry *entry, int64_t n) {
    __atomic_fetch_add(&srun_traffic(entry)->in_flight, n, __ATOMIC_RELAXED);
    if (runner_counts *figures = runner_figures(entry)) count_gauge(&figures->in_flight_shared, n);
}

int runner_request_began(const server_config *config, srun_entry *entry) {
    runner_traffic *traffic = srun_traffic(entry);
    if (!entry->group && !state_load(&traffic->counted)) {
        if (!config || !server_balance_method(config)->reads_in_flight) return 0;
        state_store(&traffic->counted, 1);
    }
    count_shared(entry, 1);
    return 1;
}

void runner_request_ended(server_config *config, srun_entry *entry, int failure, int counted) {
    if (counted) count_shared(entry, -1);
    if (failure == ENDED_ANSWERED) {
        clear_failing(entry);
    } else if (failure == FAIL_TIMEOUT) {
        mark_failing(entry, FAIL_TIMEOUT);
        count_failure(config, entry, (uint32_t)(unix_now_ms() / 1000));
    }
}

void runner_requests_abandoned(runner_traffic *traffic, int64_t n) {
    __atomic_fetch_sub(&traffic->in_flight, n, __ATOMIC_RELAXED);
}

/* Written only when it changes: a runner whose load stays as it was
 * costs the other processes nothing. */
void runner_reported(srun_entry *entry, long load, uint32_t now) {
    runner_state *report = srun_state(entry);
    int32_t value = (int32_t)(load < 0 ? 0 : load > LOAD_FULL ? LOAD_FULL : load);
    if (state_load(&report->load) != value) state_store(&report->load, value);
    if (state_load(&report->load_time) != now) state_store(&report->load_time, now);
}

/* A healthy runner accepts within a small part of its connect time-out;
 * a connect under way longer than that is overdue, and one older than
 * four times that was left by a process that died. */
static int64_t overdue_ms(const srun_entry *entry) {
    return entry->connect_timeout > 0 ? (int64_t)entry->connect_timeout * 250 : 500;
}

int runner_connect_begins(srun_entry *entry, int *own) {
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

void runner_connect_ended(srun_entry *entry, int own) {
    if (own) state_store(&srun_state(entry)->connecting_ms, (int64_t)0);
}

/* Written only while the runner drains: the operator waits for the
 * requests of its sessions to stop. */
void runner_session_seen(srun_entry *entry) {
    if (entry && srun_admin(entry) == ADMIN_DRAINING)
        state_store(&srun_state(entry)->last_session_ms, unix_now_ms());
}

/* ---- drain, disable, enable ---- */

void set_runner_admin(server_config *config, srun_entry *entry, int admin, const char *by) {
    if (admin < 0 || admin >= ADMIN_STATES) return;
    int was = state_exchange(&srun_state(entry)->admin, admin);
    if (was == admin) return;
    if (was == ADMIN_DISABLED) begin_slow_start(entry);
    log_runner(config, entry, LOG_LEVEL_NOTICE, "%s by %s (was %s)", runner_admin_names[admin], by,
               runner_admin_names[was >= 0 && was < ADMIN_STATES ? was : 0]);
}

/* ---- the checks' verdict ---- */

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
    int was_dead = state_exchange(&state->is_dead, 0);
    if (was_dead) {
        state_store(&state->last_time, now);
        count_time(entry, 0, now);
    }
    begin_slow_start(entry);
    return was_dead;
}

static int check_passed(server_config *config, srun_entry *entry, int64_t now_ms) {
    runner_state *state = srun_state(entry);
    state_store(&state->check_fails, 0);
    clear_failing(entry);
    int32_t passes = one_more(&state->check_passes);
    if (passes < entry->check_rise) return 0;
    // Whichever process sees the word change says so; the others don't.
    if (srun_checked_down(entry) && state_exchange(&state->checked_down, 0)) {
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

static int check_failed(server_config *config, srun_entry *entry, int outcome) {
    runner_state *state = srun_state(entry);
    state_store(&state->check_passes, 0);
    int32_t fails = one_more(&state->check_fails);
    if (fails < entry->check_fall || srun_checked_down(entry)) return 0;
    if (state_exchange(&state->checked_down, 1)) return 0;
    state_store(&state->down_ms, unix_now_ms());
    int shown = outcome > CHECK_NONE && outcome < CHECK_OUTCOMES ? outcome : CHECK_BROKEN;
    log_runner(config, entry, LOG_LEVEL_ERROR, "down: %d checks failed (last: %s)", (int)fails,
               check_outcome_names[shown]);
    return 1;
}

int record_check(server_config *config, srun_entry *entry, int outcome, int64_t now_ms) {
    runner_state *state = srun_state(entry);
    count(&state->checks, 1);
    if (outcome != CHECK_PASS) count(&state->checks_failed, 1);
    state_store(&state->last_outcome, (int32_t)outcome);
    state_store(&state->last_check_ms, now_ms);
    return outcome == CHECK_PASS ? check_passed(config, entry, now_ms) : check_failed(config, entry, outcome);
}

/* ---- the checks' claim ---- */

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

/* Left alone when another process has claimed since (it can't have, but a
 * clock may jump). */
static void move_due(srun_entry *entry, int64_t claimed_until, int64_t next) {
    if (next == claimed_until) return;
    __atomic_compare_exchange_n(&srun_state(entry)->check_due_ms, &claimed_until, next, false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void release_check(srun_entry *entry, int64_t claimed_until, int64_t started_ms, int64_t ended_ms) {
    int64_t next = started_ms + interval_ms(entry);
    move_due(entry, claimed_until, next < ended_ms ? ended_ms : next);
}

void abandon_check(srun_entry *entry, int64_t claimed_until, int64_t now_ms) {
    move_due(entry, claimed_until, now_ms);
}

/* ---- configuration ---- */

void attach_runner_state(server_config *config, srun_entry *entry, runner_state *slot,
                         runner_traffic *traffic, int served) {
    entry->shared = slot;
    entry->traffic = traffic;
    if (!slot) {
        entry->local.admin = entry->admin_configured;
        return;
    }
    int configured = entry->admin_configured;
    if (!state_load(&slot->configured)) {
        state_store(&slot->configured, 1);
        state_store(&slot->added_ms, unix_now_ms());
        state_store(&slot->admin_configured, configured);
        state_store(&slot->admin, configured);
        if (served) begin_slow_start(entry);
        return;
    }
    if (state_load(&slot->admin_configured) == configured) return;
    state_store(&slot->admin_configured, configured);
    set_runner_admin(config, entry, configured, "the configuration file");
}

void settle_checks(server_config *config) {
    for (int i = 0; i < srun_slots(config); i++) {
        srun_entry *entry = &config->sruns[i];
        if (entry->check_interval > 0) continue;
        runner_state *state = srun_state(entry);
        state_store(&state->check_passes, 0);
        state_store(&state->check_fails, 0);
        if (state_exchange(&state->checked_down, 0))
            log_runner(config, entry, LOG_LEVEL_NOTICE, "up: its checks are off");
    }
}

/* ---- runners that join while the server runs ---- */

/* What the checks found so far, and their counts towards a rise or a
 * fall, as if the runner had never been checked; the figures of checks
 * stay. */
void forget_check_verdict(srun_entry *entry) {
    runner_state *state = srun_state(entry);
    state_store(&state->checked_down, 0);
    state_store(&state->check_passes, 0);
    state_store(&state->check_fails, 0);
    state_store(&state->check_due_ms, (int64_t)0);
    state_store(&state->down_ms, (int64_t)0);
}

void runner_joined(srun_entry *entry, int admin, int fresh, int64_t now_ms) {
    runner_state *state = srun_state(entry);
    // What its checks found before it left says nothing of it now: a
    // verdict kept would have the sweep remove it again at once.
    forget_check_verdict(entry);
    if (fresh) {
        state_store(&state->last_outcome, 0);
        state_store(&state->last_check_ms, (int64_t)0);
        state_store(&state->checks, (uint64_t)0);
        state_store(&state->checks_failed, (uint64_t)0);
        state_store(&state->last_session_ms, (int64_t)0);
        state_store(&state->load, 0);
        state_store(&state->load_time, 0u);
    }
    state_store(&state->is_dead, 0);
    state_store(&state->last_time, 0u);
    state_store(&state->last_warned, 0u);
    state_store(&state->fails, 0);
    state_store(&state->fails_since, 0u);
    state_store(&state->last_failure, 0);
    state_store(&state->failing_ms, (int64_t)0);
    state_store(&state->connecting_ms, (int64_t)0);
    state_store(&state->slow_start_ms, (int64_t)0);
    state_store(&state->admin, (int32_t)admin);
    state_store(&state->admin_configured, (int32_t)admin);
    state_store(&state->configured, 1);
    state_store(&state->added_ms, now_ms);
    if (admin == ADMIN_ENABLED) begin_slow_start(entry);
}

int runner_down_since(const srun_entry *entry, int64_t *since_ms) {
    *since_ms = state_load(&srun_state(entry)->down_ms);
    return srun_checked_down(entry);
}

/* A runner's state in the shared segment holds for the whole server and
 * stays; only a state of the process's own starts afresh. */
void reset_runner_state(srun_entry *entry) {
    if (entry->shared) return;
    entry->local.is_dead = 0;
    entry->local.last_time = 0;
    entry->local_traffic = runner_traffic{};
}
