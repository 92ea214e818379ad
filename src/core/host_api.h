/*
 * host_api.h: everything the module's core asks of the web server it runs
 * in.  Each host binding (src/ap13 for hosts of the classic 1.3 module API,
 * src/ap24 for Apache httpd 2.4) implements these over its own records; the
 * core sees only the opaque handles below and the request view.
 */
#ifndef TESSIL_HOST_API_H
#define TESSIL_HOST_API_H

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

struct host_pool;    /* memory that lives as long as a request or a configuration */
struct host_server;  /* one (virtual) server */
struct host_request; /* one request, main or sub-request */
struct server_config;

/* Log levels, highest first. */
enum {
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_INFO = 6
};

/* Results the host understands from a handler. */
#define HOST_OK       0
#define HOST_DECLINED -1

/* ---- memory: never freed singly; gone with the pool ---- */
void *mem_alloc(host_pool *p, size_t size);
void *mem_calloc(host_pool *p, size_t size);
char *mem_strdup(host_pool *p, const char *text); /* null gives null */
char *mem_printf(host_pool *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Closes file (a descriptor that is no socket) when p goes. */
void mem_note_file(host_pool *p, int file);
/* Closes socket when p goes / no longer (sockets above 0 only). */
void mem_note_socket(host_pool *p, int socket);
void mem_kill_socket(host_pool *p, int socket);
/* Runs fn(data) when p goes: for what the module holds outside pools. */
void mem_note_cleanup(host_pool *p, void *data, void (*fn)(void *data));

/* ---- servers ---- */
/* The module's record of s, or null when it has none. */
server_config *get_server_config(host_server *s);
/* The server after s in the host's chain (the main server first, then
 * the virtual hosts), or null. */
host_server *server_next(host_server *s);
/* Milliseconds each wait of a request on s may take: its Timeout. */
long server_timeout_ms(const host_server *s);
/* One line in s's error log (the main server's when s is null). */
void server_log(const host_server *s, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Memory shared by all the server's processes, zeroed when first made and
 * the same at every later call with key, also after a graceful restart;
 * gone when the server stops.  Null when the host can't share memory. */
void *shared_memory(const char *key, size_t size);

/* ---- waiting and locking ---- */
/* Waits until socket is readable (or, with for_write, writable) for at most
 * timeout_ms: 1 ready, 0 timed out, -1 failed.  A host that serves many
 * requests in one thread parks this request meanwhile. */
int wait_socket(int socket, int for_write, long timeout_ms);
/* A socket just made that will be waited on many times, kept ready for
 * that where the host can; such a socket is closed with close_socket. */
void keep_socket(int socket);
void close_socket(int socket);
/* A lock for state the requests of one process share; a real one where
 * the host runs requests on threads, a mark where it does not. */
long lock_create(host_pool *p);
void lock_acquire(long lock);
void lock_release(long lock);

/* ---- a background job ---- */
/* A job a serving process runs off the request path, again and again while
 * it lives: in a host that serves requests on fibers, on a fiber of its
 * own; in a threaded host, on a thread of its own.  One per process.
 *
 * Contract:
 * - background_start, in the child-init step: job(arg) runs at once and
 *   then each time the pause it returned (milliseconds, at least 1) has
 *   passed.  0, or -1 when the host can't run it (the host logged why).
 * - A run waits only through wait_socket, each wait bounded, so that in a
 *   host of fibers it parks its fiber alone, and every run ends in bounded
 *   time.  Between steps it asks background_stopping() and returns early
 *   once that is 1; what it returns then is not used.
 * - A run shares with the requests only what is shared by processes
 *   anyway: atomics and the error log, never a request's state.
 * - background_stop, in the child-exit step: ends the pause, and a wait
 *   of the job under way, at once (the wait gives 0, as at its deadline:
 *   the job tells the two apart by background_stopping), waits for the run
 *   to end and returns with the job gone and nothing of it left open; it
 *   does nothing when no job runs.  A host whose scheduler ends before child exit stops
 *   the job itself when the process begins to stop (at a graceful restart
 *   too), and background_stop then only confirms it.
 * The job keeps no descriptor open across runs of its own making beyond a
 * run: each run closes what it opened. */
typedef long (*background_job)(void *arg);
int background_start(background_job job, void *arg);
void background_stop(void);
int background_stopping(void);

/* ---- the request: what the core reads ---- */
/* Filled by the binding before it calls into the core; texts live as long
 * as the request. */
typedef struct request_view {
    host_request *host;    /**< the binding's own request */
    host_pool *pool;       /**< the request's pool */
    server_config *config; /**< the serving server's record, or null */
    const char *protocol;  /**< "HTTP/1.1" */
    const char *method;
    const char *unparsed_uri; /**< the target as received */
    const char *uri;          /**< the decoded path */
    const char *args;         /**< query string, or null */
    int header_only;          /**< 1 for HEAD */
    time_t request_time;      /**< seconds: when the request arrived */
    const char *server_name;  /**< canonical name of the serving server */
    unsigned server_port;
    const char *remote_ip;    /**< dotted client address */
    int remote_port;          /**< client port, host order */
    const char *user;         /**< authenticated user, or null */
    const char *auth_type;    /**< its scheme, or null */
    int committed;            /**< 1 once the head left with the first bytes: it can't change; binding's */
    int head_wanted;          /**< 1: the head was asked for and leaves with the first bytes; binding's */
    void *output;             /**< where the response's bytes gather, or null; binding's */
    struct body_spool *spool; /**< the body read ahead to learn its length, or null; the core's */
    void *tunnel;             /**< the client's connection as a tunnel, or null; binding's */
} request_view;

/* The client's host name as the server resolves it (only when it looks
 * names up), or null. */
const char *request_remote_host(request_view *r);
/* The host the request names (its Host header, without the port), or
 * null when it names none. */
const char *request_host_name(request_view *r);
/* 1 when name is the name of the server that serves r: its ServerName or
 * one of its aliases. */
int request_server_named(request_view *r, const char *name);
/* Calls fn(ctx, name, value) on each request header / environment entry in
 * order, until fn returns 0; entries without a name are skipped. */
typedef int (*field_fn)(void *ctx, const char *name, const char *value);
void request_each_header(request_view *r, field_fn fn, void *ctx);
void request_each_env(request_view *r, field_fn fn, void *ctx);
/* The request r runs as a sub-request of, or null. */
host_request *request_main(host_request *r);
/* The module's one per-request slot. */
void *request_note(host_request *r);
void request_set_note(host_request *r, void *note);
/* One line in the error log about r: the host adds the client and the
 * request's target. */
void request_log(request_view *r, int level, const char *text);
/* A note on r the access log can show (%{name}n), made once a request;
 * name and value are not copied: they must live as long as the request. */
void request_log_note(request_view *r, const char *name, const char *value);
/* Runs uri as a sub-request whose output is r's response: -1 when the host
 * cannot serve it, else the sub-request's result (0 served). */
int request_run_page(request_view *r, const char *uri);

/* ---- the request body ---- */
/* 0, or an HTTP status to answer with: 411 for a body without a length
 * (chunked), unless unsized is 1: then it is read unchunked. */
int body_setup(request_view *r, int unsized);
/* 1 when the body comes without a length (chunked), after body_setup. */
int body_unsized(request_view *r);
/* The largest body the server takes for r (LimitRequestBody), 0: no limit. */
long long body_limit(request_view *r);
/* 1 when the request announced a body (after body_setup); sends nothing. */
int body_expected(request_view *r);
/* 1 when a body follows (a client waiting for "100 Continue" gets it). */
int body_follows(request_view *r);
/* Up to size bytes of it: the count, 0 at its end, below 0 on failure. */
long body_read(request_view *r, char *buffer, int size);

/* ---- the response ---- */
void response_status(request_view *r, int status, const char *status_line);
void response_content_type(request_view *r, const char *type);
/* Sets (add 0) or adds (add 1) a response header. */
void response_header(request_view *r, const char *name, const char *value, int add);
/* Asks for the head: it leaves with the first body bytes or flush, or when
 * the handler returns, so that until then a failure can still change it. */
void response_send_header(request_view *r);
/* Bytes written, or -1 when the client is gone. */
int response_write(request_view *r, const char *bytes, int n);
int response_puts(request_view *r, const char *text);
int response_printf(request_view *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* 0, or -1 when the client is gone. */
int response_flush(request_view *r);
/* Forgets the status, content type and headers set so far: the response
 * starts over (only while not committed). */
void response_clear(request_view *r);
/* Ends a committed response so that no client or cache takes it for
 * whole: the connection closes without the end of a chunked body, and
 * before a declared length is reached. */
void response_abort(request_view *r);
/* A trailer of a response whose body has begun: 1 when it goes to the
 * client after the body (a chunked HTTP/1.1 body, an HTTP/2 stream), 0
 * when the response can't carry one. */
int response_trailer(request_view *r, const char *name, const char *value);
/* Calls fn(ctx, name, value) on each trailer of the request body, once the
 * body was read to its end; none where the host keeps none. */
void request_each_trailer(request_view *r, field_fn fn, void *ctx);

/* wait_socket for a request's runner socket that also ends, with -2,
 * when r's client connection broke (a reset or an error; a client that
 * only closed its side may still read its answer). */
int wait_socket_or_client(request_view *r, int socket, int for_write, long timeout_ms);

/* ---- a tunnel: the client's connection taken over after a 101 ---- */
#define TUNNEL_AGAIN -2 /* nothing now: wait */
/* Directions a tunnel waits for, and which of its two ends came. */
enum {
    TUNNEL_IN = 1,
    TUNNEL_OUT = 2,
    TUNNEL_SOCKET = 1,
    TUNNEL_CLIENT = 2
};
/* What r's client can become once the runner agrees: TUNNEL_CONNECTION
 * (a main request over HTTP/1.1: its connection), TUNNEL_STREAM (an
 * HTTP/2 stream the host carries as one: its data is the tunnel's, never
 * a body), or 0: the client's upgrade is not offered to the runner.  The
 * host's own knowledge, never the protocol text the client sent. */
enum {
    TUNNEL_CONNECTION = 1,
    TUNNEL_STREAM = 2
};
int tunnel_possible(request_view *r);
/* Sends the 101 with the headers set so far and Upgrade: protocol, and
 * takes the client's connection over; it closes after the request.  0, or
 * -1 when the client is gone. */
int tunnel_begin(request_view *r, const char *protocol);
/* Without waiting: bytes read from the client (bytes it sent ahead of the
 * 101 first), 0 at its end, TUNNEL_AGAIN, or -1. */
long tunnel_read(request_view *r, char *buffer, long size);
/* Bytes taken for the client (> 0; a host may block until all went, each
 * wait bounded by its Timeout), TUNNEL_AGAIN, or -1 when it is gone. */
long tunnel_write(request_view *r, const char *bytes, long n);
/* Waits until the client is ready for client_events or socket for
 * socket_events (TUNNEL_IN, TUNNEL_OUT or both; 0 not waited on), at most
 * timeout_ms: TUNNEL_SOCKET and TUNNEL_CLIENT for what came, 0 timed out,
 * -1 failed. */
int tunnel_wait(request_view *r, int client_events, int socket, int socket_events, long timeout_ms);

/* Marks where the request talks to a peer (hosts with a request timer). */
void response_timeout(request_view *r, const char *name);
void response_timeout_reset(request_view *r);
void response_timeout_end(request_view *r);

#endif
