/*
 * counters.cpp: the shared counters of every runner: slots given out by
 * the parent at configuration time, a block per counting process, relaxed
 * atomic adds on the request path, sums for the status page.
 */
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "backend/backend.h"

const double latency_bounds[LATENCY_BUCKETS - 1] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10,   30};

namespace {

// The segment's layout, told from the layout itself: the size and place of
// every part a process reads or writes.  A build whose layout differs gets
// another word, so that it never reads a segment laid out otherwise.
constexpr uint32_t mix(uint32_t h, uint64_t value) {
    for (int i = 0; i < 8; i++) h = (h ^ (uint32_t)((value >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
}

constexpr uint32_t layout_word() {
    uint64_t parts[] = {sizeof(counter_segment),
                        offsetof(counter_segment, keys),
                        offsetof(counter_segment, last_dead),
                        offsetof(counter_segment, manage_token),
                        offsetof(counter_segment, states),
                        offsetof(counter_segment, blocks),
                        offsetof(counter_segment, traffic),
                        offsetof(counter_segment, started_ms),
                        offsetof(counter_segment, lock),
                        offsetof(counter_segment, groups),
                        offsetof(counter_segment, listed),
                        sizeof(runner_group),
                        sizeof(listed_runner),
                        offsetof(listed_runner, announced),
                        offsetof(runner_state, added_ms),
                        offsetof(runner_state, down_ms),
                        sizeof(runner_state),
                        offsetof(runner_state, check_due_ms),
                        offsetof(runner_state, last_session_ms),
                        offsetof(runner_state, failing_ms),
                        sizeof(runner_traffic),
                        sizeof(runner_counts),
                        offsetof(runner_counts, in_flight),
                        offsetof(runner_counts, in_flight_shared),
                        offsetof(runner_counts, tunnels_open),
                        offsetof(runner_counts, first_byte),
                        COUNTER_RUNNERS,
                        LISTED_RUNNERS,
                        RUNNER_GROUPS,
                        COUNTER_BLOCKS,
                        COUNTER_KEY,
                        LATENCY_BUCKETS,
                        CLASSES,
                        FAILURE_KINDS,
                        ADMIN_STATES,
                        CHECK_OUTCOMES,
                        ORIGINS};
    uint32_t h = 2166136261u;
    for (uint64_t part : parts) h = mix(h, part);
    return h ? h : 1; // 0 is a segment just made
}
constexpr uint32_t LAYOUT = layout_word();

counter_segment *segment; // this process's view of the shared segment, or null
counter_block *block;     // where this process counts, or null
// The management token without a segment: made in the parent before the
// children fork, so they all hold the same.
char own_token[MANAGE_TOKEN_SIZE];

// Kept for benchmarks of the counters' own cost: TESSIL_COUNTERS=off.
int switched_off(void) {
    const char *value = getenv("TESSIL_COUNTERS");
    return value && strcmp(value, "off") == 0;
}

// A segment made for another layout (another build, after a graceful
// restart) may still be written by the processes of that build: it is
// left alone, and this one counts nothing and keeps each runner's state
// per process until a full restart makes a new one.  Said once, as a
// missing segment is: the page would otherwise just lack its figures.
counter_segment *the_segment(void) {
    if (segment || switched_off()) return segment;
    static int refused;
    if (refused) return nullptr;
    counter_segment *s = (counter_segment *)shared_memory("tessil-counters", sizeof(counter_segment));
    if (!s) {
        refused = 1;
        server_log(nullptr, LOG_LEVEL_WARNING, "runner figures are not counted: no shared memory");
        return nullptr;
    }
    uint32_t found = 0;
    if (__atomic_compare_exchange_n(&s->magic, &found, LAYOUT, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
        found == LAYOUT) {
        segment = s;
        return segment;
    }
    refused = 1;
    server_log(nullptr, LOG_LEVEL_WARNING,
               "runner figures are not counted and each process keeps its own runner state until the "
               "server is stopped and started again: the shared segment was laid out by another build");
    return nullptr;
}

void runner_key(const srun_entry *entry, char *key) {
    int port = entry->port > 0 ? entry->port : TESSIL_DEFAULT_PORT;
    snprintf(key, COUNTER_KEY, "%s:%d/%s", srun_host(entry), port, srun_role(entry));
}

// The slot of key: the one it had (across restarts), else a new one; -1
// when every slot is taken.
int slot_of(counter_segment *s, const char *key) {
    for (int i = 0; i < s->runners; i++)
        if (strcmp(s->keys[i], key) == 0) return i;
    if (s->runners >= COUNTER_RUNNERS) return -1;
    snprintf(s->keys[s->runners], COUNTER_KEY, "%s", key);
    return s->runners++;
}

int owner_gone(int pid) {
    return pid > 0 && kill(pid, 0) < 0;
}

// A process that died left its requests under way counted in the words
// the balancing reads: its own block says how many they were.
void settle_abandoned(counter_segment *s, counter_block *b) {
    for (int i = 0; i < RUNNER_SLOTS; i++) {
        int64_t left = __atomic_load_n(&b->runners[i].in_flight_shared, __ATOMIC_RELAXED);
        if (left > 0) runner_requests_abandoned(&s->traffic[i].traffic, left);
    }
}

void clear_gauges(counter_block *b) {
    for (runner_counts &r : b->runners) {
        __atomic_store_n(&r.in_flight, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&r.in_flight_shared, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&r.idle, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&r.tunnels_open, 0, __ATOMIC_RELAXED);
    }
}

// Every figure of a runner is a 64-bit word: blocks are summed word by word.
constexpr int RUNNER_WORDS = (int)(sizeof(runner_counts) / sizeof(uint64_t));
static_assert(sizeof(runner_counts) % sizeof(uint64_t) == 0, "a runner's figures are 64-bit words");

void add(uint64_t *to, const uint64_t *from, int n) {
    for (int i = 0; i < n; i++) to[i] += __atomic_load_n(&from[i], __ATOMIC_RELAXED);
}

// Fills an empty token with 32 hexadecimal digits from the kernel's random
// source; one that holds digits stays (a graceful restart keeps it).
void make_token(char *token) {
    if (token[0]) return;
    unsigned char bytes[(MANAGE_TOKEN_SIZE - 1) / 2];
    ssize_t got = -1;
    for (int tries = 0; tries < 3 && got < 0; tries++) {
        got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0 && errno != EINTR) break;
    }
    if (got != (ssize_t)sizeof bytes) {
        static int warned;
        char text[128];
        if (!warned++)
            server_log(nullptr, LOG_LEVEL_ERROR, "management refuses every request: no random token (%s)",
                       got < 0 ? error_text(errno, text, sizeof text) : "a short read");
        return;
    }
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; i++) {
        token[2 * i + 1] = digits[bytes[i] & 15];
        token[2 * i] = digits[bytes[i] >> 4];
    }
    token[MANAGE_TOKEN_SIZE - 1] = '\0';
}

} // namespace

const char *manage_token(void) {
    return segment ? segment->manage_token : own_token;
}

counter_segment *runner_segment(void) {
    return segment;
}

/* Word by word, as the blocks are summed: a reader sees each figure either
 * as it was or as nothing. */
void clear_figures(int slot) {
    if (!segment || slot < 0 || slot >= RUNNER_SLOTS) return;
    for (counter_block &b : segment->blocks) {
        uint64_t *words = (uint64_t *)&b.runners[slot];
        for (int i = 0; i < RUNNER_WORDS; i++) __atomic_store_n(&words[i], (uint64_t)0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&segment->last_dead[slot], (int64_t)0, __ATOMIC_RELAXED);
    __atomic_store_n(&segment->last_alive[slot], (int64_t)0, __ATOMIC_RELAXED);
}

/* In the parent, at configuration time: gives each runner of config its
 * slot, the same one it had before a restart, and with it its state. */
void counters_attach(server_config *config) {
    counter_segment *s = the_segment();
    make_token(s ? s->manage_token : own_token);
    for (int i = 0; i < srun_slots(config); i++) {
        srun_entry *entry = &config->sruns[i];
        entry->counter_slot = -1;
        attach_runner_state(config, entry, nullptr, nullptr, 0);
        if (!s) continue;
        char key[COUNTER_KEY];
        runner_key(entry, key);
        entry->counter_slot = slot_of(s, key);
        // Once per process: the slots stay taken across restarts, and a host
        // may read its configuration twice at start.
        static int warned;
        if (entry->counter_slot < 0 && !warned) {
            warned = 1;
            log_runner(config, entry, LOG_LEVEL_WARNING,
                       "its figures are not counted, nor those of other runners left without a slot: "
                       "all %d counter slots are taken",
                       COUNTER_RUNNERS);
        }
        if (entry->counter_slot >= 0)
            attach_runner_state(config, entry, &s->states[entry->counter_slot].state,
                                &s->traffic[entry->counter_slot].traffic, state_load(&s->served));
    }
    for (srun_group *group = config->groups; group; group = group->next) attach_group(config, group);
    attach_view(config);
}

/* In a child that starts: a block of its own, a free one or one whose
 * process is gone (its counts stay, its gauges start over).  With every
 * block taken, the last one is shared. */
void counters_enter_process(void) {
    counter_segment *s = the_segment();
    if (!s || block) return;
    __atomic_store_n(&s->served, 1, __ATOMIC_RELAXED);
    int64_t unset = 0;
    __atomic_compare_exchange_n(&s->started_ms, &unset, unix_now_ms(), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    int pid = getpid();
    for (counter_block &b : s->blocks) {
        int owner = __atomic_load_n(&b.owner, __ATOMIC_RELAXED);
        if ((owner == 0 || owner_gone(owner)) &&
            __atomic_compare_exchange_n(&b.owner, &owner, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            if (owner != 0) settle_abandoned(s, &b);
            clear_gauges(&b);
            block = &b;
            return;
        }
    }
    block = &s->blocks[COUNTER_BLOCKS - 1];
}

/* In a child that ends: its block is free for the next (its counts stay). */
void counters_leave_process(void) {
    if (!block) return;
    int pid = getpid();
    __atomic_compare_exchange_n(&block->owner, &pid, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    block = nullptr;
}

runner_counts *runner_figures(const srun_entry *entry) {
    if (!block || !entry || entry->counter_slot < 0) return nullptr;
    return &block->runners[entry->counter_slot];
}

void count_latency(latency_counts *counts, uint64_t microseconds) {
    int i = 0;
    while (i < LATENCY_BUCKETS - 1 && microseconds > (uint64_t)(latency_bounds[i] * 1e6)) i++;
    count(&counts->buckets[i], 1);
    count(&counts->sum_us, microseconds);
}

void count_time(const srun_entry *entry, int dead, uint32_t now) {
    if (!segment || entry->counter_slot < 0) return;
    int64_t *at = dead ? &segment->last_dead[entry->counter_slot] : &segment->last_alive[entry->counter_slot];
    __atomic_store_n(at, (int64_t)now, __ATOMIC_RELAXED);
}

int runner_totals_of(const srun_entry *entry, runner_totals *totals) {
    memset(totals, 0, sizeof *totals);
    if (!segment || entry->counter_slot < 0) return 0;
    int slot = entry->counter_slot;
    runner_counts *sum = &totals->counts;
    // Gauges too: their sum wraps back to the signed value.
    for (const counter_block &b : segment->blocks)
        add((uint64_t *)sum, (const uint64_t *)&b.runners[slot], RUNNER_WORDS);
    totals->last_dead = __atomic_load_n(&segment->last_dead[slot], __ATOMIC_RELAXED);
    totals->last_alive = __atomic_load_n(&segment->last_alive[slot], __ATOMIC_RELAXED);
    return 1;
}

namespace {
const int64_t loaded_ms = unix_now_ms(); // at load, in the parent: its children share it
} // namespace

int64_t server_started_ms(void) {
    const int64_t own_start = loaded_ms;
    int64_t shared = segment ? __atomic_load_n(&segment->started_ms, __ATOMIC_RELAXED) : 0;
    return shared ? shared : own_start;
}

uint64_t latency_count(const latency_counts *counts) {
    uint64_t n = 0;
    for (uint64_t bucket : counts->buckets) n += bucket;
    return n;
}
