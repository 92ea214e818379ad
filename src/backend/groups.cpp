/*
 * groups.cpp: runners that join and leave while the server runs.  A
 * group's list lives in the shared segment and is changed under the
 * segment's one lock by whichever process hears of a change (an
 * announcement, management, a resolution, an upkeep sweep), each change
 * with its one log line; the listing word moves with every change.  Each
 * process has a view of its own, entries made at configuration time that
 * it fills from the list when the word moved: one load on the request
 * path tells it whether the view still holds.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "backend/backend.h"

/* A record that another runner takes must have been left this long, with
 * nothing under way to it: a process may still hold the old runner's
 * entry between choosing it and counting its request. */
#define REUSE_AFTER_MS 30000

/* This process's view of a server's groups: the entries of the runners
 * they list, in the order of their indexes.  Rebuilt under lock, read
 * without one: readers copy it and take the copy only when the sequence
 * word was even and the same before and after. */
struct runner_view {
    uint32_t seen = 0;              /**< the listing word it was made at */
    int made = 0;                   /**< 1 once built */
    uint32_t sequence = 0;          /**< odd while it is rebuilt */
    int count = 0;                  /**< entries listed */
    int weighted = 0;               /**< 1: the weights of all the server's runners differ */
    int room = 0;                   /**< entries it can hold: the groups' capacities */
    srun_entry **entries = nullptr; /**< room of them */
    long lock = 0;                  /**< one rebuild at a time */
};

srun_group *add_group(server_config *config, int origin, const char *name) {
    srun_group *group = new (pool_alloc(config, sizeof(srun_group))) srun_group();
    group->origin = origin;
    group->name = name;
    group->settings.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    group->settings.live_time = DEFAULT_LIVE_TIME;
    group->settings.dead_time = DEFAULT_DEAD_TIME;
    group->settings.origin = origin;
    srun_group **tail = &config->groups;
    while (*tail) tail = &(*tail)->next;
    *tail = group;
    return group;
}

srun_group *registration_of(const server_config *config) {
    for (srun_group *group = config ? config->groups : nullptr; group; group = group->next)
        if (group->origin == ORIGIN_REGISTERED) return group;
    return nullptr;
}

/* ---- the segment's lock ---- */

namespace {

/* The calling thread, as the lock names its holder: a thread of another
 * process that died holding it is found gone. */
int32_t thread_id(void) {
    static thread_local int32_t id;
    if (!id) id = (int32_t)syscall(SYS_gettid);
    return id;
}

int holder_gone(int32_t holder) {
    return holder > 0 && kill(holder, 0) < 0 && errno == ESRCH;
}

/* Held only over memory: no wait, no system call but a yield while
 * another holds it.  Bounded: 0 when it could not be had (said once). */
int lock_listing(counter_segment *s) {
    int32_t me = thread_id();
    for (int tries = 0; tries < 100000; tries++) {
        int32_t holder = 0;
        if (__atomic_compare_exchange_n(&s->lock, &holder, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return 1;
        if ((tries & 255) == 255 && holder_gone(holder))
            __atomic_compare_exchange_n(&s->lock, &holder, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        if (tries > 32) sched_yield();
    }
    static int warned;
    if (!warned++)
        server_log(nullptr, LOG_LEVEL_ERROR,
                   "the runners' lists are locked by thread %d, which does not let go",
                   (int)__atomic_load_n(&s->lock, __ATOMIC_RELAXED));
    return 0;
}

void unlock_listing(counter_segment *s) {
    __atomic_store_n(&s->lock, 0, __ATOMIC_RELEASE);
}

/* Under the lock: every view follows. */
void bump_listing(counter_segment *s) {
    __atomic_add_fetch(&s->listing, 1, __ATOMIC_RELEASE);
}

uint64_t fnv64(uint64_t h, const char *text) {
    for (const unsigned char *c = (const unsigned char *)text; *c; c++) h = (h ^ *c) * 1099511628211ull;
    return h;
}

/* The same across restarts: its file and its name. */
void group_key(const server_config *config, const srun_group *group, char *key) {
    uint64_t h = fnv64(fnv64(14695981039346656037ull, config->config_path ? config->config_path : ""), "\n");
    h = fnv64(h, group->name ? group->name : "");
    snprintf(key, COUNTER_KEY, "%s:%016llx", group->origin == ORIGIN_DNS ? "dns" : "registration",
             (unsigned long long)h);
}

/* Its group in the segment, the one it had or a new one: 1, else 0 with
 * why in the log. */
int reserve_group(counter_segment *s, server_config *config, srun_group *group) {
    char key[COUNTER_KEY];
    group_key(config, group, key);
    for (int g = 0; g < s->group_count; g++) {
        if (strcmp(s->groups[g].key, key) != 0) continue;
        group->shared = g;
        group->base = s->groups[g].base;
        group->capacity = s->groups[g].capacity;
        if (group->capacity < group->max_runners)
            server_log(
                config->server, LOG_LEVEL_WARNING,
                "%s:%d: %s has room for %d runners, not %d, until the server is stopped and started again",
                group->defined_file ? group->defined_file : "", group->defined_line, group->name,
                group->capacity, group->max_runners);
        return 1;
    }
    if (s->group_count >= RUNNER_GROUPS || s->reserved + group->max_runners > LISTED_RUNNERS) {
        server_log(
            config->server, LOG_LEVEL_ERROR,
            "%s:%d: %s lists no runner: the shared segment has room for %d runners of %d groups, and %d "
            "of them are taken (stop and start the server to give them out again)",
            group->defined_file ? group->defined_file : "", group->defined_line, group->name, LISTED_RUNNERS,
            RUNNER_GROUPS, s->reserved);
        return 0;
    }
    runner_group *shared = &s->groups[s->group_count];
    snprintf(shared->key, COUNTER_KEY, "%s", key);
    shared->origin = group->origin;
    shared->base = s->reserved;
    shared->capacity = group->max_runners;
    group->shared = s->group_count++;
    group->base = shared->base;
    group->capacity = shared->capacity;
    s->reserved += group->max_runners;
    return 1;
}

/* Its entries, each a copy of its settings with a slot of its own. */
void make_entries(server_config *config, srun_group *group, counter_segment *s) {
    int n = group->capacity;
    group->entries = (srun_entry *)pool_alloc(config, (size_t)n * sizeof(srun_entry));
    group->addresses = (in_addr *)mem_calloc(config->pool, (size_t)n * sizeof(in_addr));
    group->hosts = (char(*)[GROUP_HOST_SIZE])mem_calloc(config->pool, (size_t)n * GROUP_HOST_SIZE);
    group->copies = (listed_runner *)mem_calloc(config->pool, (size_t)n * sizeof(listed_runner));
    for (int i = 0; i < n; i++) {
        srun_entry *entry = new (&group->entries[i]) srun_entry(group->settings);
        int slot = COUNTER_RUNNERS + group->base + i;
        entry->host = group->hosts[i];
        entry->address = &group->addresses[i];
        entry->group = group;
        entry->origin = group->origin;
        entry->listed = 0;
        entry->index = -1;
        entry->counter_slot = slot;
        entry->shared = &s->states[slot].state;
        entry->traffic = &s->traffic[slot].traffic;
    }
}

} // namespace

void attach_group(server_config *config, srun_group *group) {
    group->shared = -1;
    group->capacity = 0;
    counter_segment *s = runner_segment();
    if (!s) {
        static int warned; // once a process: every reading of the configuration would say it again
        if (!warned++)
            server_log(config->server, LOG_LEVEL_ERROR,
                       "%s:%d: %s lists no runner: runners that join need the shared segment every process "
                       "sees",
                       group->defined_file ? group->defined_file : "", group->defined_line, group->name);
        return;
    }
    if (!lock_listing(s)) return;
    int reserved = reserve_group(s, config, group);
    unlock_listing(s);
    if (reserved) make_entries(config, group, s);
}

/* ---- each process's view ---- */

namespace {

/* The view of config, made with room for every runner its groups may list. */
runner_view *view_of(server_config *config) {
    if (config->view) return config->view;
    int room = 0;
    for (srun_group *group = config->groups; group; group = group->next) room += group->capacity;
    runner_view *view = new (pool_alloc(config, sizeof(runner_view))) runner_view();
    view->room = room;
    view->entries =
        (srun_entry **)mem_calloc(config->pool, (size_t)(room > 0 ? room : 1) * sizeof(srun_entry *));
    view->lock = lock_create(config->pool);
    config->view = view;
    return view;
}

/* entry takes what its record says now: a runner new to it (or one the
 * record took for another) begins with no idle connection of the old. */
void take_record(server_config *config, srun_group *group, int i) {
    srun_entry *entry = &group->entries[i];
    const listed_runner *record = &group->copies[i];
    int same = entry->listed && record->listed && group->addresses[i].s_addr == record->address &&
               entry->port == record->port && entry->index == record->index;
    if (entry->listed && !same) {
        __atomic_store_n(&entry->listed, 0, __ATOMIC_RELEASE);
        drop_idle_connections(config, entry);
    }
    if (!record->listed) return;
    if (!entry->listed) {
        group->addresses[i].s_addr = record->address;
        inet_ntop(AF_INET, &group->addresses[i], group->hosts[i], GROUP_HOST_SIZE);
        __atomic_store_n(&entry->port, record->port, __ATOMIC_RELAXED);
        entry->index = record->index;
        __atomic_store_n(&entry->listed, 1, __ATOMIC_RELEASE);
    }
    entry->is_backup = record->backup;
    entry->weight = record->weight > 0 ? record->weight : group->settings.weight;
}

srun_entry *view_entry(const runner_view *view, int i) {
    return __atomic_load_n(&view->entries[i], __ATOMIC_RELAXED);
}

/* Under the view's lock: the records as the segment holds them now,
 * copied under its lock, then the entries and the order. */
void rebuild_view(server_config *config, runner_view *view, counter_segment *s) {
    if (!lock_listing(s)) return; // the view it has stands until the next try
    uint32_t listing = __atomic_load_n(&s->listing, __ATOMIC_RELAXED);
    for (srun_group *group = config->groups; group; group = group->next)
        if (group->shared >= 0)
            memcpy(group->copies, &s->listed[group->base], (size_t)group->capacity * sizeof(listed_runner));
    unlock_listing(s);
    for (srun_group *group = config->groups; group; group = group->next)
        for (int i = 0; i < group->capacity; i++) take_record(config, group, i);
    // The one writer: readers that overlap it see the sequence move.
    uint32_t sequence = view->sequence;
    __atomic_store_n(&view->sequence, sequence + 1, __ATOMIC_RELAXED);
    // By index, each store atomic for the readers that overlap, and a
    // release: a reader that loads it (acquiring) finds the odd sequence
    // after it.  No fence: the sanitizer that checks the threads can't
    // follow one.
    int count = 0;
    for (srun_group *group = config->groups; group; group = group->next) {
        for (int i = 0; i < group->capacity && count < view->room; i++) {
            srun_entry *entry = &group->entries[i];
            if (!entry->listed) continue;
            int j = count++;
            for (; j > 0 && view_entry(view, j - 1)->index > entry->index; j--)
                __atomic_store_n(&view->entries[j], view_entry(view, j - 1), __ATOMIC_RELEASE);
            __atomic_store_n(&view->entries[j], entry, __ATOMIC_RELEASE);
        }
    }
    int first = config->srun_count > 0 ? config->sruns[0].weight
                : count > 0            ? view_entry(view, 0)->weight
                                       : 0;
    int weighted = 0;
    for (int i = 0; i < config->srun_count; i++) weighted |= config->sruns[i].weight != first;
    for (int i = 0; i < count; i++) weighted |= view_entry(view, i)->weight != first;
    __atomic_store_n(&view->count, count, __ATOMIC_RELEASE);
    __atomic_store_n(&view->weighted, weighted, __ATOMIC_RELEASE);
    __atomic_store_n(&view->sequence, sequence + 2, __ATOMIC_RELEASE);
    __atomic_store_n(&view->seen, listing, __ATOMIC_RELAXED);
    __atomic_store_n(&view->made, 1, __ATOMIC_RELAXED);
}

/* The view's entries into into (room of them): their count, or -1 when
 * more than room are listed.  Without the lock while no rebuild overlaps. */
int read_view(runner_view *view, srun_entry **into, int room, int *weighted) {
    for (int tries = 0; tries < 8; tries++) {
        uint32_t before = __atomic_load_n(&view->sequence, __ATOMIC_ACQUIRE);
        if (before & 1) {
            sched_yield();
            continue;
        }
        int n = __atomic_load_n(&view->count, __ATOMIC_ACQUIRE);
        if (n > room) return -1;
        for (int i = 0; i < n; i++) into[i] = __atomic_load_n(&view->entries[i], __ATOMIC_ACQUIRE);
        *weighted = __atomic_load_n(&view->weighted, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&view->sequence, __ATOMIC_RELAXED) == before) return n;
    }
    lock_acquire(view->lock);
    int n = view->count;
    if (n <= room) {
        for (int i = 0; i < n; i++) into[i] = view->entries[i];
        *weighted = view->weighted;
    }
    lock_release(view->lock);
    return n <= room ? n : -1;
}

} // namespace

void refresh_view(server_config *config) {
    runner_view *view = config->view;
    counter_segment *s = runner_segment();
    if (!view || !s) return;
    uint32_t listing = __atomic_load_n(&s->listing, __ATOMIC_RELAXED);
    if (listing == __atomic_load_n(&view->seen, __ATOMIC_RELAXED) &&
        __atomic_load_n(&view->made, __ATOMIC_RELAXED))
        return;
    lock_acquire(view->lock);
    if (!view->made || listing != view->seen) rebuild_view(config, view, s);
    lock_release(view->lock);
}

void list_runners(server_config *config, host_pool *pool, runner_list *list) {
    *list = runner_list{};
    list->file = config->sruns;
    list->file_count = srun_slots(config);
    list->count = list->file_count;
    list->weighted = config->weighted;
    runner_view *view = config->view;
    if (!view || view->room == 0) return;
    refresh_view(config);
    // Sized to what is listed now, with a little to spare for a change
    // meanwhile: a list that outgrew it is read again, bounded.
    for (int tries = 0; tries < 4; tries++) {
        int room = __atomic_load_n(&view->count, __ATOMIC_RELAXED) + 4;
        if (room > view->room) room = view->room;
        srun_entry **listed = (srun_entry **)mem_alloc(pool, (size_t)room * sizeof(srun_entry *));
        int weighted = 0;
        int n = read_view(view, listed, room, &weighted);
        if (n < 0) continue;
        list->listed = listed;
        list->count = list->file_count + n;
        list->weighted = weighted;
        return;
    }
}

srun_entry *runner_with_index(const runner_list *list, int index) {
    if (index < 0) return nullptr;
    for (int i = 0; i < list->count; i++) {
        srun_entry *entry = runner_at(list, i);
        if (entry->index == index) return entry;
    }
    return nullptr;
}

/* In the parent, once its groups have their room: the view, made now so
 * that a single process (-X) serves with it too. */
void attach_view(server_config *config) {
    if (!config->groups) return;
    view_of(config);
    refresh_view(config);
}

/* ---- changes of a list ---- */

namespace {

/* "10.0.0.5:6802" of a record, or of a listing. */
void place_text(uint32_t address, int port, char *text, size_t size) {
    in_addr a = {};
    a.s_addr = address;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, host, sizeof host);
    snprintf(text, size, "%s:%d", host, port);
}

const char *const origin_words[ORIGINS] = {"of the configuration file", "registered", "from DNS"};

/* Who holds what's index or place in config, beside group's own record
 * of it: LISTING_INDEX_TAKEN or LISTING_ADDRESS_TAKEN with holder set,
 * else -1 with *own the group's record of the very runner (-1 none) and
 * *listed whether it is listed.  others_only: group's own records are
 * not asked.  Under the lock. */
int find_holder(counter_segment *s, const server_config *config, const srun_group *group,
                const runner_listing *what, int *own, int *listed, char *holder, size_t size,
                int others_only = 0) {
    *own = -1;
    *listed = 0;
    for (int i = 0; i < config->srun_count; i++) {
        const srun_entry *entry = &config->sruns[i];
        uint32_t address = entry->address ? entry->address->s_addr : htonl(INADDR_LOOPBACK);
        int same_place = address == what->address && entry->port == what->port;
        if (entry->index != what->index && !same_place) continue;
        char place[64];
        place_text(address, entry->port, place, sizeof place);
        snprintf(holder, size, "%s %s", place, origin_words[ORIGIN_FILE]);
        return entry->index == what->index ? LISTING_INDEX_TAKEN : LISTING_ADDRESS_TAKEN;
    }
    for (const srun_group *g = config->groups; g; g = g->next) {
        if (g->shared < 0 || (others_only && g == group)) continue;
        for (int i = 0; i < g->capacity; i++) {
            const listed_runner *r = &s->listed[g->base + i];
            int same_index = r->index == what->index;
            int same_place = r->address == what->address && r->port == what->port;
            if (g == group && same_index && same_place && (r->listed || *own < 0)) {
                *own = i;
                *listed = r->listed;
                continue;
            }
            if (!r->listed || (!same_index && !same_place)) continue;
            char place[64];
            place_text(r->address, r->port, place, sizeof place);
            snprintf(holder, size, "%s %s with index %d", place, origin_words[g->origin], r->index);
            return same_index ? LISTING_INDEX_TAKEN : LISTING_ADDRESS_TAKEN;
        }
    }
    return -1;
}

static int older_or_same(const listed_runner *r, const runner_listing *what) {
    if (r->announced > what->announced) return LISTING_STALE;
    if (r->announced == what->announced && r->signature == what->signature) return LISTING_REPLAYED;
    return -1;
}

/* A signed announcement older than, or the same as, the last one taken
 * of the runner is a replay: LISTING_STALE or LISTING_REPLAYED, else -1.
 * Without a record of its own (another place: its address is not what
 * the signature covers when taken from the sender), it is measured
 * against every record of its index, and one that any record of the
 * group took already is a replay too: else an earlier announcement of a
 * runner, sent again from elsewhere, would list the sender in its place. */
int replayed(const counter_segment *s, const srun_group *group, const listed_runner *record,
             const runner_listing *what) {
    if (!what->announced) return -1;
    if (record) return older_or_same(record, what);
    for (int i = 0; i < group->capacity; i++) {
        const listed_runner *r = &s->listed[group->base + i];
        int verdict = r->index == what->index ? older_or_same(r, what) : -1;
        if (verdict < 0 && r->announced == what->announced && r->signature == what->signature)
            verdict = LISTING_REPLAYED;
        if (verdict >= 0) return verdict;
    }
    return -1;
}

int listed_count(counter_segment *s, const srun_group *group) {
    int n = 0;
    for (int i = 0; i < group->capacity; i++) n += s->listed[group->base + i].listed;
    return n;
}

/* A record for a runner new to the list: its own old one, else one never
 * used, else the one left longest ago with nothing under way to it; -1
 * when the room is taken.  *fresh: another runner's record, whose state
 * and figures start again. */
int free_record(counter_segment *s, const srun_group *group, int own, int64_t now_ms, int *fresh) {
    if (listed_count(s, group) >= group->max_runners) return -1;
    *fresh = 0;
    if (own >= 0) return own;
    *fresh = 1;
    int oldest = -1;
    for (int i = 0; i < group->capacity; i++) {
        const listed_runner *r = &s->listed[group->base + i];
        if (r->listed) continue;
        if (r->removed_ms == 0 && r->added_ms == 0) return i;
        int64_t in_flight = __atomic_load_n(&s->traffic[COUNTER_RUNNERS + group->base + i].traffic.in_flight,
                                            __ATOMIC_RELAXED);
        // Not while an announcement of its runner could still be taken: the
        // record keeps the last one, which refuses its replays.
        int64_t keep_ms = group->max_age * 1000LL > REUSE_AFTER_MS ? group->max_age * 1000LL : REUSE_AFTER_MS;
        if (in_flight > 0 || now_ms - r->removed_ms < keep_ms) continue;
        if (oldest < 0 || r->removed_ms < s->listed[group->base + oldest].removed_ms) oldest = i;
    }
    return oldest;
}

/* Record i of group takes what's runner, its state set for a runner that
 * joins now.  Under the lock. */
void fill_record(counter_segment *s, srun_group *group, int i, int fresh, const runner_listing *what,
                 int admin, int announcing, int64_t now_ms) {
    listed_runner *r = &s->listed[group->base + i];
    r->listed = 1;
    r->address = what->address;
    r->port = what->port;
    r->index = what->index;
    r->backup = what->backup;
    r->weight = what->weight;
    r->added_ms = now_ms;
    r->heard_ms = now_ms;
    r->removed_ms = 0;
    r->announcing = announcing;
    if (what->announced) {
        r->announced = what->announced;
        r->signature = what->signature;
    }
    srun_entry *entry = &group->entries[i];
    if (fresh) clear_figures(entry->counter_slot);
    runner_joined(entry, admin, fresh, now_ms);
}

void unlist_record(listed_runner *r, int64_t now_ms) {
    r->listed = 0;
    r->removed_ms = now_ms;
}

/* The entry of record i of group as this process now sees it. */
srun_entry *entry_now(server_config *config, srun_group *group, int i) {
    refresh_view(config);
    return &group->entries[i];
}

} // namespace

int list_runner(server_config *config, srun_group *group, const runner_listing *what,
                listing_result *result) {
    *result = listing_result{};
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0 || !lock_listing(s)) return result->outcome = LISTING_OFF;
    int64_t now_ms = unix_now_ms();
    int own, listed;
    int outcome = find_holder(s, config, group, what, &own, &listed, result->holder, sizeof result->holder);
    listed_runner *record = own >= 0 ? &s->listed[group->base + own] : nullptr;
    if (outcome < 0) outcome = replayed(s, group, record, what);
    int admin = what->admin >= 0 ? what->admin : ADMIN_ENABLED;
    int i = own, fresh = 0;
    if (outcome < 0 && listed) {
        outcome = LISTING_UPDATED;
        result->was = srun_admin(&group->entries[i]);
        record->heard_ms = now_ms;
        if (what->announced) {
            record->announced = what->announced;
            record->signature = what->signature;
            record->announcing = 1;
        }
        if (record->weight != what->weight || record->backup != what->backup) {
            record->weight = what->weight;
            record->backup = what->backup;
            bump_listing(s);
        }
    } else if (outcome < 0) {
        i = free_record(s, group, own, now_ms, &fresh);
        if (i < 0) {
            outcome = LISTING_FULL;
        } else {
            outcome = LISTING_ADDED;
            fill_record(s, group, i, fresh, what, admin, what->announced != 0, now_ms);
            bump_listing(s);
        }
    }
    unlock_listing(s);
    result->outcome = outcome;
    if (outcome != LISTING_ADDED && outcome != LISTING_UPDATED) return outcome;
    srun_entry *entry = result->entry = entry_now(config, group, i);
    if (outcome == LISTING_ADDED)
        log_runner(config, entry, LOG_LEVEL_NOTICE, "joined %s with index %d, %s, by %s", group->name,
                   what->index, runner_admin_names[admin], what->by);
    else if (what->admin >= 0 && what->admin != result->was) {
        // Its checks failed while it was starting, which it has now left.
        if (result->was == ADMIN_DISABLED) forget_check_verdict(entry);
        set_runner_admin(config, entry, what->admin, what->by);
    }
    if (what->load >= 0) runner_reported(entry, what->load, (uint32_t)(now_ms / 1000));
    return outcome;
}

int unlist_runner(server_config *config, srun_group *group, const runner_listing *what, const char *why,
                  listing_result *result) {
    *result = listing_result{};
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0 || !lock_listing(s)) return result->outcome = LISTING_OFF;
    int64_t now_ms = unix_now_ms();
    int own, listed;
    char holder[sizeof result->holder];
    find_holder(s, config, group, what, &own, &listed, holder, sizeof holder);
    listed_runner *record = own >= 0 ? &s->listed[group->base + own] : nullptr;
    int outcome = replayed(s, group, record, what);
    if (outcome < 0 && record && what->announced) {
        // Taken even when it is not listed: the announcements before it are replays now.
        record->announced = what->announced;
        record->signature = what->signature;
    }
    if (outcome < 0 && listed) {
        result->was = srun_admin(&group->entries[own]);
        unlist_record(record, now_ms);
        bump_listing(s);
        outcome = LISTING_REMOVED;
    } else if (outcome < 0) {
        outcome = LISTING_ABSENT;
    }
    unlock_listing(s);
    result->outcome = outcome;
    if (outcome != LISTING_REMOVED) return outcome;
    srun_entry *entry = result->entry = entry_now(config, group, own);
    log_runner(config, entry, LOG_LEVEL_NOTICE, "left %s: %s, by %s", group->name, why, what->by);
    return outcome;
}

int claim_group_upkeep(const srun_group *group, int64_t now_ms, int64_t every_ms) {
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0) return 0;
    int64_t *due = &s->groups[group->shared].due_ms;
    int64_t at = __atomic_load_n(due, __ATOMIC_RELAXED);
    // A due time further off than a round is stale: a clock that went back.
    if (at > now_ms && at - now_ms <= every_ms) return 0;
    return __atomic_compare_exchange_n(due, &at, now_ms + every_ms, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

namespace {

enum sweep_reason {
    KEPT,
    UNHEARD, /**< no announcement for the group's expire */
    DOWN     /**< its checks found it down for the group's remove-after */
};

int sweep_reason_of(counter_segment *s, const srun_group *group, int i, int64_t now_ms) {
    const listed_runner *r = &s->listed[group->base + i];
    if (!r->listed) return KEPT;
    if (r->announcing && group->expire > 0 && now_ms - r->heard_ms > (int64_t)group->expire * 1000)
        return UNHEARD;
    // One that is disabled (a Tomcat that says it is starting) takes no
    // request: its checks failing meanwhile are no reason to drop it.
    int64_t since;
    if (group->settings.check_interval > 0 && srun_admin(&group->entries[i]) != ADMIN_DISABLED &&
        runner_down_since(&group->entries[i], &since) &&
        now_ms - since >= (int64_t)group->remove_after * 1000)
        return DOWN;
    return KEPT;
}

} // namespace

void sweep_group(server_config *config, srun_group *group, int64_t now_ms) {
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0 || group->origin != ORIGIN_REGISTERED) return;
    unsigned char reasons[LISTED_RUNNERS] = {};
    int removed = 0;
    if (!lock_listing(s)) return;
    for (int i = 0; i < group->capacity; i++) {
        reasons[i] = (unsigned char)sweep_reason_of(s, group, i, now_ms);
        if (reasons[i] == KEPT) continue;
        unlist_record(&s->listed[group->base + i], now_ms);
        removed++;
    }
    if (removed) bump_listing(s);
    unlock_listing(s);
    if (!removed) return;
    refresh_view(config);
    for (int i = 0; i < group->capacity; i++) {
        if (reasons[i] == UNHEARD)
            log_runner(config, &group->entries[i], LOG_LEVEL_WARNING,
                       "left %s: nothing heard from it for %d s", group->name, group->expire);
        else if (reasons[i] == DOWN)
            log_runner(config, &group->entries[i], LOG_LEVEL_WARNING,
                       "left %s: its checks found it down for %d s", group->name, group->remove_after);
    }
}

void resolved_group(server_config *config, srun_group *group, const runner_listing *targets, int count) {
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0) return;
    enum {
        STAYS,
        JOINS,
        LEAVES
    };
    unsigned char change[LISTED_RUNNERS] = {};
    int admins[LISTED_RUNNERS];
    if (!lock_listing(s)) return;
    int64_t now_ms = unix_now_ms();
    int changed = 0;
    // Each listed runner that no target names leaves.
    for (int i = 0; i < group->capacity; i++) {
        listed_runner *r = &s->listed[group->base + i];
        if (!r->listed) continue;
        int named = 0;
        for (int t = 0; t < count && !named; t++)
            named = targets[t].address == r->address && targets[t].port == r->port &&
                    targets[t].index == r->index;
        if (named) continue;
        unlist_record(r, now_ms);
        change[i] = LEAVES;
        changed = 1;
    }
    for (int t = 0; t < count; t++) {
        int own, listed;
        char holder[96];
        int refused = find_holder(s, config, group, &targets[t], &own, &listed, holder, sizeof holder);
        if (refused >= 0) continue; // the resolution's caller said why, once
        listed_runner *r = own >= 0 ? &s->listed[group->base + own] : nullptr;
        if (listed) {
            r->heard_ms = now_ms;
            if (r->weight != targets[t].weight || r->backup != targets[t].backup) {
                r->weight = targets[t].weight;
                r->backup = targets[t].backup;
                changed = 1;
            }
            continue;
        }
        int fresh = 0, i = free_record(s, group, own, now_ms, &fresh);
        if (i < 0) continue;
        fill_record(s, group, i, fresh, &targets[t], ADMIN_ENABLED, 0, now_ms);
        change[i] = JOINS;
        admins[i] = ADMIN_ENABLED;
        changed = 1;
    }
    if (changed) bump_listing(s);
    unlock_listing(s);
    if (!changed) return;
    refresh_view(config);
    for (int i = 0; i < group->capacity; i++) {
        if (change[i] == JOINS)
            log_runner(config, &group->entries[i], LOG_LEVEL_NOTICE, "joined %s with index %d, %s, by DNS",
                       group->name, group->entries[i].index, runner_admin_names[admins[i]]);
        else if (change[i] == LEAVES)
            log_runner(config, &group->entries[i], LOG_LEVEL_NOTICE, "left %s: no longer in DNS",
                       group->name);
    }
}

/* Whether a resolution's target can't be listed, and why: an index or a
 * place a runner of the server has outside group.  Null: it can.  A
 * target that moved keeps its index: the resolution unlists its old
 * place before it lists the new. */
const char *target_refused(server_config *config, srun_group *group, const runner_listing *target, char *text,
                           size_t size) {
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0 || !lock_listing(s)) return nullptr;
    int own, listed;
    char holder[96];
    int refused = find_holder(s, config, group, target, &own, &listed, holder, sizeof holder, 1);
    unlock_listing(s);
    if (refused < 0) return nullptr;
    snprintf(text, size, "%s %s", refused == LISTING_INDEX_TAKEN ? "its index is" : "its address is", holder);
    return text;
}
