/*
 * backend.h: the servlet runners: registry, connections with idle pools,
 * and the choice of a runner for a request.
 */
#ifndef TESSIL_BACKEND_H
#define TESSIL_BACKEND_H

#include <netinet/in.h>
#include <stdint.h>

#include "backend/counters.h"
#include "stream/stream.h"

#define SRUN_IDLE_SLOTS 1024 /* the most a runner's max-idle may be */
/* Idle connections one process keeps per runner unless max-idle says
 * otherwise: eight processes at their peak stay within Tomcat's default
 * maxConnections (8192). */
#define SRUN_DEFAULT_MAX_IDLE 1024

/* Runners to walk: slot 0 exists even when a failed add left the count 0. */
inline int srun_slots(const server_config *config) {
    return config->srun_count > 0 ? config->srun_count : 1;
}

/* One servlet runner; configuration fields fixed after start-up, the idle
 * stack per process, and its state (dead or alive, drain, checks, slow
 * start) shared by every process of the server.
 *
 * The requests of one process may interleave, each parked at its waits for
 * a socket (wait_socket).  The idle stack is therefore changed only between
 * two waits, never across one, and between config_lock and config_unlock,
 * which a threaded host makes real locks.  The state is changed with
 * atomics, field by field: no read of it is relied on after a wait. */
struct srun_entry {
    const char *host;                  /**< as configured; null only for the fresh default runner */
    struct in_addr *address;           /**< first address of host, network order; null: 127.0.0.1 */
    int port;                          /**< TCP port; <= 0 becomes 6802 at the first connect */
    int is_backup;                     /**< 1: tried without a session only in the last pass */
    int index;                         /**< position in sruns; carried in session identifiers */
    int idle_sockets[SRUN_IDLE_SLOTS]; /**< stack of idle connected sockets, the oldest at the bottom */
    int max_idle;                      /**< most idle sockets kept: the max-idle setting */
    int idle_count;                    /**< sockets on the stack */
    int idle_low;                      /**< fewest on the stack since trim_time */
    uint32_t trim_time;                /**< seconds: the idle stack was last trimmed */
    uint32_t last_used;                /**< seconds: this process last obtained a connection to it */
    int is_default;                    /**< 1: the loader's fallback runner */
    int connect_timeout;               /**< seconds; <= 0 means a blocking connect */
    int live_time;                     /**< seconds idle sockets stay usable after last_used */
    int dead_time;                     /**< seconds a dead runner is left alone */
    int counter_slot;                  /**< its figures and shared state in the segment; -1 none */
    int admin_configured;              /**< runner_admin the configuration file gives it */
    int slow_start;                    /**< seconds its share grows over when it comes back; 0 none */
    int check_interval;                /**< seconds between active checks; 0: no checks */
    const char *check_uri;             /**< path a check GETs over srun; null: a connect alone */
    int check_timeout;                 /**< seconds a check may take */
    int check_rise;                    /**< consecutive passes that bring a runner found down up */
    int check_fall;                    /**< consecutive failures that find a runner down */
    runner_state local;                /**< the state, while the runner has no shared slot */
    runner_state *shared;              /**< its state in the shared segment, or null */
};

/* entry's state: the shared one, or its own without a segment. */
inline runner_state *srun_state(const srun_entry *entry) {
    return entry->shared ? entry->shared : const_cast<runner_state *>(&entry->local);
}

/* The names the log, the status page and the counters give a runner. */
inline const char *srun_host(const srun_entry *entry) {
    return entry->host ? entry->host : "localhost";
}

inline const char *srun_role(const srun_entry *entry) {
    return entry->is_backup ? "backup" : "primary";
}

/* One field of the state, read or written on its own. */
template <typename field>
inline field state_load(const field *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}
template <typename field>
inline void state_store(field *at, field value) {
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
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

/* 1 while entry is left alone for its dead time, at now. */
inline int srun_left_for_dead(const srun_entry *entry, uint32_t now) {
    return srun_is_dead(entry) && now <= (uint32_t)(srun_last_time(entry) + (uint32_t)entry->dead_time);
}

/* Records that entry was found alive (dead 0) or failed (dead 1) at now. */
inline void set_srun_state(srun_entry *entry, int dead, uint32_t now) {
    runner_state *state = srun_state(entry);
    state_store(&state->is_dead, dead);
    state_store(&state->last_time, now);
}

/* Wall-clock milliseconds, for the state every process shares. */
int64_t unix_now_ms(void);

/* What the status page calls the state of entry at now_ms. */
enum runner_condition {
    CONDITION_UP,
    CONDITION_DOWN,     /**< left alone as dead, or found down by the checks */
    CONDITION_DRAINING,
    CONDITION_DISABLED,
    CONDITION_STARTING, /**< up, in its slow start */
    CONDITIONS
};
extern const char *const runner_condition_names[CONDITIONS]; /* "up", "down", ... */
int runner_condition(const srun_entry *entry, int64_t now_ms);
/* entry's share of the requests without a session, from 0 to 1: below 1
 * only during its slow start. */
double slow_start_share(const srun_entry *entry, int64_t now_ms);
/* entry came back (or was added to a running server): its slow start
 * begins now, when it has one. */
void begin_slow_start(srun_entry *entry);
/* Sets entry to admin (runner_admin) for every process; by says who, for
 * the one log line.  Enabling a disabled runner begins its slow start. */
void set_runner_admin(server_config *config, srun_entry *entry, int admin, const char *by);
/* The admin state names the configuration file and management use:
 * "enabled", "draining", "disabled"; -1 for any other text. */
int runner_admin_named(const char *name);
extern const char *const runner_admin_names[ADMIN_STATES];

/* A fresh record for server s with the default runner (no host, port
 * 6802); the main server's (is_main) also clears the error page of an
 * earlier reading. */
server_config *new_server_config(host_pool *p, host_server *s, int is_main);
/* The TessilHost and TessilBackup directives: null, or the error text. */
const char *runner_directive(server_config *config, const char *host, const char *port, int is_backup);

/* Shared counters.  counters_attach runs in the parent at configuration
 * time, the others in each serving process; without a shared segment (or
 * with TESSIL_COUNTERS=off) nothing is counted. */
void counters_attach(server_config *config);
void counters_enter_process(void);
void counters_leave_process(void);
/* The token every management request must carry: 32 hexadecimal digits,
 * the same in every process of the server and across graceful restarts;
 * "" when none could be made.  Made by counters_attach. */
const char *manage_token(void);
/* This process's figures of entry, or null when nothing is counted. */
runner_counts *runner_figures(const srun_entry *entry);
/* The sums over every process: 1, or 0 when entry is not counted. */
int runner_totals_of(const srun_entry *entry, runner_totals *totals);
void count_latency(latency_counts *counts, uint64_t microseconds);
/* Observations in a histogram. */
uint64_t latency_count(const latency_counts *counts);
/* The unix second entry was marked dead (dead 1) or found alive again. */
void count_time(const srun_entry *entry, int dead, uint32_t now);

inline void count(uint64_t *counter, uint64_t n) {
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

inline void count_gauge(int64_t *gauge, int64_t n) {
    __atomic_fetch_add(gauge, n, __ATOMIC_RELAXED);
}

/* Registry.  Each returns the new entry, or null when the host does not
 * resolve (config->error then holds "ZEP cannot find host ..."). */
srun_entry *add_srun(server_config *config, const char *host, int port, int is_backup, int is_default);
srun_entry *add_primary_srun(server_config *config, const char *host, int port);
srun_entry *add_backup_srun(server_config *config, const char *host, int port);

/* Connections.  reset_stream leaves the stream unconnected (socket -1),
 * bound to config, entry (may be null) and pool p. */
void reset_stream(srun_stream *stream, server_config *config, srun_entry *entry, host_pool *p);
/* 1 with stream->socket set, or 0 with it -1. */
int open_connection(srun_stream *stream, server_config *config, srun_entry *entry, host_pool *p,
                    int blocking);
/* A connected non-blocking socket, or -1: within entry's connect_timeout,
 * or (blocking) within wait_ms, the bound of every wait of a request. */
int connect_with_timeout(const struct sockaddr_in *address, srun_entry *entry);
int connect_blocking(const struct sockaddr_in *address, long wait_ms);
/* entry's address; a port of 0 or less becomes 6802 in the entry itself. */
sockaddr_in runner_address(srun_entry *entry);
/* 1 when entry accepts a connection now; the connection is closed again
 * and counted nowhere. */
int probe_connection(server_config *config, srun_entry *entry);
/* 1 when the stream was bound to an idle socket of entry, else 0. */
int reuse_idle_connection(srun_stream *stream, server_config *config, srun_entry *entry, uint32_t now,
                          host_pool *p);
void take_idle_connection(srun_stream *stream, server_config *config, srun_entry *entry, uint32_t now,
                          host_pool *p);
/* Binds stream to entry, which counts as alive (not dead, last used now). */
void mark_srun_alive(srun_stream *stream, srun_entry *entry, uint32_t now);
/* entry counts as dead as of now (logged when it was not). */
void mark_srun_dead(server_config *config, srun_entry *entry, uint32_t now);
/* The quit packet on socket, best effort and without waiting: the runner
 * may be gone. */
void send_quit(int socket);
/* 1 when the runner closed the idle connection fd, without waiting. */
int idle_connection_closed(int fd);
/* Closes entry's idle connections, each after the quit packet. */
void drop_idle_connections(server_config *config, srun_entry *entry);
/* One line in the error log of config's server about entry's runner:
 * "runner HOST:PORT: " and the formatted text. */
void log_runner(const server_config *config, const srun_entry *entry, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* The same about a request: the line names its client and target too. */
void log_request_runner(request_view *r, const srun_entry *entry, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* Hands the connection to its runner's idle stack, or sends quit and closes it. */
void recycle(srun_stream *stream);
/* Closes the idle connections of entry that no request took for a whole
 * live_time, once a live_time has passed since the last trim; under the
 * lock.  reuse_idle_connection and recycle call it. */
void trim_idle_connections(srun_entry *entry, uint32_t now);
/* For the bindings' child-init and child-exit hooks: a process starts with
 * empty idle stacks and every runner of config alive, and ends by sending
 * quit on every idle connection and closing it. */
void init_srun_pools(server_config *config);
void close_srun_pools(server_config *config);

/* Active checks, in each serving process's background job.  A check of a
 * runner is claimed in the shared segment, so the server makes one an
 * interval however many processes it runs. */
extern const char *const check_outcome_names[CHECK_OUTCOMES]; /* "passed", "timed out", ... */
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
/* One check of entry, bounded by its check_timeout: a connect, and with a
 * check URI a GET over srun to the end of its answer.  Its outcome. */
int check_runner(server_config *config, srun_entry *entry);
/* 1 when some runner of config has checks. */
int config_has_checks(const server_config *config);
/* Child init: the records whose runners this process checks; child exit:
 * none.  checks_watched: how many. */
void watch_checks(server_config *config);
int checks_watched(void);
void forget_checks(void);
/* The background job: every watched runner whose check is due and that
 * this process claims is checked; the pause to the next due check. */
long run_checks(void *unused);
/* In the parent at configuration time: a runner without checks is not
 * left found down by checks of an earlier configuration. */
void settle_checks(server_config *config);

/* Selection. */
extern int32_t hash_counter;
/* Runner index named by the request's session identifier, or -1. */
int session_srun_index(request_view *r);
int find_srun_index(const char *target);
int decode_srun_index(const char *text);
int32_t client_hash(const char *text, uint32_t now, int32_t random_value);
/* 1 with the stream connected, 0 when no runner can be reached. */
int select_srun(srun_stream *stream, server_config *config, int session, const char *text, uint32_t now,
                int32_t random_value, host_pool *p);
int open_srun_connection(srun_stream *stream, server_config *config, int session, const char *text,
                         uint32_t now, int32_t random_value, host_pool *p);
/* The same on a new connection, never an idle one. */
int select_srun_fresh(srun_stream *stream, server_config *config, int session, const char *text, uint32_t now,
                      int32_t random_value, host_pool *p);
int open_fresh_srun_connection(srun_stream *stream, server_config *config, int session, const char *text,
                               uint32_t now, int32_t random_value, host_pool *p);

#endif
