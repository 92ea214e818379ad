/*
 * binding.cpp: the core's host interface over the classic 1.3 module API
 * (httpd.h): pools, tables, the request and connection records, output,
 * the request body and sub-requests.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <strings.h>

#include "ap13/ap13.h"

static pool *P(host_pool *p) {
    return reinterpret_cast<pool *>(p);
}

// Works only on a view whose host is set, as ap13_view does; the other functions taking a view
// reach the 1.3 record through this.
static request_rec *R(request_view *r) {
    return reinterpret_cast<request_rec *>(r->host);
}

// Strings are borrowed from r and its connection, not copied, so the view shows r as it was at
// this moment: a later change of r->uri does not reach a view already filled.
void ap13_view(request_rec *r, request_view *v) {
    conn_rec *c = r->connection;
    v->host = reinterpret_cast<host_request *>(r);
    v->pool = host_of(r->pool);
    v->config = get_server_config(r->server);
    v->protocol = r->protocol;
    v->method = r->method;
    v->unparsed_uri = r->unparsed_uri;
    v->uri = r->uri;
    v->args = r->args;
    v->header_only = r->header_only;
    v->request_time = r->request_time;
    v->server_name = ap_get_server_name(r);
    v->server_port = ap_get_server_port(r);
    v->remote_ip = c->remote_ip;
    // The socket address keeps the port in network byte order: 8080 is stored as the bytes 1F 90
    // and reads right only after ntohs.
    v->remote_port = ntohs(c->remote_addr.sin_port);
    v->user = c->user;
    v->auth_type = c->ap_auth_type;
    // Starts from what the request has already sent, so that a view made after the head went out
    // does not send a second one.
    v->committed = r->sent_bodyct;
    v->head_wanted = 0;
    v->output = nullptr;
    v->spool = nullptr;
    v->tunnel = nullptr;
}

/* ---- memory ---- */

void *mem_alloc(host_pool *p, size_t size) {
    return ap_palloc(P(p), (int)size);
}

void *mem_calloc(host_pool *p, size_t size) {
    return ap_pcalloc(P(p), (int)size);
}

char *mem_strdup(host_pool *p, const char *text) {
    return ap_pstrdup(P(p), text);
}

char *mem_printf(host_pool *p, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = ap_pvsprintf(P(p), format, args);
    va_end(args);
    return text;
}

void mem_note_file(host_pool *p, int file) {
    ap_note_cleanups_for_fd(P(p), file);
}

void mem_note_socket(host_pool *p, int socket) {
    ap_note_cleanups_for_socket(P(p), socket);
}

// For a socket closed before its pool ends: a cleanup left behind would close that number again,
// by then perhaps another descriptor.
void mem_kill_socket(host_pool *p, int socket) {
    ap_kill_cleanups_for_socket(P(p), socket);
}

void mem_note_cleanup(host_pool *p, void *data, void (*fn)(void *data)) {
    // The last argument is what a forked child runs before an exec; the null cleanup there keeps
    // fn to the pool's own end.
    ap_register_cleanup(P(p), data, fn, ap_null_cleanup);
}

/* ---- servers ---- */

server_config *get_server_config(host_server *s) {
    server_rec *server = reinterpret_cast<server_rec *>(s);
    if (!server || !server->module_config) return nullptr;
    return (server_config *)ap_get_module_config(server->module_config, &tessil_module);
}

long server_timeout_ms(const host_server *s) {
    int seconds = reinterpret_cast<const server_rec *>(s)->timeout;
    // Seconds to milliseconds, so 300 gives 300000; zero or a negative value takes the default.
    return seconds > 0 ? 1000L * seconds : TESSIL_DEFAULT_TIMEOUT_MS;
}

void server_log(const host_server *s, int level, const char *format, ...) {
    char line[TESSIL_WORK_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes in through "%s", so a percent sign in its text is not read as a
    // format again. Text beyond TESSIL_WORK_SIZE was cut by vsnprintf.
    ap_log_error(APLOG_MARK, level | APLOG_NOERRNO, reinterpret_cast<const server_rec *>(s), "%s", line);
}

/* One request at a time per thread of control: the lock marks the places
 * and needs no real one, since requests interleave only at their waits. */
long lock_create(host_pool *) {
    return 0;
}

void lock_acquire(long) {}

void lock_release(long) {}

/* ---- the request ---- */

const char *request_remote_host(request_view *r) {
    request_rec *rec = R(r);
    return ap_get_remote_host(rec->connection, rec->per_dir_config, REMOTE_HOST);
}

const char *request_host_name(request_view *r) {
    const char *name = R(r)->hostname;
    return name && name[0] ? name : nullptr;
}

int request_server_named(request_view *r, const char *name) {
    const server_rec *s = R(r)->server;
    if (s->server_hostname && strcasecmp(s->server_hostname, name) == 0) return 1;
    const array_header *aliases = s->names;
    for (int i = 0; aliases && i < aliases->nelts; i++)
        if (strcasecmp(((char **)aliases->elts)[i], name) == 0) return 1;
    return 0;
}

// Walks the live table in order, handing over a repeated name once per entry, until fn returns 0.
// The array is not a copy, so fn must not add to the table it is walking.
static void each_entry(const table *t, field_fn fn, void *ctx) {
    const array_header *entries = ap_table_elts(t);
    const table_entry *e = (const table_entry *)entries->elts;
    for (int i = 0; i < entries->nelts; i++) {
        if (e[i].key && !fn(ctx, e[i].key, e[i].val)) return;
    }
}

void request_each_header(request_view *r, field_fn fn, void *ctx) {
    each_entry(R(r)->headers_in, fn, ctx);
}

void request_each_env(request_view *r, field_fn fn, void *ctx) {
    if (R(r)->subprocess_env) each_entry(R(r)->subprocess_env, fn, ctx);
}

// Null when r is itself the main request; a sub-request gives its parent.
host_request *request_main(host_request *r) {
    return reinterpret_cast<host_request *>(reinterpret_cast<request_rec *>(r)->main);
}

void *request_note(host_request *r) {
    return ap_get_module_config(reinterpret_cast<request_rec *>(r)->request_config, &tessil_module);
}

void request_set_note(host_request *r, void *note) {
    ap_set_module_config(reinterpret_cast<request_rec *>(r)->request_config, &tessil_module, note);
}

void request_log(request_view *r, int level, const char *text) {
    request_rec *rec = R(r);
    ap_log_error(APLOG_MARK, level | APLOG_NOERRNO, rec->server, "[client %s] %s (%s %.200s)",
                 rec->connection->remote_ip, text, rec->method, rec->unparsed_uri);
}

void request_log_note(request_view *r, const char *name, const char *value) {
    // ap_table_addn stores the pointers themselves: name and value must live as long as the
    // request.
    ap_table_addn(R(r)->notes, name, value);
}

// Returns -1 when the page could not be looked up or its lookup ended in a status other than 200,
// with nothing run; otherwise the result of running it. The sub-request is destroyed on each path
// that made one.
int request_run_page(request_view *r, const char *uri) {
    request_rec *rec = R(r);
    request_rec *sub = ap_sub_req_lookup_uri(uri, rec);
    if (!sub) return -1;
    if (sub->status != HTTP_OK) {
        ap_destroy_sub_req(sub);
        return -1;
    }
    sub->path_info = rec->path_info;
    sub->args = rec->args;
    // The page's own content type goes with it, should the head be the
    // main request's (an error status).
    if (sub->content_type) rec->content_type = ap_pstrdup(rec->pool, sub->content_type);
    int result = ap_run_sub_req(sub);
    ap_destroy_sub_req(sub);
    return result;
}

// Comes before the other body calls, since it sets read_chunked and remaining, which they read.
// Returns OK or an error status; with unsized 0 a chunked body is refused.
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

// Unlike body_expected, which only reads fields, this may send "100 Continue" to a client waiting
// for it, so it belongs just before the first body_read.
int body_follows(request_view *r) {
    return ap_should_client_block(R(r));
}

long body_read(request_view *r, char *buffer, int size) {
    return ap_get_client_block(R(r), buffer, size);
}

/* ---- the response ---- */

void response_status(request_view *r, int status, const char *status_line) {
    // The status line, like the content type below, is kept by pointer and must last until the
    // head is sent.
    R(r)->status = status;
    R(r)->status_line = status_line;
}

void response_content_type(request_view *r, const char *type) {
    R(r)->content_type = type;
}

void response_header(request_view *r, const char *name, const char *value, int add) {
    // Adding keeps earlier values, as two Set-Cookie headers need; setting replaces them.
    if (add)
        ap_table_add(R(r)->headers_out, name, value);
    else
        ap_table_set(R(r)->headers_out, name, value);
}

void response_send_header(request_view *r) {
    // Only notes the wish: the head goes out with the first bytes, a flush or the end of the view,
    // so headers can still change until then.
    r->head_wanted = 1;
}

/* Sends the head asked for before the first bytes that follow it. */
static void send_wanted_head(request_view *r) {
    if (r->head_wanted && !r->committed) ap_send_http_header(R(r));
    // Set even when no head was asked for: once bytes have gone out, a later request for a head
    // must not put one in their midst.
    r->committed = 1;
}

void ap13_end_response(request_view *r) {
    send_wanted_head(r);
}

int response_write(request_view *r, const char *bytes, int n) {
    // An empty write leaves the head unsent and still open to change.
    if (n > 0) send_wanted_head(r);
    return ap_rwrite(bytes, n, R(r));
}

void response_clear(request_view *r) {
    request_rec *rec = R(r);
    rec->status = HTTP_OK;
    rec->status_line = nullptr;
    rec->content_type = nullptr;
    ap_clear_table(rec->headers_out);
}

/* What was written goes out; then the connection counts as aborted: no
 * further output (no last chunk either), and it is closed. */
void response_abort(request_view *r) {
    // The flush has to come first, because output is dropped once the connection is marked
    // aborted.
    ap_rflush(R(r));
    R(r)->connection->aborted = 1;
}

int response_puts(request_view *r, const char *text) {
    send_wanted_head(r);
    return ap_rputs(text, R(r));
}

int response_printf(request_view *r, const char *format, ...) {
    send_wanted_head(r);
    va_list args;
    va_start(args, format);
    int n = ap_vrprintf(R(r), format, args);
    va_end(args);
    return n;
}

int response_flush(request_view *r) {
    // Without a wanted head the flush leaves committed alone, so a head asked for later can still
    // go out.
    if (r->head_wanted) send_wanted_head(r);
    return ap_rflush(R(r));
}

void response_timeout(request_view *r, const char *name) {
    // On expiry a soft timeout marks the connection aborted and lets the caller carry on, rather
    // than jumping out of it. Each start is paired with response_timeout_end, and the reset in
    // between gives a fresh full period.
    ap_soft_timeout(name, R(r));
}

void response_timeout_reset(request_view *r) {
    ap_reset_timeout(R(r));
}

void response_timeout_end(request_view *r) {
    ap_kill_timeout(R(r));
}
