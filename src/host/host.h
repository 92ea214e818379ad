/*
 * host.h: records and operations private to tessil-httpd.  Modules see
 * httpd.h only.
 */
#ifndef TESSIL_HOST_H
#define TESSIL_HOST_H

#include "httpd.h"
#include "scheduler.h"

#include <signal.h>
#include <stddef.h>

#define HOST_MAX_MODULES 64
#define HOST_MAX_DEFINES 64
#define HOST_IN_SIZE     16384 /* client input buffer: longest line plus slack */
#define HOST_OUT_SIZE    32768 /* client output buffer */
#define HOST_LINE_LIMIT  8190
#define HOST_FIELD_LIMIT 100
#define HOST_BODY_LIMIT  1073741824 /* LimitRequestBody by default: 1 GiB */
#define HOST_PATH_MAX    4096
#define HOST_CHILD_CONNS 16384 /* client connections one child holds at most, descriptors allowing */
#define HOST_SPARES_KEPT 4096  /* spares of a kind (fibers, request pools, buffers) a child keeps at most */
#define HOST_SPARE_TRIM_MS 10000

/* A child's free lists of fibers, request pools and buffers keep what its
 * requests in flight recently used, so that a load of hundreds of requests
 * at once does not map and free one for each request.  Each list is taken
 * from its top; the spares below the lowest point it reached since the
 * last trim were never taken meanwhile, and go at the next trim. */
typedef struct host_spare_watch {
    int low;         /**< fewest spares on the list since the last trim */
    long trimmed_ms; /**< monotonic ms of the last trim */
} host_spare_watch;

inline void spare_watch_taken(host_spare_watch *w, int count) {
    if (count < w->low) w->low = count;
}
/* How many of the count spares on the list to free now: those never taken
 * since the last trim, once HOST_SPARE_TRIM_MS have passed; else 0. */
int spare_watch_surplus(host_spare_watch *w, int count, long now_ms);

/* A <Location>, <Directory> or <Files> section. */
enum host_section_kind {
    SECTION_LOCATION,
    SECTION_DIRECTORY,
    SECTION_FILES
};
typedef struct host_section {
    int kind;            /**< host_section_kind */
    const char *path;    /**< section argument; config pool */
    const char *handler; /**< SetHandler, or null */
    void **dir_config;   /**< per-module configs, by module_index */
    struct host_section *next;
} host_section;

/* One address of a <VirtualHost>. */
typedef struct host_vaddr {
    unsigned int addr;   /**< network order; INADDR_ANY for "*" */
    unsigned short port; /**< host order; 0 any */
} host_vaddr;

/* server_rec.host_private */
typedef struct host_server {
    const char *document_root; /**< absolute; config pool */
    table *env;                /**< SetEnv, copied into subprocess_env */
    host_section *sections;    /**< in file order */
    host_vaddr *addrs;         /**< <VirtualHost> addresses; config pool */
    int naddrs;
} host_server;

/* A listening socket; lives across restarts (malloc). */
typedef struct host_listener {
    int fd;
    struct sockaddr_in addr;
    int wanted; /**< named by the current configuration */
    struct host_listener *next;
} host_listener;

/* The current configuration (one generation). */
typedef struct host_config {
    pool *pconf; /**< destroyed on restart */
    pool *ptemp;
    server_rec *main_server;
    const char *server_root;
    const char *version;               /**< Server header value; config pool */
    module *modules[HOST_MAX_MODULES]; /**< in load order */
    int nmodules;
    int start_servers;
    int max_requests_per_child; /**< connections per child; 0 no limit */
    int hostname_lookups;       /**< flag */
    const char *pid_file;
    const char *error_log; /**< null: stderr */
    const char *transfer_log;
    const char *log_format; /**< LogFormat of the transfer log; null: Common Log Format */
    int error_fd;          /**< 2 until ErrorLog opens */
    int transfer_fd;       /**< -1 none */
    array_header *listens; /**< struct sockaddr_in, from Listen */
    int single;            /**< -X */
} host_config;

extern host_config g_host;

/* -D: a name the configuration can test with ap_exists_config_define. */
void host_add_define(const char *name);
extern host_listener *g_listeners;

/* BUFF: one client connection's buffers.  A child lends the two buffers
 * only while the connection has bytes in them, so an idle keep-alive
 * connection holds none. */
struct BUFF {
    int fd;
    char *in; /**< HOST_IN_SIZE bytes, or null while not lent */
    int in_pos, in_end;
    char *out; /**< HOST_OUT_SIZE bytes, or null while not lent */
    int out_len;
    int chunk_start; /**< offset where the open chunk's data starts; -1 none */
    int chunked;     /**< flag: body bytes are framed as chunks */
    int error;       /**< flag: a write failed */
    int lent;        /**< flag: in and out come from the child's spare list */
    conn_rec *c;
};

struct host_fiber;

/* A client connection a child owns while it lives, idle or not. */
typedef struct host_conn {
    pool *ptrans;                       /**< the connection's pool; owns this record and the socket */
    conn_rec *c;                        /**< in ptrans */
    int fd;                             /**< the client socket, non-blocking */
    struct host_fiber *fiber;           /**< serving a request on it; null while idle */
    host_timer timer;                   /**< idle, head or linger deadline; disarmed while a fiber serves */
    int next;                           /**< host_next the last request left */
    int queued;                         /**< flag: in the child's ready queue */
    int readable;                       /**< flag: the client sent more while a fiber served */
    int lingering;                      /**< flag: write side shut; reading what the client still sends */
    long linger_ends;                   /**< when lingering ends, however long the client sends */
    int peer_closed;                    /**< flag: the client closed its side; no further request */
    struct host_conn *prev, *next_conn; /**< the child's connections */
    struct host_conn *next_ready;       /**< ready queue link */
} host_conn;

/* request_rec.host_private */
typedef struct host_request {
    long chunk_left; /**< bytes left in the current chunk */
    int body_state;  /**< 0 not started, 1 reading, 2 done, -1 failed */
    int body_status; /**< after a failure: 400 when the client framed the body badly, else 0 */
    int sent_continue;
    table *trailers_in;  /**< the chunked body's trailers, once read; null none */
    table *trailers_out; /**< trailers for the last chunk of the response; null none */
} host_request;

static inline host_request *host_req(const request_rec *r) {
    return static_cast<host_request *>(r->host_private);
}

/* The request that owns the connection's response: r itself, or the main
 * request a sub-request runs for. */
static inline request_rec *host_top(request_rec *r) {
    while (r->main) r = r->main;
    return r;
}

/* ---- pools and process state ---- */
void host_pool_init(void);
void host_add_module(module *m);
void **host_make_conf_vector(pool *p);
server_rec *host_make_server(pool *p, int is_virtual);
void host_reset_config(void);

/* ---- signals ---- */
extern volatile sig_atomic_t g_stop;    /* SIGTERM/SIGINT seen */
extern volatile sig_atomic_t g_restart; /* SIGHUP seen */
extern volatile sig_atomic_t g_child_died;
void host_install_signals(void);

/* ---- client buffer ---- */
void buff_attach(BUFF *b, int fd, conn_rec *c);
/* A buffer record in p; with_buffers, its two buffers too (else lent). */
BUFF *buff_create(pool *p, int with_buffers);
/* Lends a connection its buffers / takes back those it no longer needs
 * (all of them with force, as when it closes). */
void buff_lend(BUFF *b);
void buff_take_back(BUFF *b, int force);
void buff_drop_spares(void);
/* Frees the spare buffers that no connection took for a trim period. */
void buff_trim_spares(long now_ms);
int buff_has_head(const BUFF *b);
int buff_head_ready(BUFF *b);
int buff_getline(BUFF *b, char **line, int limit, pool *p);
/* A line that must end in CR LF (the framing of a chunked body): -3 when a
 * bare LF ends it. */
int buff_getline_crlf(BUFF *b, char **line, int limit, pool *p);
long buff_read(BUFF *b, char *buf, long n);
int buff_write(BUFF *b, const char *data, long n);
char *buff_room(BUFF *b, long n);
int buff_flush(BUFF *b);
/* Waits up to Timeout until the client can take more: 1, or 0 when it can't. */
int buff_wait_writable(BUFF *b);
/* trailers: "Name: value\r\n" lines for the last chunk, or null. */
int buff_finish_chunks(BUFF *b, const char *trailers);
int buff_send_raw(BUFF *b, const char *data, long n);
const sigset_t *host_open_mask(void);

/* ---- requests ---- */
request_rec *host_new_request(conn_rec *c, pool *p);
int host_parse_request_line(request_rec *r, char *line);
int host_parse_header_line(request_rec *r, char *line, int *fields);
int host_check_request(request_rec *r);
int host_parse_uri(request_rec *r, const char *target);
int host_decode_path(char *s);
int host_hex_value(int c);
int host_normalize_path(char *s);
/* Reads the request head into r from its connection (buffered bytes first,
 * then the socket): 0, an HTTP status to answer with, or -1 when the
 * client closed (or went silent) before a request began. */
int host_read_head(request_rec *r);
void host_choose_vhost(request_rec *r);
int host_process_request(request_rec *r);
int host_map_request(request_rec *r);
int host_invoke_handler(request_rec *r);
int host_default_handler(request_rec *r);
int host_lookup_status(request_rec *r);
const handler_rec *host_find_handler(request_rec *r);
void host_finish_request(request_rec *r);
/* The response's trailers as header lines for the last chunk, or null. */
const char *host_trailer_lines(request_rec *r);
void host_send_error(request_rec *r, int status);
const char *host_mime_type(const char *filename);
const char *host_http_date(pool *p, time_t t);
const char *host_current_date(time_t t);
void host_log_transfer(request_rec *r);
void host_start_connection(conn_rec *c);
/* What host_serve_request leaves the connection to do next. */
enum host_next {
    HOST_NEXT_CLOSE,
    HOST_NEXT_REQUEST,
    HOST_NEXT_LINGER
};
int host_serve_request(conn_rec *c, pool *p);
long host_now_ms(void);
conn_rec *host_new_connection(pool *p, server_rec *s, BUFF *b, int fd, const struct sockaddr_in *remote);
int host_drain_body(request_rec *r);

/* ---- configuration ---- */
const char *host_read_config(pool *p, pool *ptemp, const char *file);
const char *host_process_line(cmd_parms *parms, char *line, void *dir_config);
const char *host_run_directive(cmd_parms *parms, const command_rec *cmd, void *dir_config, const char *args);
char *host_getword(pool *p, const char **line);
const char *host_process_lines(cmd_parms *parms, void *dir_config, const char *end_token);
const char *host_include_file(cmd_parms *parms, void *dir_config, const char *path);
const char *host_include(cmd_parms *parms, void *dir_config, const char *name);
const char *host_finish_config(pool *p);
// m's own record on virtual host s, made if it has none yet.
void host_server_config(pool *p, server_rec *s, module *m);
const command_rec *host_core_commands(void);
const char *host_load_module(cmd_parms *parms, const char *name, const char *path);

/* ---- logs ---- */
/* At start-up: the descriptor soft limit raised to the hard one, and each
 * child's cap on client connections set to what the limit leaves room for;
 * the error log says so when that is below HOST_CHILD_CONNS. */
void host_raise_fd_limit(void);
int host_child_conns(void);
void host_log_fd_limit(void);
void host_log_open(pool *p);
void host_log_raw(int level, const char *msg);

/* ---- process model ---- */
#define HOST_MAX_CHILDREN 256
int host_open_listeners(void);
/* Spreading connections over the children (balance.cpp). */
void balance_init(void);
void balance_assign(int slot);
void balance_enter(int slot);
void balance_leave(int slot);
/* What this child holds now and whether it may accept at all. */
void balance_publish(int conns, int open);
int balance_fair(int conns);
void balance_nudge(void);
/* The descriptor a child waits on to look at the board again; -1 none. */
int balance_fd(void);
int host_child_main(void);
int host_parent_main(void);
extern int (*g_restart_check)(void); /* 1 when the configuration reads cleanly */

#endif
