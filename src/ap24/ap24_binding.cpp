/*
 * ap24_binding.cpp: the core's host interface over Apache httpd 2.4: APR pools
 * and tables, the request record, the output and input of the request, the
 * error log and sub-requests.  Requests run on the MPM's threads, so the
 * lock is a real mutex.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>

#include "ap24/ap24.h"
#include "core/poll_wait.h"

#include "apr_strings.h"
#include "apr_thread_mutex.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "httpd.h"
#include "util_filter.h"

APLOG_USE_MODULE(tessil);

static apr_pool_t *P(host_pool *p) {
    return reinterpret_cast<apr_pool_t *>(p);
}

static request_rec *R(request_view *r) {
    return reinterpret_cast<request_rec *>(r->host);
}

void ap24_view(request_rec *r, request_view *v) {
    v->host = reinterpret_cast<host_request *>(r);
    v->pool = reinterpret_cast<host_pool *>(r->pool);
    v->config = get_server_config(r->server);
    v->protocol = r->protocol;
    v->method = r->method;
    v->unparsed_uri = r->unparsed_uri;
    v->uri = r->uri;
    v->args = r->args;
    v->header_only = r->header_only;
    v->request_time = (time_t)apr_time_sec(r->request_time);
    v->server_name = ap_get_server_name(r);
    v->server_port = ap_get_server_port(r);
    // The user agent's address: the client's, or the one mod_remoteip
    // found for it behind a trusted proxy.
    v->remote_ip = r->useragent_ip;
    v->remote_port = r->useragent_addr ? r->useragent_addr->port : 0;
    v->user = r->user;
    v->auth_type = r->ap_auth_type;
    v->committed = r->sent_bodyct;
    v->head_wanted = 0;
    v->output = nullptr;
    v->spool = nullptr;
    v->tunnel = nullptr;
}

/* ---- memory ---- */

void *mem_alloc(host_pool *p, size_t size) {
    return apr_palloc(P(p), size);
}

void *mem_calloc(host_pool *p, size_t size) {
    return apr_pcalloc(P(p), size);
}

char *mem_strdup(host_pool *p, const char *text) {
    return text ? apr_pstrdup(P(p), text) : nullptr;
}

/* Sized first, so that the text is whole however long; *length gets its
 * size (below 0 when format fails, and the text is then empty). */
static char *pool_vformat(apr_pool_t *p, int *length, const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t size = n > 0 ? (size_t)n + 1 : 1;
    char *text = (char *)apr_palloc(p, size);
    vsnprintf(text, size, format, args);
    *length = n;
    return text;
}

char *mem_printf(host_pool *p, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    char *text = pool_vformat(P(p), &n, format, args);
    va_end(args);
    return text;
}

static apr_status_t close_socket_cleanup(void *data) {
    close((int)(intptr_t)data);
    return APR_SUCCESS;
}

void mem_note_file(host_pool *p, int file) {
    mem_note_socket(p, file);
}

void mem_note_socket(host_pool *p, int socket) {
    apr_pool_cleanup_register(P(p), (void *)(intptr_t)socket, close_socket_cleanup, apr_pool_cleanup_null);
}

void mem_kill_socket(host_pool *p, int socket) {
    apr_pool_cleanup_kill(P(p), (void *)(intptr_t)socket, close_socket_cleanup);
}

/* The core's cleanup and its data, for APR's kind of cleanup. */
struct core_cleanup {
    void (*fn)(void *data);
    void *data;
};

static apr_status_t run_core_cleanup(void *data) {
    core_cleanup *cleanup = (core_cleanup *)data;
    cleanup->fn(cleanup->data);
    return APR_SUCCESS;
}

void mem_note_cleanup(host_pool *p, void *data, void (*fn)(void *data)) {
    core_cleanup *cleanup = (core_cleanup *)apr_palloc(P(p), sizeof(core_cleanup));
    *cleanup = {fn, data};
    apr_pool_cleanup_register(P(p), cleanup, run_core_cleanup, apr_pool_cleanup_null);
}

/* ---- servers ---- */

server_config *get_server_config(host_server *s) {
    server_rec *server = reinterpret_cast<server_rec *>(s);
    if (!server || !server->module_config) return nullptr;
    return (server_config *)ap_get_module_config(server->module_config, &tessil_module);
}

long server_timeout_ms(const host_server *s) {
    apr_interval_time_t timeout = reinterpret_cast<const server_rec *>(s)->timeout;
    return timeout > 0 ? (long)apr_time_as_msec(timeout) : TESSIL_DEFAULT_TIMEOUT_MS;
}

void server_log(const host_server *s, int level, const char *format, ...) {
    char line[TESSIL_WORK_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ap_log_error(APLOG_MARK, level, 0, reinterpret_cast<const server_rec *>(s), "%s", line);
}

namespace {
struct retained_segment {
    void *memory;
    size_t size;
};
} // namespace

/* Kept in Apache's retained data, which a graceful restart keeps: the
 * parent maps the segment for good, and every child it forks sees it.  A
 * module rebuilt with another layout gets null, not the old layout's
 * segment to write past. */
void *shared_memory(const char *key, size_t size) {
    retained_segment *retained = (retained_segment *)ap_retained_data_get(key);
    if (!retained) {
        retained = (retained_segment *)ap_retained_data_create(key, sizeof(retained_segment));
        void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        retained->memory = memory == MAP_FAILED ? nullptr : memory;
        retained->size = size;
    }
    return retained->size == size ? retained->memory : nullptr;
}

/* ---- waiting and locking ---- */

/* The background job's waits end as soon as its child stops: a check may
 * be allowed far longer than a stop may take. */
int wait_socket(int socket, int for_write, long timeout_ms) {
    return poll_socket_or_wake(socket, for_write, timeout_ms, background_wake_fd());
}

void keep_socket(int) {}

void close_socket(int socket) {
    close(socket);
}

/* A mutex in the configuration pool: each child process gets its own copy
 * when it forks, and its threads share that one. */
long lock_create(host_pool *p) {
    apr_thread_mutex_t *mutex = nullptr;
    apr_status_t status = apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, P(p));
    if (status != APR_SUCCESS) {
        // Lock 0 does nothing: threads would share runner connections unguarded.
        ap_log_perror(APLOG_MARK, APLOG_CRIT, status, P(p),
                      "runner connections are not locked between threads: no mutex");
        return 0;
    }
    return (long)(intptr_t)mutex;
}

void lock_acquire(long lock) {
    if (lock) apr_thread_mutex_lock((apr_thread_mutex_t *)(intptr_t)lock);
}

void lock_release(long lock) {
    if (lock) apr_thread_mutex_unlock((apr_thread_mutex_t *)(intptr_t)lock);
}

/* ---- the request ---- */

/* The user agent's, as the address is: behind a trusted proxy,
 * mod_remoteip's client rather than the proxy. */
const char *request_remote_host(request_view *r) {
    return ap_get_useragent_host(R(r), REMOTE_HOST, nullptr);
}

const char *request_host_name(request_view *r) {
    const char *name = R(r)->hostname;
    return name && name[0] ? name : nullptr;
}

/* The virtual host's ServerName, a ServerAlias, or one of its wildcard
 * aliases. */
int request_server_named(request_view *r, const char *name) {
    const server_rec *s = R(r)->server;
    if (s->server_hostname && strcasecmp(s->server_hostname, name) == 0) return 1;
    for (int i = 0; s->names && i < s->names->nelts; i++)
        if (strcasecmp(((const char **)s->names->elts)[i], name) == 0) return 1;
    for (int i = 0; s->wild_names && i < s->wild_names->nelts; i++)
        if (ap_strcasecmp_match(name, ((const char **)s->wild_names->elts)[i]) == 0) return 1;
    return 0;
}

static void each_entry(const apr_table_t *t, field_fn fn, void *ctx) {
    const apr_array_header_t *entries = apr_table_elts(t);
    const apr_table_entry_t *e = (const apr_table_entry_t *)entries->elts;
    for (int i = 0; i < entries->nelts; i++) {
        if (e[i].key && !fn(ctx, e[i].key, e[i].val)) return;
    }
}

void request_each_header(request_view *r, field_fn fn, void *ctx) {
    each_entry(R(r)->headers_in, fn, ctx);
}

void request_each_env(request_view *r, field_fn fn, void *ctx) {
    each_entry(R(r)->subprocess_env, fn, ctx);
}

host_request *request_main(host_request *r) {
    return reinterpret_cast<host_request *>(reinterpret_cast<request_rec *>(r)->main);
}

void *request_note(host_request *r) {
    return ap_get_module_config(reinterpret_cast<request_rec *>(r)->request_config, &tessil_module);
}

void request_set_note(host_request *r, void *note) {
    ap_set_module_config(reinterpret_cast<request_rec *>(r)->request_config, &tessil_module, note);
}

/* Apache names the client itself. */
void request_log(request_view *r, int level, const char *text) {
    request_rec *rec = R(r);
    ap_log_rerror(APLOG_MARK, level, 0, rec, "%s (%s %.200s)", text, rec->method, rec->unparsed_uri);
}

void request_log_note(request_view *r, const char *name, const char *value) {
    apr_table_addn(R(r)->notes, name, value);
}

/* The page's own content type goes with it: the response is the main
 * request's.  The page keeps its own path info: the main request's would
 * make the server's file handler refuse a static page. */
int request_run_page(request_view *r, const char *uri) {
    request_rec *rec = R(r);
    request_rec *sub = ap_sub_req_lookup_uri(uri, rec, rec->output_filters);
    if (!sub) return -1;
    if (sub->status != HTTP_OK) {
        ap_destroy_sub_req(sub);
        return -1;
    }
    sub->args = rec->args;
    if (sub->content_type) ap_set_content_type(rec, apr_pstrdup(rec->pool, sub->content_type));
    int result = ap_run_sub_req(sub);
    ap_destroy_sub_req(sub);
    return result;
}

int body_setup(request_view *r, int unsized) {
    return ap_setup_client_block(R(r), unsized ? REQUEST_CHUNKED_DECHUNK : REQUEST_CHUNKED_ERROR);
}

int body_unsized(request_view *r) {
    return R(r)->read_chunked;
}

long long body_limit(request_view *r) {
    return (long long)ap_get_limit_req_body(R(r));
}

int body_expected(request_view *r) {
    return R(r)->read_chunked || R(r)->remaining > 0;
}

int body_follows(request_view *r) {
    return ap_should_client_block(R(r));
}

long body_read(request_view *r, char *buffer, int size) {
    return ap_get_client_block(R(r), buffer, (apr_size_t)size);
}

/* ---- the response ---- */

void response_status(request_view *r, int status, const char *status_line) {
    R(r)->status = status;
    R(r)->status_line = status_line;
}

void response_content_type(request_view *r, const char *type) {
    ap_set_content_type(R(r), type);
}

void response_header(request_view *r, const char *name, const char *value, int add) {
    if (add)
        apr_table_add(R(r)->headers_out, name, value);
    else
        apr_table_set(R(r)->headers_out, name, value);
}

/* The head leaves with the first body bytes or flush: the output filters
 * write it. */
void response_send_header(request_view *) {}

/* The response's bytes gather in a brigade of the request's own and meet
 * the output filters once AP24_OUT_HELD bytes wait, at a flush or at the
 * end: the head and an answer of a few pages then leave in one write, as
 * from tessil-httpd's client buffer.  Status and headers are fixed from
 * the first body byte on. */
#define AP24_OUT_HELD 32768
static apr_bucket_brigade *output_of(request_view *r) {
    if (!r->output) {
        request_rec *rec = R(r);
        r->output = apr_brigade_create(rec->pool, rec->connection->bucket_alloc);
    }
    return (apr_bucket_brigade *)r->output;
}

/* Hands what gathered to the output filters: the head leaves. */
static int pass_on(request_view *r) {
    r->committed = 1;
    return ap_filter_flush(output_of(r), R(r)->output_filters) == APR_SUCCESS ? 0 : -1;
}

int response_write(request_view *r, const char *bytes, int n) {
    if (n <= 0) return 0;
    r->committed = 1;
    apr_bucket_brigade *bb = output_of(r);
    // Copied: the bytes are the link's buffer, which the next read reuses.
    if (apr_brigade_write(bb, nullptr, nullptr, bytes, n) != APR_SUCCESS) return -1;
    apr_off_t held = 0;
    if (apr_brigade_length(bb, 0, &held) != APR_SUCCESS || held >= AP24_OUT_HELD)
        return pass_on(r) < 0 ? -1 : n;
    return n;
}

void response_clear(request_view *r) {
    request_rec *rec = R(r);
    rec->status = HTTP_OK;
    rec->status_line = nullptr;
    rec->content_type = nullptr;
    apr_table_clear(rec->headers_out);
}

int response_flush(request_view *r) {
    request_rec *rec = R(r);
    APR_BRIGADE_INSERT_TAIL(output_of(r), apr_bucket_flush_create(rec->connection->bucket_alloc));
    return pass_on(r);
}

/* Written now, by this thread, if anything was: what is left pending
 * would go through the MPM's write completion, a hand-over per request. */
void ap24_end_response(request_view *r) {
    if (r->committed) response_flush(r);
}

/* As mod_proxy does for a backend that broke: an error bucket tells the
 * chunking filter to leave out the last chunk, and the connection is not
 * kept. */
void response_abort(request_view *r) {
    request_rec *rec = R(r);
    conn_rec *c = rec->connection;
    // What was written goes out first: an error bucket that met the head
    // filter before the head would become an error page instead.
    response_flush(r);
    apr_bucket_brigade *bb = output_of(r);
    APR_BRIGADE_INSERT_TAIL(bb,
                            ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, rec->pool, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    ap_pass_brigade(rec->output_filters, bb);
    c->keepalive = AP_CONN_CLOSE;
}

int response_puts(request_view *r, const char *text) {
    return response_write(r, text, (int)strlen(text));
}

/* The C library's formatting, as the core writes its formats for: APR's
 * own formatter knows no %llu. */
int response_printf(request_view *r, const char *format, ...) {
    char small[TESSIL_WORK_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return -1;
    if ((size_t)n < sizeof small) return response_write(r, small, n);
    va_start(args, format);
    char *big = pool_vformat(R(r)->pool, &n, format, args);
    va_end(args);
    return response_write(r, big, n);
}

/* Each wait on a runner is bounded by the server's Timeout already. */
void response_timeout(request_view *, const char *) {}

void response_timeout_reset(request_view *) {}

void response_timeout_end(request_view *) {}
