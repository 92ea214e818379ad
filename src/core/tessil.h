/*
 * tessil.h: the bottom of the module's core: the per-server configuration
 * record and the small helpers every subsystem uses on it.  The host is
 * reached only through host_api.h.
 */
#ifndef TESSIL_CORE_H
#define TESSIL_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/host_api.h"

#define TESSIL_VERSION_TOKEN      "Orlex/1.1.5"
#define TESSIL_DEFAULT_PORT       6802
#define TESSIL_WORK_SIZE          8192    /* stream buffers, body blocks, relayed strings, messages */
#define TESSIL_PATH_SIZE          4096    /* file paths and path work areas */
#define TESSIL_DEFAULT_TIMEOUT_MS 300000L /* a wait on a server that sets no Timeout */
#define TESSIL_SPOOL_MEMORY       65536   /* bytes of a spooled body held in memory; the rest in a file */

#define TESSIL_REQUEST_HANDLER   "tessil-request"
#define TESSIL_STATUS_HANDLER    "tessil-status"
#define TESSIL_STATUS_URI        "/tessil-status"
#define TESSIL_SESSION_PARAMETER "jsessionid" /* the path parameter that names a session */

struct srun_entry;
struct url_pattern;
struct config_node;
struct address_rule;
struct balance_method;
struct srun_group;
struct runner_view;

/* A mistake in the configuration that does not stop the server. */
struct config_warning {
    struct config_warning *next; /**< the one reported after it, or null */
    const char *text;
};

/* One per host server record; configuration-time data in `pool`. */
struct server_config {
    host_server *server;     /**< the server this record belongs to */
    host_pool *pool;         /**< configuration pool: all module memory of this server */
    long idle_lock;          /**< guards its runners' idle stacks: real where requests run on threads */
    const char *error;       /**< last report_error text, or null; never cleared */
    int status_disabled;     /**< 1: "/tessil-status" is not routed */
    const char *config_path; /**< absolute path of the configuration file */
    const char *root_dir;    /**< base of relative application directories */
    const char *error_page;  /**< connection-failure page from the file, or null */
    struct config_node *config_root; /**< parsed configuration file, or null */
    struct url_pattern *patterns;    /**< newest pattern first */
    struct srun_entry *sruns;        /**< runners, srun_count of srun_capacity used */
    int srun_capacity;               /**< slots allocated; 16 at creation */
    int srun_count;                  /**< slots in use; 1 at creation, may drop to 0 */
    const balance_method *method;    /**< how its runners are ordered for a request; null: the default */
    int weighted;   /**< 1: its runners' weights differ, which idle connections must not undo */
    int spool_body; /**< 1: a body without a length is spooled and sent with one */
    struct config_warning *warnings; /**< oldest first; logged once the configuration is read */
    struct address_rule *manage;     /**< clients allowed to manage runners (TessilManage); null: none */
    struct srun_group *groups;       /**< runners that join while it runs (registration, DNS); null: none */
    struct runner_view *view;        /**< this process's view of its groups' runners; null without groups */
};

/* The process-wide page of the TessilErrorPage directive, or null. */
extern const char *directive_error_page;
/* Points directive_error_page at a copy of url that survives a configuration
 * re-read (the previous copy is freed); null clears it. */
void replace_directive_error_page(const char *url);

/* TessilSpoolBody: whether a body without a length is spooled and sent
 * with its length (else it gets 411).  Null: no error. */
const char *spool_directive(server_config *config, int flag);

/* Formats a message into config->error, replacing the previous one. */
void report_error(server_config *config, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The whole number text holds, white space around it allowed, into *out
 * when it lies in [low, high]: 1, else 0. */
int parse_number(const char *text, long low, long high, int *out);

/* Keeps a formatted warning for log_warnings; the configuration still reads. */
void report_warning(server_config *config, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* One line in the server's error log for each warning kept, then forgets
 * them, so that a record reached twice warns once. */
void log_warnings(server_config *config);

void *pool_alloc(server_config *config, size_t size);
char *pool_strdup(server_config *config, const char *text);
void pool_free(server_config *config, void *block);

/* The lock around config's idle stacks, made with the record. */
long create_idle_lock(server_config *config);
void idle_lock(const server_config *config);
void idle_unlock(const server_config *config);

/* Register / withdraw a socket (> 0) with a pool for closing. */
void note_socket_cleanup(int socket, host_pool *p);
void kill_socket_cleanup(int socket, host_pool *p);

/* A monotonic clock in microseconds, read without a system call. */
uint64_t monotonic_now_us(void);
/* A request's draw, from 0 to 2^31 - 1: its own thread's generator, apart
 * in every process and thread. */
int32_t request_draw(void);

/* The two digits of each number below 100, for decimal_digits. */
inline constexpr char digit_pairs[] = "0001020304050607080910111213141516171819"
                                      "2021222324252627282930313233343536373839"
                                      "4041424344454647484950515253545556575859"
                                      "6061626364656667686970717273747576777879"
                                      "8081828384858687888990919293949596979899";

/* value's decimal digits written to end at end (21 bytes before it are
 * room enough): their first.  By hand, on the request path, where
 * printf's machinery would cost more than the rest of the work; two
 * digits a step where the number fits 32 bits. */
inline char *decimal_digits(char *end, unsigned long long value) {
    char *p = end;
    for (; value > 0xFFFFFFFFu; value /= 10) *--p = (char)('0' + value % 10);
    uint32_t small = (uint32_t)value; // most numbers: cheaper steps
    for (; small >= 100; small /= 100) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * (small % 100), 2);
    }
    if (small >= 10) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * small, 2);
    } else {
        *--p = (char)('0' + small);
    }
    return p;
}

/* 1 when name is word, ASCII case aside (word in lower case): a header
 * name's test.  Most names differ at their first byte, where this stops,
 * and the locale's tables of strcasecmp are no part of HTTP. */
inline int header_named(const char *name, const char *word) {
    for (;; name++, word++) {
        unsigned char c = (unsigned char)*name;
        if (c >= 'A' && c <= 'Z') c = (unsigned char)(c + ('a' - 'A'));
        if (c != (unsigned char)*word) return 0;
        if (c == '\0') return 1;
    }
}

/* 1 when the n bytes at text are word's (n of them, in lower case), ASCII
 * case aside: eight bytes at a time, the last eight overlapping, each
 * with the bit that sets a letter's case forced where word has a letter.
 * A word of fewer than eight bytes is compared byte by byte. */
inline int same_word(const char *text, const char *word, size_t n) {
    if (n < 8) {
        for (size_t i = 0; i < n; i++) {
            unsigned char c = (unsigned char)text[i];
            if (c >= 'A' && c <= 'Z') c = (unsigned char)(c + ('a' - 'A'));
            if (c != (unsigned char)word[i]) return 0;
        }
        return 1;
    }
    for (size_t at = 0;; at = at + 16 <= n ? at + 8 : n - 8) {
        uint64_t t, w;
        memcpy(&t, text + at, 8);
        memcpy(&w, word + at, 8);
        // Bytes of word from 'a' to 'z' (word is ASCII: no carry between bytes).
        uint64_t letters = (w + 0x1F1F1F1F1F1F1F1FULL) & ~(w + 0x0505050505050505ULL) & 0x8080808080808080ULL;
        if ((t | letters >> 2) != w) return 0;
        if (at == n - 8) return 1;
    }
}

/* A hexadecimal digit's value, either case; -1 for any other byte. */
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The system's text for error, in buffer: for log lines. */
const char *error_text(int error, char *buffer, size_t size);

/* ---- client addresses ---- */
/* An IPv4 or IPv6 address or prefix that clients are allowed from. */
struct address_rule {
    struct address_rule *next;
    int family;              /**< AF_INET or AF_INET6 */
    unsigned char bytes[16]; /**< network order, masked to the prefix; 4 used for IPv4 */
    int bits;                /**< prefix length */
};
/* text (127.0.0.1, ::1, 10.0.0.0/8) as a rule: 1, or 0 when it is none. */
int parse_address_rule(const char *text, struct address_rule *out);
/* 1 when client (an address as the host writes it) matches a rule of rules. */
int address_allowed(const struct address_rule *rules, const char *client);

/* ---- the request target ---- */
/* The path of a request target as the client sent it, up to its query: an
 * absolute target's without its scheme and authority (empty when nothing
 * follows them).  *length is set; null when the target has no path ("*",
 * an authority alone). */
const char *target_path(const char *target, size_t *length);
/* The parameters of the path's last segment as sent (";a=1;jsessionid=x"),
 * with *length set, or null when it has none. */
const char *last_segment_parameters(const char *path, size_t path_length, size_t *length);
/* The parameters of the last segment of target's path, as
 * last_segment_parameters gives them, or null (none, or no path). */
const char *target_parameters(const char *target, size_t *length);
/* The value of the session parameter among parameters (as
 * last_segment_parameters gives them), with *value_length set: the last
 * one of the name, as a servlet container takes it; null when none names
 * one, or its value is empty. */
const char *session_parameter(const char *parameters, size_t length, size_t *value_length);

/* Milliseconds one wait for a runner may take: the server's Timeout. */
long runner_wait_ms(const server_config *config);

#endif
