/*
 * backend.h: the servlet runners: the registry, each runner's state and
 * its one owner, connections with idle pools, and the choice of a runner
 * for a request (balancing methods and the passes that get a connection).
 */
#ifndef TESSIL_BACKEND_H
#define TESSIL_BACKEND_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "backend/counters.h"
#include "stream/stream.h"

#define SRUN_IDLE_SLOTS 1024 /* the most a runner's max-idle may be */
/* Idle connections one process keeps per runner unless max-idle says
 * otherwise: eight processes at their peak stay within Tomcat's default
 * maxConnections (8192). */
#define SRUN_DEFAULT_MAX_IDLE   1024
#define DEFAULT_CONNECT_TIMEOUT 2
#define DEFAULT_LIVE_TIME       10
#define DEFAULT_DEAD_TIME       120
#define DEFAULT_CHECK_TIMEOUT   2
#define DEFAULT_CHECK_RISE      2
#define DEFAULT_CHECK_FALL      3
#define DEFAULT_FAIL_TIMEOUT    10 /* seconds within which max-fails failures must fall */
#define DEFAULT_WEIGHT          1
#define MAX_WEIGHT              1000
#define LOAD_FULL               1000 /* a reported load, per mille, at which a runner is full */
/* Seconds a reported load is taken as it stands: a runner that reported
 * itself full and then got no request to report again is tried again. */
#define LOAD_FRESH_SECONDS 10

/* As nginx's proxy_read_timeout: a tunnel that carries nothing this long closes. */
#define DEFAULT_TUNNEL_TIMEOUT 60

/* The configuration's own runners to walk: slot 0 exists even when a
 * failed add left the count 0, but for a server whose runners all join
 * while it runs (registration, DNS), which may have none. */
inline int srun_slots(const server_config *config) {
    return config->srun_count > 0 || config->groups ? config->srun_count : 1;
}

/* One servlet runner.  Its settings are fixed once the configuration is
 * read, but for a port of 0 or less, which its first connect makes 6802.
 * Its idle stack is this process's own, changed only between two waits and
 * under idle_lock (a real lock where requests run on threads).  Its state
 * (dead or alive, drain, checks, slow start) is shared by every process
 * and changed only by state.cpp, field by field with atomics. */
struct srun_entry {
    const char *host = nullptr;        /**< as configured; null only for the fresh default runner */
    struct in_addr *address = nullptr; /**< first address of host, network order; null: 127.0.0.1 */
    int port = 0;                      /**< TCP port; <= 0 becomes 6802 at the first connect */
    int is_backup = 0;                 /**< 1: tried without a session only in the last pass */
    int index = 0; /**< carried in session identifiers: the file's index="N", else its position */
    int idle_sockets[SRUN_IDLE_SLOTS];    /**< stack of idle connected sockets, the oldest at the bottom */
    int max_idle = SRUN_DEFAULT_MAX_IDLE; /**< most idle sockets kept: the max-idle setting */
    int idle_count = 0;                   /**< sockets on the stack */
    int idle_low = 0;                     /**< fewest on the stack since trim_time */
    uint32_t trim_time = 0;               /**< seconds: the idle stack was last trimmed */
    uint32_t last_used = 0;               /**< seconds: this process last obtained a connection to it */
    int is_default = 0;                   /**< 1: the loader's fallback runner */
    int connect_timeout = 0;              /**< seconds; <= 0 means a blocking connect */
    int live_time = 0;                    /**< seconds idle sockets stay usable after last_used */
    int dead_time = 0;                    /**< seconds a dead runner is left alone */
    int counter_slot = -1;                /**< its figures and shared state in the segment; -1 none */
    int admin_configured = ADMIN_ENABLED; /**< runner_admin the configuration file gives it */
    int slow_start = 0;                   /**< seconds its share grows over when it comes back; 0 none */
    int check_interval = 0;               /**< seconds between active checks; 0: no checks */
    const char *check_uri = nullptr;      /**< path a check GETs over srun; null: a connect alone */
    int check_timeout = DEFAULT_CHECK_TIMEOUT; /**< seconds a check may take */
    int check_rise = DEFAULT_CHECK_RISE;       /**< consecutive passes that bring a runner found down up */
    int check_fall = DEFAULT_CHECK_FALL;       /**< consecutive failures that find a runner down */
    int weight = DEFAULT_WEIGHT;               /**< its share against the others', 1 to MAX_WEIGHT */
    int read_timeout = 0;                      /**< seconds a wait for its next packet may take; 0: Timeout */
    int max_fails = 0; /**< failures within fail_timeout that leave it for dead; 0 off */
    int fail_timeout = DEFAULT_FAIL_TIMEOUT;     /**< seconds those failures must fall within */
    runner_state local = {};                     /**< the state, while the runner has no shared slot */
    runner_state *shared = nullptr;              /**< its state in the shared segment, or null */
    runner_traffic local_traffic = {};           /**< requests under way and load, without a shared slot */
    runner_traffic *traffic = nullptr;           /**< the same in the shared segment, or null */
    int tunnel_timeout = DEFAULT_TUNNEL_TIMEOUT; /**< seconds a tunnel may carry nothing before it closes */
    link_security *link = nullptr;               /**< its secret and TLS; null: neither */
    ssl_st **idle_tls = nullptr;                 /**< each idle socket's TLS session, for a runner with TLS */
    int origin = ORIGIN_FILE;                    /**< runner_origin: the file, a registration or DNS */
    int listed = 0;                     /**< a group's entry: 1 while its group lists a runner for it */
    srun_group *group = nullptr;        /**< a group's entry: its group */
    const char *defined_file = nullptr; /**< the file that names it, for messages; null: a directive */
    int defined_line = 0;               /**< its line there */
};

/* 1 while a group's entry stands for a runner its group lists (read by
 * other threads than the view's rebuild, which sets it). */
inline int srun_listed(const srun_entry *entry) {
    return __atomic_load_n(&entry->listed, __ATOMIC_ACQUIRE);
}

/* entry's state: the shared one, or its own without a segment. */
inline runner_state *srun_state(const srun_entry *entry) {
    return entry->shared ? entry->shared : const_cast<runner_state *>(&entry->local);
}

inline runner_traffic *srun_traffic(const srun_entry *entry) {
    return entry->traffic ? entry->traffic : const_cast<runner_traffic *>(&entry->local_traffic);
}

/* The names the log, the status page and the counters give a runner. */
inline const char *srun_host(const srun_entry *entry) {
    return entry->host ? entry->host : "localhost";
}

inline const char *srun_role(const srun_entry *entry) {
    return entry->is_backup ? "backup" : "primary";
}

/* Its port as the log and the pages show it. */
inline int srun_port(const srun_entry *entry) {
    return __atomic_load_n(&entry->port, __ATOMIC_RELAXED);
}

/* One field of the state, read on its own. */
template <typename field>
inline field state_load(const field *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

inline int srun_is_dead(const srun_entry *entry) {
    return state_load(&srun_state(entry)->is_dead);
}

inline uint32_t srun_last_time(const srun_entry *entry) {
    return state_load(&srun_state(entry)->last_time);
}

inline int srun_admin(const srun_entry *entry) {
    return state_load(&srun_state(entry)->admin);
}

/* 1 while the active checks find entry down. */
inline int srun_checked_down(const srun_entry *entry) {
    return state_load(&srun_state(entry)->checked_down);
}

/* Requests under way to entry, over every process of the server. */
inline int64_t srun_in_flight(const srun_entry *entry) {
    int64_t n = state_load(&srun_traffic(entry)->in_flight);
    return n > 0 ? n : 0;
}

/* The load entry reported at its last answer, per mille (0 when it never
 * did, LOAD_FULL at most), and whether that report is still fresh at now. */
int srun_reported_load(const srun_entry *entry, uint32_t now, int *fresh);

/* 1 while entry is left alone for its dead time, at now. */
inline int srun_left_for_dead(const srun_entry *entry, uint32_t now) {
    return srun_is_dead(entry) && now <= (uint32_t)(srun_last_time(entry) + (uint32_t)entry->dead_time);
}

/* Wall-clock milliseconds, for the state every process shares. */
int64_t unix_now_ms(void);

/* ---- the registry ---- */

/* A fresh record for server s with the default runner (no host, port
 * 6802); the main server's (is_main) also clears the error page of an
 * earlier reading. */
server_config *new_server_config(host_pool *p, host_server *s, int is_main);
/* The TessilHost and TessilBackup directives (directive: the name the
 * module's table gives it): null, or the error text. */
const char *runner_directive(server_config *config, const char *directive, const char *host, const char *port,
                             int is_backup);
/* Each returns the new entry, or null when the host does not resolve
 * (config->error then holds "ZEP cannot find host ..."). */
srun_entry *add_srun(server_config *config, const char *host, int port, int is_backup, int is_default);
srun_entry *add_primary_srun(server_config *config, const char *host, int port);
srun_entry *add_backup_srun(server_config *config, const char *host, int port);
/* Notes in config whether its runners' weights differ: after runners are
 * added or their weights set. */
void note_weights(server_config *config);
/* The most a runner index may be: three characters of six bits. */
#define RUNNER_INDEX_MAX 262143
/* 1 when no two runners of config share an index, else 0 with
 * config->error naming both. */
int check_runner_indexes(server_config *config);
/* One line in the error log of config's server about entry's runner:
 * "runner HOST:PORT: " and the formatted text. */
void log_runner(const server_config *config, const srun_entry *entry, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* The same about a request: the line names its client and target too. */
void log_request_runner(request_view *r, const srun_entry *entry, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- groups: runners that join and leave while the server runs ---- */

#define DEFAULT_GROUP_RUNNERS 256 /* the room of a group for its runners */
#define DEFAULT_EXPIRE        60  /* seconds a registered runner stays without an announcement */
#define DEFAULT_REMOVE_AFTER  30  /* seconds its checks must find a registered runner down before it goes */
#define DEFAULT_MAX_AGE       30  /* seconds an announcement's signature is taken for */
#define DEFAULT_RESOLVE_EVERY 10  /* seconds between two resolutions of a DNS name */
#define GROUP_HOST_SIZE       16  /* an IPv4 address as text */

/* A server's registration (runners that announce themselves, or that
 * management adds), or a DNS SRV name it resolves.  Its runners get its
 * settings; only their address, port and index come from the list.  Each
 * process keeps an entry for every record of the group's room, made at
 * configuration time, which its view fills as the list changes. */
struct srun_group {
    srun_group *next = nullptr;
    int origin = ORIGIN_REGISTERED;
    const char *name = nullptr;         /**< "registration", or the SRV name */
    const char *defined_file = nullptr; /**< where the configuration names it */
    int defined_line = 0;
    int max_runners = DEFAULT_GROUP_RUNNERS; /**< its room, as configured */
    srun_entry settings;                     /**< what each of its runners gets */
    int shared = -1;                         /**< its group in the segment; -1: none, and so no runners */
    int base = 0;                            /**< its records, listed[base .. base + capacity) */
    int capacity = 0;
    srun_entry *entries = nullptr;            /**< capacity entries: entry i is record base + i */
    in_addr *addresses = nullptr;             /**< entry i's address */
    char (*hosts)[GROUP_HOST_SIZE] = nullptr; /**< entry i's address as text */
    listed_runner *copies = nullptr;          /**< the records as the view last read them */
    /* A registration's. */
    address_rule *allow = nullptr; /**< the clients that may announce; null: any */
    int expire = DEFAULT_EXPIRE;   /**< seconds without an announcement before a runner goes; 0 never */
    int remove_after = DEFAULT_REMOVE_AFTER; /**< seconds found down by its checks before a runner goes */
    int max_age = DEFAULT_MAX_AGE;           /**< seconds a signed announcement is taken for */
    /* A DNS name's. */
    const char *srv = nullptr;                 /**< the SRV name */
    sockaddr_in resolver = {};                 /**< the DNS server asked */
    int resolve_every = DEFAULT_RESOLVE_EVERY; /**< seconds between two resolutions */
    int resolve_timeout = 2;                   /**< seconds one question may take */
};

/* A new group of origin in config (at configuration time), its settings
 * the defaults of every runner. */
srun_group *add_group(server_config *config, int origin, const char *name);
/* The registration of config, or null. */
srun_group *registration_of(const server_config *config);

/* The runners of a server as a request, the page or management sees
 * them: the configuration's own, then those its groups list now, in the
 * order of their indexes.  The listed ones are a copy, which the list
 * changing meanwhile leaves as it is. */
struct runner_list {
    srun_entry *file = nullptr; /**< config->sruns */
    int file_count = 0;
    srun_entry *const *listed = nullptr; /**< the groups' runners */
    int count = 0;                       /**< file_count and the listed ones */
    int weighted = 0;                    /**< 1: their weights differ */
};

inline srun_entry *runner_at(const runner_list *list, int i) {
    return i < list->file_count ? &list->file[i] : list->listed[i - list->file_count];
}

/* config's runners now; the listed ones copied into pool.  One load tells
 * a process whether its view still holds. */
void list_runners(server_config *config, host_pool *pool, runner_list *list);
/* The runner of list that index names, or null. */
srun_entry *runner_with_index(const runner_list *list, int index);
/* This process's view follows the groups' lists, if they changed. */
void refresh_view(server_config *config);

/* What a change of a group's list says of one runner. */
struct runner_listing {
    uint32_t address = 0; /**< IPv4, network order */
    int port = 0;
    int index = -1;
    int backup = 0;
    int weight = 0;         /**< 0: the group's */
    int admin = -1;         /**< runner_admin it is set to; -1: enabled when new, else as it was */
    int load = -1;          /**< the load it reports, per mille; -1 none */
    int64_t announced = 0;  /**< a signed announcement's time (unix seconds), else 0 */
    uint64_t signature = 0; /**< its first signature bytes */
    const char *by = "";    /**< who says so, for the log line: "announcement from 10.0.0.5" */
};

enum listing_outcome {
    LISTING_ADDED,         /**< it joined the list */
    LISTING_UPDATED,       /**< it was listed: heard from again, maybe set otherwise */
    LISTING_REMOVED,       /**< it left the list */
    LISTING_ABSENT,        /**< a removal of a runner not listed: nothing to do */
    LISTING_INDEX_TAKEN,   /**< another runner has its index */
    LISTING_ADDRESS_TAKEN, /**< its address and port are listed with another index */
    LISTING_FULL,          /**< the group's room is taken */
    LISTING_REPLAYED,      /**< the very announcement was taken before */
    LISTING_STALE,         /**< a later announcement was taken before */
    LISTING_OFF            /**< no shared segment (or its lock held for good): nothing changes */
};

/* What a change did, for its answer. */
struct listing_result {
    int outcome = LISTING_OFF;
    srun_entry *entry = nullptr; /**< this process's entry of the runner, once listed */
    int was = -1;                /**< its runner_admin before; -1: not listed */
    char holder[96] = "";        /**< for an index or address taken: the runner that has it */
};

/* Lists what's runner in group (adds it, or takes the news of one
 * listed) for every process at once, with its one log line: the outcome. */
int list_runner(server_config *config, srun_group *group, const runner_listing *what, listing_result *result);
/* Removes what's runner (by its address, port and index) from group for
 * every process, because of why ("its runner announced it stopped"). */
int unlist_runner(server_config *config, srun_group *group, const runner_listing *what, const char *why,
                  listing_result *result);
/* A resolution of group found these targets: the list becomes them. */
void resolved_group(server_config *config, srun_group *group, const runner_listing *targets, int count);
/* Removes group's runners not heard from for its expire, or found down by
 * its checks for its remove-after; at most once a second over every
 * process.  now_ms: the wall clock. */
void sweep_group(server_config *config, srun_group *group, int64_t now_ms);
/* 1 when this process claims group's upkeep due at now_ms (the next then
 * due every_ms on). */
int claim_group_upkeep(const srun_group *group, int64_t now_ms, int64_t every_ms);
/* Why target can't be listed in group (its index or address another
 * runner of the server has), into text; null when it can. */
const char *target_refused(server_config *config, srun_group *group, const runner_listing *target, char *text,
                           size_t size);
/* In the parent at configuration time: group's room in the segment, the
 * same it had before a restart, and its entries.  Without a segment (or
 * room) the group lists nothing, with one log line.  Then the view of
 * config, once its groups have their room. */
void attach_group(server_config *config, srun_group *group);
void attach_view(server_config *config);

/* ---- what a request asks of the runners ---- */

/* Built once by the handler and read by the balancing method, the owner's
 * verdicts and the passes alike. */
struct runner_request {
    server_config *config = nullptr;          /**< the serving server's record: its runners */
    int session = -1;                         /**< runner index the request's session names, or -1 */
    const char *client = nullptr;             /**< text the hashed start mixes in: the client's address */
    uint32_t now = 0;                         /**< the request's time, seconds */
    int32_t draw = 0;                         /**< the request's one random number */
    host_pool *pool = nullptr;                /**< the request's pool: a connection is registered with it */
    long wait_ms = TESSIL_DEFAULT_TIMEOUT_MS; /**< the bound of each wait: the server's Timeout */
    int fresh_only = 0;                       /**< 1: a new connection, never an idle one */
    mutable int64_t now_ms = 0;               /**< wall clock, ms, for slow starts; 0 until one needs it */
};

/* ---- a runner's state: state.cpp owns every change of it ---- */

/* What the owner says of a runner for a request. */
enum runner_verdict {
    RUNNER_TAKES,   /**< it may take the request */
    RUNNER_RESTS,   /**< left for dead: only the blocking last resort tries it */
    RUNNER_SHUNNED, /**< left for dead with passive failures on: the last resort alone, on a new connection */
    RUNNER_HOLDS_BACK, /**< in its slow start, this request's draw passed it over */
    RUNNER_REFUSES /**< disabled, draining or full without the request's session, or found down by the checks */
};
/* Whether entry may take ask's request: the one answer selection gives. */
int runner_may_take(const srun_entry *entry, const runner_request *ask);

/* What the status page calls the state of entry at now_ms. */
enum runner_condition {
    CONDITION_UP,
    CONDITION_DOWN, /**< left alone as dead, or found down by the checks */
    CONDITION_DRAINING,
    CONDITION_DISABLED,
    CONDITION_STARTING, /**< up, in its slow start */
    CONDITION_FAILING,  /**< not left for dead, but its last connect or exchange failed */
    CONDITIONS
};
extern const char *const runner_condition_names[CONDITIONS]; /* "up", "down", ... */
int runner_condition(const srun_entry *entry, int64_t now_ms);
/* 1 unless requests left entry for dead or the checks found it down,
 * drained or not. */
int runner_up(const srun_entry *entry, int64_t now_ms);
/* 1 while entry's last connect or exchange failed (failure_kind in *kind
 * when given), since *since_ms; a connection that served clears it. */
int runner_failing(const srun_entry *entry, int *kind, int64_t *since_ms);
/* entry's share of the requests without a session, from 0 to 1: below 1
 * only during its slow start. */
double slow_start_share(const srun_entry *entry, int64_t now_ms);

/* The admin state names the configuration file and management use:
 * "enabled", "draining", "disabled"; -1 for any other text. */
int runner_admin_named(const char *name);
extern const char *const runner_admin_names[ADMIN_STATES];

/* The events, each with its cause and its one log line. */
/* A connection to entry was obtained at now: it is alive (said once, by
 * whoever finds it dead, with the start of its slow start). */
void runner_connected(server_config *config, srun_entry *entry, uint32_t now);
/* A connect to entry failed (failure: the link's cause, error its errno):
 * counted, logged (each of the last pass, at most one a second of the
 * normal pass), and, in the last pass or for a connect that timed out,
 * the runner is marked dead as of now. */
void runner_connect_failed(server_config *config, srun_entry *entry, int failure, int error, int last_pass,
                           uint32_t now);
/* A connect to entry begins: 1 when another request, of any process, has
 * one under way and overdue (its host likely vanished: pass it over),
 * else 0 with *own saying whether this one is now the one under way;
 * runner_connect_ended(entry, own) when it is done. */
int runner_connect_begins(srun_entry *entry, int *own);
void runner_connect_ended(srun_entry *entry, int own);
/* A request goes out to entry, and its exchange ended.  The requests under
 * way over every process are counted only once something reads them: a
 * method that orders by them (in any server, from its first request on)
 * or a group's record, which waits for them to end before another runner
 * takes it.  Elsewhere the word's cache line would pass between the
 * processes' cores twice a request for nothing.  began says whether it
 * counted the request, and ended takes counted back.  failure is the
 * failure_kind it ended with, ENDED_ANSWERED (which ends a failing spell)
 * or ENDED_OTHERWISE; a time-out counts towards max-fails. */
int runner_request_began(const server_config *config, srun_entry *entry);
#define ENDED_ANSWERED  -1 /* runner_request_ended: the runner answered */
#define ENDED_OTHERWISE -2 /* the exchange failed, but not by the runner's doing */
void runner_request_ended(server_config *config, srun_entry *entry, int failure, int counted);
/* The load entry reported with an answer, per mille (runner to module,
 * 'L'); now is the current unix second. */
void runner_reported(srun_entry *entry, long load, uint32_t now);
/* A process whose block is taken over died with requests under way: they
 * ended for the balancing too. */
void runner_requests_abandoned(runner_traffic *traffic, int64_t n);
/* A request whose session names entry came: a draining runner shows when. */
void runner_session_seen(srun_entry *entry);
/* Sets entry to admin (runner_admin) for every process; by says who, for
 * the one log line.  Enabling a disabled runner begins its slow start. */
void set_runner_admin(server_config *config, srun_entry *entry, int admin, const char *by);
/* Counts a check of entry that ended at now_ms with outcome (check_outcome)
 * and applies the rules: check_fall failures in a row find the runner
 * down, check_rise passes in a row while down bring it up (alive, and into
 * its slow start).  1 when this call changed the state (and said so in
 * the one log line of that change), else 0. */
int record_check(server_config *config, srun_entry *entry, int outcome, int64_t now_ms);
/* 1 when this process claimed entry's check due at now_ms; the next is
 * then due at *claimed_until, an interval on (longer when a check may
 * outlast the interval). */
int claim_check(srun_entry *entry, int64_t now_ms, int64_t *claimed_until);
/* After a check claimed at started_ms ended at ended_ms: the next one is
 * due an interval after the claim.  A check cut short by a stop says
 * nothing of the runner (abandon_check): the next is due at once. */
void release_check(srun_entry *entry, int64_t claimed_until, int64_t started_ms, int64_t ended_ms);
void abandon_check(srun_entry *entry, int64_t claimed_until, int64_t now_ms);
/* In the parent at configuration time: entry's state in slot (of a segment
 * whose served says a serving process ran before), which it keeps across
 * a graceful restart unless the file now sets the runner otherwise; a
 * runner new to a serving server begins its slow start.  Without a slot
 * (null) the entry keeps a state of its own, as the file sets it. */
void attach_runner_state(server_config *config, srun_entry *entry, runner_state *slot,
                         runner_traffic *traffic, int served);
/* A runner without checks is not left found down by checks of an earlier
 * configuration. */
void settle_checks(server_config *config);
/* A process starts: runners without a shared state start alive. */
void reset_runner_state(srun_entry *entry);
/* A group's entry took a record for a runner that joins at now_ms, set to
 * admin: a runner new to the record (fresh) starts with a clean state;
 * the same runner coming back keeps its figures, but not what its checks
 * found: that verdict would have it swept out again at once.  It is
 * enabled into its slow start. */
void runner_joined(srun_entry *entry, int admin, int fresh, int64_t now_ms);
/* entry is checked afresh: whatever its checks found so far is forgotten
 * (a runner that joins, or one that leaves its start behind). */
void forget_check_verdict(srun_entry *entry);
/* 1 while entry's checks find it down, since *since_ms. */
int runner_down_since(const srun_entry *entry, int64_t *since_ms);

/* ---- connections and idle pools ---- */

/* Gives entry its secret and TLS, at configuration time. */
void set_runner_link(server_config *config, srun_entry *entry, link_security *link);
/* entry's address; a port of 0 or less becomes 6802 in the entry itself. */
sockaddr_in runner_address(srun_entry *entry);
/* A connected non-blocking socket, or -1 with errno (ECONNREFUSED, or
 * ETIMEDOUT when not connected in time): within entry's connect_timeout,
 * or (blocking) within wait_ms, the bound of every wait of a request. */
int connect_with_timeout(const struct sockaddr_in *address, srun_entry *entry);
int connect_blocking(const struct sockaddr_in *address, long wait_ms);
/* Connects stream to entry (blocking: bounded by wait_ms alone), with the
 * runner's TLS handshake within the same bound and its secret queued: 1
 * with the socket attached, else 0 with it -1 and the cause in
 * stream->failure (a failed handshake is a failed connect). */
int open_connection(srun_stream *stream, srun_entry *entry, long wait_ms, int blocking);
/* 1 when entry accepts a connection now; the connection is closed again
 * and counted nowhere. */
int probe_connection(server_config *config, srun_entry *entry);
/* 1 when the stream was attached to an idle socket of entry, else 0 (its
 * idle sockets, when they aged past live_time, each get the quit packet
 * and are closed). */
int reuse_idle_connection(srun_stream *stream, server_config *config, srun_entry *entry, uint32_t now);
/* A connection to entry was obtained at now: its idle stack stays usable
 * for a live_time from here. */
void note_connection_used(server_config *config, srun_entry *entry, uint32_t now);
/* 1 when the runner closed the idle connection fd, without waiting. */
int idle_connection_closed(int fd);
/* The same for the idle connection link was given, TLS or not. */
int idle_link_closed(srun_stream *link);
/* Closes entry's idle connections, each after the quit packet. */
void drop_idle_connections(server_config *config, srun_entry *entry);
/* Hands the stream's connection to entry's idle stack, or sends quit and
 * closes it; the stream ends unconnected either way. */
void recycle(srun_stream *stream, server_config *config, srun_entry *entry);
/* Closes the idle connections of entry that no request took for a whole
 * live_time, once a live_time has passed since the last trim; under the
 * lock.  reuse_idle_connection and recycle call it. */
void trim_idle_connections(srun_entry *entry, uint32_t now);
/* For the bindings' child-init and child-exit hooks: a process starts with
 * empty idle stacks and every runner of config alive, and ends by sending
 * quit on every idle connection and closing it. */
void init_srun_pools(server_config *config);
void close_srun_pools(server_config *config);

/* ---- the choice of a runner ---- */

/* A balancing method orders the runners for a request; getting a
 * connection (idle, new, last resort) is a step apart that walks its
 * order.  A new method is a row of balance_methods and its order function. */
struct balance_method {
    const char *name;    /**< as the configuration names it */
    int idle_first;      /**< 1: idle connections of the primaries before any new connect */
    int reads_in_flight; /**< 1: orders by the requests under way over every process */
    /* Fills order[0..runners->count) with the positions in runners to try, each once. */
    void (*order)(const runner_request *ask, const runner_list *runners, int *order);
    const char *help; /**< what it does, for the dump and messages */
};
#define BALANCE_METHODS 3
extern const balance_method balance_methods[BALANCE_METHODS]; /* the first is the default */
/* The method named name, or null. */
const balance_method *balance_method_named(const char *name);
/* The method config uses. */
const balance_method *server_balance_method(const server_config *config);

/* The connection a choice got. */
struct runner_choice {
    srun_entry *srun = nullptr; /**< the runner; when none was reached, the last one tried, or null */
    int reused = 0;             /**< 1: an idle connection */
};

extern int32_t hash_counter;
/* Runner index named by the request's session identifier, or -1. */
int session_srun_index(request_view *r);
/* The index a Cookie header's value names (JSESSIONID), or -1. */
int cookie_srun_index(const char *value);
/* The index the session parameter of target's last segment names, or -1. */
int find_srun_index(const char *target);
/* The same of the parameters target_parameters gave (null: none). */
int parameters_srun_index(const char *parameters, size_t length);
int decode_srun_index(const char *text);
int32_t client_hash(const char *text, uint32_t now, int32_t random_value);
/* Chooses a runner for ask and connects stream to it, registered with
 * ask->pool so the host closes it if the request dies: 1 with *choice
 * filled, or 0 with the stream unconnected when no runner can be reached
 * (its failure says why; none when no runner would take the request). */
int open_srun_connection(srun_stream *stream, const runner_request *ask, runner_choice *choice);

/* ---- shared counters ---- */

/* counters_attach runs in the parent at configuration time, the others in
 * each serving process; without a shared segment (or with
 * TESSIL_COUNTERS=off) nothing is counted and each process keeps its own
 * runner state. */
void counters_attach(server_config *config);
void counters_enter_process(void);
void counters_leave_process(void);
/* The token every management request must carry: 32 hexadecimal digits,
 * the same in every process of the server and across graceful restarts;
 * "" when none could be made.  Made by counters_attach. */
const char *manage_token(void);
/* The segment every process shares, or null: for the backend's own files. */
counter_segment *runner_segment(void);
/* The figures of a slot, in every block, start again from nothing: a
 * record that another runner takes. */
void clear_figures(int slot);
/* This process's figures of entry, or null when nothing is counted. */
runner_counts *runner_figures(const srun_entry *entry);
/* The sums over every process: 1, or 0 when entry is not counted. */
int runner_totals_of(const srun_entry *entry, runner_totals *totals);
void count_latency(latency_counts *counts, uint64_t microseconds);
/* Observations in a histogram. */
uint64_t latency_count(const latency_counts *counts);
/* The unix second entry was marked dead (dead 1) or found alive again. */
void count_time(const srun_entry *entry, int dead, uint32_t now);
/* Unix ms the server's first serving process started (kept across
 * graceful restarts), or this process's start without a segment. */
int64_t server_started_ms(void);

inline void count(uint64_t *counter, uint64_t n) {
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

inline void count_gauge(int64_t *gauge, int64_t n) {
    __atomic_fetch_add(gauge, n, __ATOMIC_RELAXED);
}

extern const char *const check_outcome_names[CHECK_OUTCOMES]; /* "passed", "timed out", ... */

#endif
