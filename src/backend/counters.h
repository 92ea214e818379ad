/*
 * counters.h: what every runner is doing, counted by all the server's
 * processes in one shared segment.  Each process counts into a block of
 * its own (no lock, no system call, no cache line shared with another
 * process on the request path); readers sum the blocks.
 */
#ifndef TESSIL_COUNTERS_H
#define TESSIL_COUNTERS_H

#include <stdint.h>

#define COUNTER_RUNNERS 64 /* runners of the configuration files counted, over all servers */
/* Runners registered or found in DNS while the server runs, over all
 * servers: each has a slot of its own after the files' ones. */
#define LISTED_RUNNERS  512
#define RUNNER_SLOTS    (COUNTER_RUNNERS + LISTED_RUNNERS)
#define RUNNER_GROUPS   32 /* registrations and DNS names, over all servers */
#define COUNTER_BLOCKS  64 /* processes counting at once; more share the last block */
#define COUNTER_KEY     96 /* "host:port/role" */
#define LATENCY_BUCKETS 15 /* the upper bounds below, and +Inf */

/* Upper bounds of the latency buckets, in seconds. */
extern const double latency_bounds[LATENCY_BUCKETS - 1];

enum response_class {
    CLASS_2XX,
    CLASS_3XX,
    CLASS_4XX,
    CLASS_5XX,
    CLASSES
};
enum failure_kind {
    FAIL_CONNECT_REFUSED, /**< a connect the runner refused (or that failed otherwise) */
    FAIL_CONNECT_TIMEOUT, /**< a connect that did not complete in time */
    FAIL_TIMEOUT,         /**< no answer within the server's Timeout */
    FAIL_CLOSED,          /**< the runner closed or reset the connection mid-answer */
    FAIL_PROTOCOL,        /**< the exchange broke the packet frame */
    FAILURE_KINDS
};

/* A latency histogram: counts per bucket (not cumulative) and the sum. */
struct latency_counts {
    uint64_t buckets[LATENCY_BUCKETS]; /**< requests whose time fell in each bucket */
    uint64_t sum_us;                   /**< microseconds, all requests */
};

/* One runner's figures in one process's block.  Counters only grow;
 * in_flight and idle go up and down.  Every field is a 64-bit word: the
 * readers sum the blocks word by word. */
struct runner_counts {
    uint64_t requests;                /**< requests sent to the runner */
    uint64_t responses[CLASSES];      /**< answers ended by the runner, by the status it sent */
    uint64_t failures[FAILURE_KINDS]; /**< failures, by kind */
    uint64_t bytes_sent;              /**< bytes of packets sent to the runner */
    uint64_t bytes_received;          /**< bytes received from the runner */
    uint64_t connections_opened;      /**< new connections */
    uint64_t reuses;                  /**< idle connections taken */
    int64_t in_flight;                /**< exchanges under way now */
    int64_t in_flight_shared;         /**< of them, those counted in the runner's shared in_flight */
    int64_t idle;                     /**< idle connections held now */
    int64_t tunnels_open;             /**< exchanges that are tunnels now */
    uint64_t tunnels_opened;          /**< exchanges that became tunnels */
    uint64_t tunnel_bytes_in;         /**< tunnel bytes from clients to the runner, of tunnels ended */
    uint64_t tunnel_bytes_out;        /**< tunnel bytes from the runner to clients, of tunnels ended */
    latency_counts first_byte;        /**< request sent to the first answer byte */
    latency_counts last_byte;         /**< request sent to the end of the answer */
};

/* What a runner is set to by the configuration file or by management. */
enum runner_admin {
    ADMIN_ENABLED,  /**< takes every request */
    ADMIN_DRAINING, /**< takes only the requests whose session names it */
    ADMIN_DISABLED, /**< takes none */
    ADMIN_STATES
};

/* Where a runner comes from. */
enum runner_origin {
    ORIGIN_FILE,       /**< the configuration file or a directive */
    ORIGIN_REGISTERED, /**< announced by its runner, or added by management */
    ORIGIN_DNS,        /**< a target of a DNS SRV name */
    ORIGINS
};

/* How an active check of a runner ended. */
enum check_outcome {
    CHECK_NONE,    /**< no check has ended yet */
    CHECK_PASS,    /**< connected (and a 2xx answer, with a check URI) */
    CHECK_STATUS,  /**< answered with a status other than 2xx */
    CHECK_TIMEOUT, /**< no connection or no whole answer within the check's time-out */
    CHECK_REFUSED, /**< the connect was refused or failed */
    CHECK_BROKEN,  /**< the runner closed the connection or broke the packet frame */
    CHECK_OUTCOMES
};

/* What every process knows of one runner, in the shared segment, so that
 * one process's finding holds for all at once.  Each field is read and
 * written on its own with relaxed atomics; a field whose change must be
 * made once (the check's claim) is changed by compare-and-swap. */
struct runner_state {
    int32_t is_dead;          /**< 1 after a failed last-pass or timed-out normal-pass connect */
    uint32_t last_time;       /**< seconds: last connection obtained, or marked dead */
    uint32_t last_warned;     /**< seconds: last failed normal-pass connect logged (one a second) */
    int32_t admin;            /**< runner_admin now */
    int32_t admin_configured; /**< runner_admin the configuration file gave when last read */
    int32_t checked_down;     /**< 1 while the active checks find the runner down */
    int32_t check_passes;     /**< consecutive checks passed */
    int32_t check_fails;      /**< consecutive checks failed */
    int32_t last_outcome;     /**< check_outcome of the last check */
    int32_t configured;       /**< 1 once a reading of the configuration gave it this slot */
    int64_t check_due_ms;     /**< unix ms the next check is due; a process claims it by CAS */
    int64_t last_check_ms;    /**< unix ms the last check ended; 0 never */
    uint64_t checks;          /**< checks ended */
    uint64_t checks_failed;   /**< checks that did not pass */
    int64_t slow_start_ms;    /**< unix ms the runner's slow start began; 0 none */
    int64_t connecting_ms;    /**< monotonic ms a normal-pass connect to it began; 0 none under way */
    int64_t last_session_ms;  /**< unix ms a request whose session names it last came */
    int32_t fails;            /**< failed connects and time-outs counted towards max-fails */
    uint32_t fails_since;     /**< seconds: the first of them, which opens their fail-timeout */
    int32_t last_failure;     /**< failure_kind + 1 of the failure it is failing with; 0 none */
    int64_t failing_ms;       /**< unix ms its connects or exchanges began to fail; 0 not failing */
    int64_t added_ms;         /**< unix ms the runner joined the server (first read, registered, found) */
    int64_t down_ms;          /**< unix ms the checks last found it down */
    int32_t load;             /**< per mille of its capacity in use, as the runner last reported */
    uint32_t load_time;       /**< seconds: that report came; 0 never; written when it changes */
};

/* What every request of every process changes: apart from runner_state,
 * whose lines the request path only reads (the runner's load report
 * among them), so that counting a request costs the choice no cache
 * miss. */
struct runner_traffic {
    int64_t in_flight; /**< requests under way to the runner, over all processes, once counted */
    int32_t counted;   /**< 1 once a choice reads in_flight: requests count into it from then on */
};

/* Each runner's state on cache lines of its own: requests of all processes
 * write them. */
struct alignas(64) runner_state_line {
    runner_state state;
};

struct alignas(64) runner_traffic_line {
    runner_traffic traffic;
};

#define MANAGE_TOKEN_SIZE 33 /* 32 hexadecimal digits and the terminator */

/* One runner a group lists (registered, or a DNS target): what every
 * process needs to make an entry of its own for it.  Changed under the
 * segment's lock only; a record keeps what it last held once its runner
 * left, so that the same runner coming back finds its figures. */
struct listed_runner {
    int32_t listed;   /**< 1 while its group lists it */
    uint32_t address; /**< IPv4, network order */
    int32_t port;
    int32_t index;      /**< its runner index */
    int32_t backup;     /**< 1: a backup (a DNS target of a lower priority) */
    int32_t weight;     /**< its weight, 1 to MAX_WEIGHT; 0: its group's */
    int32_t announcing; /**< 1: it announces itself, and goes when it stops */
    int32_t unused;
    int64_t added_ms;   /**< unix ms it joined the list */
    int64_t heard_ms;   /**< unix ms its last announcement or resolution named it */
    int64_t removed_ms; /**< unix ms it left the list; 0 while listed or never used */
    int64_t announced;  /**< unix seconds of the last signed announcement taken: older ones are replays */
    uint64_t signature; /**< that announcement's first signature bytes: the same again is a replay */
};

/* A group of runners that join and leave while the server runs: a
 * server's registration, or a DNS name it resolves. */
struct runner_group {
    char key[COUNTER_KEY]; /**< its configuration file and its own name: the same across restarts */
    int32_t origin;        /**< runner_origin of its runners */
    int32_t base;          /**< its records: listed[base .. base + capacity) */
    int32_t capacity;
    int64_t due_ms; /**< unix ms its next upkeep (a sweep, a resolution) is due; a process claims it by CAS */
    uint32_t problem; /**< the problem of its resolutions last logged, as a hash: said once; 0 none */
    uint32_t unused;
};

/* The segment: runner keys and times made by the parent, each runner's
 * shared state, one block of figures per counting process. */
struct alignas(64) counter_block {
    int owner; /**< pid counting into it; 0 free */
    runner_counts runners[RUNNER_SLOTS];
};

struct counter_segment {
    uint32_t magic;
    int runners;                             /**< the files' slots in use */
    int32_t served;                          /**< 1 once a serving process started */
    char keys[COUNTER_RUNNERS][COUNTER_KEY]; /**< "host:port/role" of each of the files' slots */
    int64_t last_dead[RUNNER_SLOTS];         /**< unix seconds a runner was last marked dead; 0 never */
    int64_t last_alive[RUNNER_SLOTS];        /**< unix seconds it was last found alive again; 0 never */
    char manage_token[MANAGE_TOKEN_SIZE];    /**< what a management request must carry; made once */
    int64_t started_ms;                      /**< unix ms the first serving process started; 0 not yet */
    int32_t lock;                            /**< the thread changing the groups' lists; 0 none */
    uint32_t listing;    /**< changes with every group's list: each process's view follows */
    int32_t group_count; /**< groups in use */
    int32_t reserved;    /**< listed records given to groups */
    runner_group groups[RUNNER_GROUPS];
    listed_runner listed[LISTED_RUNNERS];
    runner_state_line states[RUNNER_SLOTS];
    runner_traffic_line traffic[RUNNER_SLOTS];
    counter_block blocks[COUNTER_BLOCKS];
};
static_assert(sizeof(counter_block) % 64 == 0, "each block on cache lines of its own");

/* The sum over every process of one runner's figures. */
struct runner_totals {
    runner_counts counts;
    int64_t last_dead, last_alive;
};

#endif
