/*
 * httpd.h: the whole interface between tessil-httpd and the modules it loads.
 *
 * Records and operations follow the classic 1.3 module API by name, so a
 * module written against that API builds here unchanged, and this header can
 * later be bound to another host by the same names.  Pools and tables are
 * APR's (the layouts below match apr_array_header_t and apr_table_entry_t);
 * a module needs no APR header of its own.
 */
#ifndef TESSIL_HTTPD_H
#define TESSIL_HTTPD_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_EXPORT(type) type
#define API_VAR_EXPORT
#define MODULE_VAR_EXPORT __attribute__((visibility("default")))

/* ---- module API version -------------------------------------------- */

#define MODULE_MAGIC_NUMBER_MAJOR 19990320
#define MODULE_MAGIC_NUMBER_MINOR 7
#define MODULE_MAGIC_NUMBER       MODULE_MAGIC_NUMBER_MAJOR
#define MODULE_MAGIC_COOKIE       0x41503133UL /* "AP13" */

/* ---- hook and handler results -------------------------------------- */

#define OK       0
#define DECLINED -1
#define DONE     -2

#define HTTP_CONTINUE                 100
#define HTTP_OK                       200
#define HTTP_MOVED_PERMANENTLY        301
#define HTTP_MOVED_TEMPORARILY        302
#define HTTP_NOT_MODIFIED             304
#define HTTP_BAD_REQUEST              400
#define HTTP_FORBIDDEN                403
#define HTTP_NOT_FOUND                404
#define HTTP_METHOD_NOT_ALLOWED       405
#define HTTP_REQUEST_TIME_OUT         408
#define HTTP_LENGTH_REQUIRED          411
#define HTTP_REQUEST_ENTITY_TOO_LARGE 413
#define HTTP_REQUEST_URI_TOO_LARGE    414
#define HTTP_EXPECTATION_FAILED       417
#define HTTP_INTERNAL_SERVER_ERROR    500
#define HTTP_NOT_IMPLEMENTED          501
#define HTTP_SERVICE_UNAVAILABLE      503
#define HTTP_VERSION_NOT_SUPPORTED    505
#define REDIRECT                      HTTP_MOVED_TEMPORARILY
#define SERVER_ERROR                  HTTP_INTERNAL_SERVER_ERROR
#define NOT_FOUND                     HTTP_NOT_FOUND
#define FORBIDDEN                     HTTP_FORBIDDEN
#define BAD_REQUEST                   HTTP_BAD_REQUEST
#define ap_is_HTTP_ERROR(x)           ((x) >= 400 && (x) < 600)

#define HUGE_STRING_LEN   8192
#define MAX_STRING_LEN    HUGE_STRING_LEN
#define DEFAULT_HTTP_PORT 80

/* ---- pools, arrays, tables ------------------------------------------ */

typedef struct apr_pool_t pool;
typedef struct apr_pool_t ap_pool;
typedef struct apr_table_t table;

/* Same layout as apr_array_header_t. */
typedef struct array_header {
    pool *pool;
    int elt_size;
    int nelts;
    int nalloc;
    char *elts;
} array_header;

/* Same layout as apr_table_entry_t: ap_table_elts() hands out an array of these. */
typedef struct table_entry {
    char *key; /**< header or variable name; may be null for a removed entry */
    char *val;
    unsigned int key_checksum; /**< host-internal */
} table_entry;

API_EXPORT(pool *) ap_make_sub_pool(pool *parent);
API_EXPORT(void) ap_clear_pool(pool *p);
API_EXPORT(void) ap_destroy_pool(pool *p);
API_EXPORT(void *) ap_palloc(pool *p, int nbytes);
API_EXPORT(void *) ap_pcalloc(pool *p, int nbytes);
API_EXPORT(char *) ap_pstrdup(pool *p, const char *s);
API_EXPORT(char *) ap_pstrndup(pool *p, const char *s, int n);
API_EXPORT(char *) ap_pstrcat(pool *p, ...); /* strings, then a null */
API_EXPORT(char *) ap_psprintf(pool *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
API_EXPORT(char *) ap_pvsprintf(pool *p, const char *fmt, va_list ap);

API_EXPORT(table *) ap_make_table(pool *p, int nelts);
API_EXPORT(table *) ap_copy_table(pool *p, const table *t);
API_EXPORT(void) ap_clear_table(table *t);
API_EXPORT(const char *) ap_table_get(const table *t, const char *key);
API_EXPORT(void) ap_table_set(table *t, const char *key, const char *val);
API_EXPORT(void) ap_table_setn(table *t, const char *key, const char *val);
API_EXPORT(void) ap_table_add(table *t, const char *key, const char *val);
API_EXPORT(void) ap_table_addn(table *t, const char *key, const char *val);
API_EXPORT(void) ap_table_merge(table *t, const char *key, const char *val);
API_EXPORT(void) ap_table_unset(table *t, const char *key);
API_EXPORT(const array_header *) ap_table_elts(const table *t);
API_EXPORT(int) ap_is_empty_table(const table *t);

/* Cleanups run when their pool is cleared or destroyed.  child_cleanup runs
 * in a forked child that is about to exec (unused here, kept for the API). */
API_EXPORT(void)
ap_register_cleanup(pool *p, void *data, void (*plain_cleanup)(void *), void (*child_cleanup)(void *));
API_EXPORT(void) ap_kill_cleanup(pool *p, void *data, void (*plain_cleanup)(void *));
API_EXPORT(void) ap_run_cleanup(pool *p, void *data, void (*cleanup)(void *));
API_EXPORT(void) ap_null_cleanup(void *data);
/* Close socket fd when p goes / no longer. */
API_EXPORT(void) ap_note_cleanups_for_socket(pool *p, int fd);
API_EXPORT(void) ap_kill_cleanups_for_socket(pool *p, int fd);
API_EXPORT(void) ap_note_cleanups_for_fd(pool *p, int fd);
API_EXPORT(void) ap_kill_cleanups_for_fd(pool *p, int fd);

/* ---- records -------------------------------------------------------- */

typedef struct server_rec server_rec;
typedef struct conn_rec conn_rec;
typedef struct request_rec request_rec;
typedef struct module_struct module;
typedef struct BUFF BUFF; /* host-private client connection buffer */

struct server_rec {
    server_rec *next;      /**< next virtual host; null at the end */
    const char *defn_name; /**< file that defined this server */
    unsigned defn_line_number;
    char *server_admin;
    char *server_hostname; /**< ServerName, without port */
    unsigned short port;   /**< ServerName's port, or the listener's; 0 unknown */
    char *error_fname;
    int loglevel;
    int is_virtual;         /**< 1 for a <VirtualHost> record */
    void *module_config;    /**< per-module server configs, by module_index */
    void *lookup_defaults;  /**< per-module directory configs (unused by this host) */
    int timeout;            /**< seconds: Timeout */
    int keep_alive_timeout; /**< seconds */
    int keep_alive_max;     /**< requests per connection; 0 no limit */
    int keep_alive;         /**< flag */
    char *path;             /**< ServerPath (unused) */
    int pathlen;
    array_header *names;     /**< ServerAlias names (char *) */
    int limit_req_line;      /**< bytes */
    int limit_req_fieldsize; /**< bytes */
    int limit_req_fields;    /**< count */
    int limit_req_body;      /**< bytes of a request body: LimitRequestBody, 0 no limit */
    void *host_private;      /**< host-internal */
};

struct conn_rec {
    pool *pool;         /**< lives as long as the connection */
    server_rec *server; /**< server chosen by address/port */
    server_rec *base_server;
    BUFF *client; /**< the client connection */
    struct sockaddr_in local_addr;
    struct sockaddr_in remote_addr; /**< client address; port in network order */
    char *remote_ip;                /**< dotted client address */
    char *remote_host;              /**< resolved name, or null */
    char *remote_logname;
    char *user;           /**< authenticated user, or null */
    char *ap_auth_type;   /**< authentication scheme, or null */
    unsigned aborted : 1; /**< client gone or timed out: output dropped */
    signed int double_reverse : 2;
    int keepalive;  /**< 1 keep open after this request, -1 close */
    int keptalive;  /**< 1 when this is not the connection's first request */
    int keepalives; /**< requests served on the connection so far */
    char *local_ip;
    char *local_host;
    int child_num;
    void *host_private; /**< host-internal */
};

struct request_rec {
    pool *pool; /**< lives as long as the request */
    conn_rec *connection;
    server_rec *server; /**< virtual host serving the request */
    request_rec *next;  /**< internal redirect chain */
    request_rec *prev;
    request_rec *main; /**< the main request of a sub-request; null otherwise */

    char *the_request; /**< first line as received */
    int assbackwards;  /**< HTTP/0.9 */
    int proxyreq;
    int header_only;      /**< 1 for HEAD */
    char *protocol;       /**< "HTTP/1.1" */
    int proto_num;        /**< 1001 for HTTP/1.1 */
    const char *hostname; /**< from Host, without port */
    time_t request_time;  /**< second the request line arrived */

    const char *status_line; /**< "200 OK"; null for the standard text */
    int status;
    const char *method;
    int method_number;
    int allowed;
    int sent_bodyct; /**< the header has been sent */
    long bytes_sent; /**< body bytes written */
    time_t mtime;

    int chunked; /**< response is sent chunked */
    long clength;
    long remaining;         /**< request body bytes still to read */
    long read_length;       /**< request body bytes read */
    int read_body;          /**< REQUEST_* policy of ap_setup_client_block */
    int read_chunked;       /**< request body is chunked */
    unsigned expecting_100; /**< client sent Expect: 100-continue */

    table *headers_in;
    table *headers_out;
    table *err_headers_out;
    table *subprocess_env;
    table *notes;

    const char *content_type;
    const char *handler;
    const char *content_encoding;
    const char *content_language;
    int no_cache;
    int no_local_copy;

    char *unparsed_uri; /**< the target as received */
    char *uri;          /**< %-decoded path */
    char *filename;     /**< file the default handler serves */
    char *path_info;
    char *args; /**< query string, or null */

    void *per_dir_config; /**< per-module directory configs */
    void *request_config; /**< per-module request slots */
    void *host_private;   /**< host-internal */
};

/* ---- directives ----------------------------------------------------- */

enum cmd_how {
    RAW_ARGS, /* the rest of the line as one text */
    TAKE1,
    TAKE2,
    ITERATE,  /* the handler runs once per argument */
    ITERATE2, /* first argument, then once per further argument */
    FLAG,     /* On or Off, passed as int 1 or 0 */
    NO_ARGS,
    TAKE12,
    TAKE3,
    TAKE23,
    TAKE123,
    TAKE13
};

#define OR_NONE     0
#define OR_LIMIT    1
#define OR_OPTIONS  2
#define OR_FILEINFO 4
#define OR_AUTHCFG  8
#define OR_INDEXES  16
#define OR_UNSET    32
#define ACCESS_CONF 64  /* <Directory>, <Location>, <Files> */
#define RSRC_CONF   128 /* main configuration and <VirtualHost> only */
#define OR_ALL      (OR_LIMIT | OR_OPTIONS | OR_FILEINFO | OR_AUTHCFG | OR_INDEXES)

typedef struct command_struct command_rec;

typedef struct {
    void *info;   /**< the command's cmd_data */
    int override; /**< where the directive stands: RSRC_CONF or ACCESS_CONF */
    int limited;
    void *config_file;            /**< host-internal reader */
    pool *pool;                   /**< configuration pool */
    struct apr_pool_t *temp_pool; /**< dropped once the configuration is read */
    server_rec *server;           /**< server in whose scope the directive stands */
    char *path;                   /**< section path, or null at server scope */
    const command_rec *cmd;
    const char *end_token;
    unsigned config_line;    /**< line of the directive */
    const char *config_name; /**< file of the directive */
} cmd_parms;

/* The handler is called with (cmd_parms *, void *dir_config, args...):
 * TAKE1 one const char *, TAKE2 two, TAKE12 one or two (the second null when
 * absent), TAKE3/TAKE23/TAKE123/TAKE13 three, FLAG an int, NO_ARGS none,
 * RAW_ARGS the rest of the line.  It returns null or an error text. */
typedef const char *(*cmd_func)();

struct command_struct {
    const char *name;
    cmd_func func;
    void *cmd_data;
    int req_override;
    enum cmd_how args_how;
    const char *errmsg; /**< help text, used in argument errors */
};

typedef struct {
    const char *content_type; /**< handler name or MIME type */
    int (*handler)(request_rec *);
} handler_rec;

/* ---- the module record ---------------------------------------------- */

struct module_struct {
    int version;
    int minor_version;
    int module_index;
    const char *name;
    void *dynamic_load_handle;
    struct module_struct *next;
    unsigned long magic;

    void (*init)(server_rec *, pool *);
    void *(*create_dir_config)(pool *p, char *dir);
    void *(*merge_dir_config)(pool *p, void *base_conf, void *new_conf);
    void *(*create_server_config)(pool *p, server_rec *s);
    void *(*merge_server_config)(pool *p, void *base_conf, void *new_conf);

    const command_rec *cmds;
    const handler_rec *handlers;

    int (*translate_handler)(request_rec *);
    int (*ap_check_user_id)(request_rec *);
    int (*auth_checker)(request_rec *);
    int (*access_checker)(request_rec *);
    int (*type_checker)(request_rec *);
    int (*fixer_upper)(request_rec *);
    int (*logger)(request_rec *);
    int (*header_parser)(request_rec *);
    void (*child_init)(server_rec *, pool *);
    void (*child_exit)(server_rec *, pool *);
    int (*post_read_request)(request_rec *);
};

#define STANDARD_MODULE_STUFF                                                                                \
    MODULE_MAGIC_NUMBER_MAJOR, MODULE_MAGIC_NUMBER_MINOR, -1, __FILE__, NULL, NULL, MODULE_MAGIC_COOKIE

API_EXPORT(void *) ap_get_module_config(void *conf_vector, module *m);
API_EXPORT(void) ap_set_module_config(void *conf_vector, module *m, void *val);

/* ---- server and configuration --------------------------------------- */

API_EXPORT(char *) ap_server_root_relative(pool *p, const char *fname);
API_EXPORT(void) ap_add_version_component(const char *component);
API_EXPORT(const char *) ap_get_server_version(void);
/* 1 when the server runs for -t: after "Syntax OK" the modules' init hooks
 * run with it set, so that they can report what they read; they start
 * nothing then. */
API_VAR_EXPORT extern int ap_configtestonly;
/* 1 when the command line named name with -D. */
API_EXPORT(int) ap_exists_config_define(const char *name);

/* ---- requests ------------------------------------------------------- */

API_EXPORT(const char *) ap_get_server_name(request_rec *r);
API_EXPORT(unsigned) ap_get_server_port(const request_rec *r);

#define REMOTE_HOST       0
#define REMOTE_NAME       1
#define REMOTE_NOLOOKUP   2
#define REMOTE_DOUBLE_REV 3
API_EXPORT(const char *) ap_get_remote_host(conn_rec *conn, void *dir_config, int type);

#define REQUEST_NO_BODY         0
#define REQUEST_CHUNKED_ERROR   1
#define REQUEST_CHUNKED_DECHUNK 2
#define REQUEST_CHUNKED_PASS    3
/* 0, or an HTTP status for the handler to return. */
API_EXPORT(int) ap_setup_client_block(request_rec *r, int read_policy);
/* 1 when a body follows (sends "100 Continue" when the client waits for it). */
API_EXPORT(int) ap_should_client_block(request_rec *r);
/* Body bytes read into buffer, 0 at the end, -1 on failure. */
API_EXPORT(long) ap_get_client_block(request_rec *r, char *buffer, int bufsiz);
API_EXPORT(int) ap_discard_request_body(request_rec *r);
/* The largest request body the server takes for r, 0 for no limit. */
API_EXPORT(unsigned long) ap_get_limit_req_body(const request_rec *r);

/* Time-outs: every wait of a request (client reads and writes, and
 * ap_wait_socket) is bounded on its own, by the server's Timeout for the
 * host's waits; these calls mark where a module talks to a peer. */
API_EXPORT(void) ap_hard_timeout(const char *name, request_rec *r);
API_EXPORT(void) ap_soft_timeout(const char *name, request_rec *r);
API_EXPORT(void) ap_reset_timeout(request_rec *r);
API_EXPORT(void) ap_kill_timeout(request_rec *r);

/* Waits until socket is readable (for_write 0) or writable (1), at most
 * timeout_ms (-1: no limit).  1 ready, 0 timed out, -1 failed.  A process
 * serves many requests at once, each parked at such waits: a module never
 * blocks in a socket call, it makes its sockets non-blocking and waits
 * here when one would block.  (An extension of this host.) */
API_EXPORT(int) ap_wait_socket(int socket, int for_write, long timeout_ms);
/* Names a socket the module just made and will wait on many times: the
 * host keeps it in its event set from its first wait on, which spares a
 * system call per wait.  Such a socket must be closed with ap_close_socket
 * (or by a pool cleanup of ap_note_cleanups_for_socket), never with close:
 * the host would take a later socket of the same number for this one.
 * 0, or -1 when the host can't keep it (the waits still work).  (Extensions
 * of this host.) */
API_EXPORT(int) ap_keep_socket(int socket);
API_EXPORT(int) ap_close_socket(int socket);

/* Memory shared by every process of the server, zeroed when first asked
 * for with key and the same at every later call with it, also after a
 * restart (children of later generations see the same pages); gone when
 * the server stops.  Ask in the init hook, before the children start.
 * Null when it can't be made, or a larger size is asked for later.  (An
 * extension of this host.) */
API_EXPORT(void *) ap_shared_memory(const char *key, size_t size);

/* A job each child runs off the request path on a fiber of its own, again
 * and again while it serves: job(arg) returns the milliseconds to pause
 * before its next run, and waits only through ap_wait_socket, each wait
 * bounded.  Asked for in the child_init hook (one job a child; 0, or -1
 * when it can't be started); it starts once the child's loop runs.  When
 * the child begins to stop or restart, the host ends the job's pause or
 * wait at once (a wait gives 0, as at its deadline), lets the run end, and
 * ends the job before the child_exit hooks run; ap_background_stopping()
 * says 1 from then on, and a run asks it between steps and after a wait.
 * ap_stop_background in child_exit only confirms the end.
 * (Extensions of this host.) */
API_EXPORT(int) ap_start_background(long (*job)(void *), void *arg);
API_EXPORT(void) ap_stop_background(void);
API_EXPORT(int) ap_background_stopping(void);

/* A tunnel (an extension of this host): the client's connection taken
 * over once the head of a 101 went out.  ap_send_upgrade_header writes and
 * flushes "101 Switching Protocols" with r's headers and Upgrade: protocol,
 * Connection: Upgrade; the connection closes after the request, never
 * kept alive.  0, or -1 when the client is gone.  ap_client_socket is the
 * client's non-blocking socket; ap_client_buffered takes up to n bytes the
 * host read ahead of the request's end (the count, 0 when none).
 * ap_wait_two waits for socket (socket_events) and the served client
 * (client_events), each POLLIN, POLLOUT or both: 1 the socket, 2 the
 * client, 3 both, 0 timed out, -1 failed. */
API_EXPORT(int) ap_send_upgrade_header(request_rec *r, const char *protocol);
/* A trailer for the last chunk of r's response, once its head went out
 * chunked: 1, or 0 when the response has no last chunk to carry it.  The
 * request body's trailers, once it was read to its end: a table, or null.
 * (Extensions of this host.) */
API_EXPORT(int) ap_add_trailer(request_rec *r, const char *name, const char *value);
API_EXPORT(const table *) ap_request_trailers(request_rec *r);
API_EXPORT(int) ap_client_socket(conn_rec *c);
API_EXPORT(long) ap_client_buffered(conn_rec *c, char *buffer, long n);
API_EXPORT(int) ap_wait_two(int socket, int socket_events, int client, int client_events, long timeout_ms);

API_EXPORT(void) ap_send_http_header(request_rec *r);
API_EXPORT(int) ap_rputc(int c, request_rec *r);
API_EXPORT(int) ap_rputs(const char *str, request_rec *r);
/* Bytes written, or -1 when the client is gone. */
API_EXPORT(int) ap_rwrite(const void *buf, int nbyte, request_rec *r);
API_EXPORT(int) ap_rprintf(request_rec *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
API_EXPORT(int) ap_vrprintf(request_rec *r, const char *fmt, va_list vlist);
API_EXPORT(int) ap_rflush(request_rec *r);

API_EXPORT(request_rec *) ap_sub_req_lookup_uri(const char *new_uri, const request_rec *r);
API_EXPORT(int) ap_run_sub_req(request_rec *r);
API_EXPORT(void) ap_destroy_sub_req(request_rec *r);
API_EXPORT(int) ap_is_initial_req(request_rec *r);

API_EXPORT(const char *) ap_get_status_line(int status);

/* ---- logging -------------------------------------------------------- */

#define APLOG_EMERG   0
#define APLOG_ALERT   1
#define APLOG_CRIT    2
#define APLOG_ERR     3
#define APLOG_WARNING 4
#define APLOG_NOTICE  5
#define APLOG_INFO    6
#define APLOG_DEBUG   7
#define APLOG_NOERRNO 8
#define APLOG_MARK    __FILE__, __LINE__
API_EXPORT(void)
ap_log_error(const char *file, int line, int level, const server_rec *s, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif /* TESSIL_HTTPD_H */
