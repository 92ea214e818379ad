/*
 * ap24_tunnel.cpp: the client's connection as a tunnel in Apache httpd
 * 2.4, and trailers.  After the 101 the request's filters are the
 * connection's own, so TLS (mod_ssl) and an HTTP/2 stream that mod_http2
 * made of an extended CONNECT carry the tunnel as they carry any byte;
 * the wait watches the descriptor Apache gives for the connection.  Writes
 * to the client block, each bounded by the server's Timeout: a client that
 * does not read holds the runner back.  A tunnel holds its thread.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>

#include "ap24/ap24.h"

#include "ap_mpm.h"

#include "apr_strings.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

namespace {

struct client_tunnel {
    conn_rec *c = nullptr;
    apr_bucket_brigade *in = nullptr;
    apr_bucket_brigade *out = nullptr;
    int fd = -1; /**< what to poll for the client: its socket, or the pipe of an HTTP/2 stream */
};

request_rec *R(request_view *r) {
    return reinterpret_cast<request_rec *>(r->host);
}

/* The descriptor to poll for the client, non-blocking: -1 when Apache
 * gives none. */
int pollable(request_rec *rec) {
    apr_pollfd_t pfd = {};
    pfd.p = rec->pool;
    apr_interval_time_t timeout = -1;
    if (ap_get_pollfd_from_conn(rec->connection, &pfd, &timeout) != APR_SUCCESS) return -1;
    int fd = -1;
    if (pfd.desc_type == APR_POLL_SOCKET) {
        apr_socket_opt_set(pfd.desc.s, APR_SO_NONBLOCK, 1);
        apr_os_sock_t os = -1;
        if (apr_os_sock_get(&os, pfd.desc.s) == APR_SUCCESS) fd = os;
    } else if (pfd.desc_type == APR_POLL_FILE) {
        apr_os_file_t os = -1;
        if (apr_os_file_get(&os, pfd.desc.f) == APR_SUCCESS) fd = os;
    }
    return fd;
}

} // namespace

int tunnel_possible(request_view *r) {
    request_rec *rec = R(r);
    if (rec->main || rec->proto_num < HTTP_VERSION(1, 1) || rec->connection->aborted) return 0;
    return rec->connection->master ? TUNNEL_STREAM : TUNNEL_CONNECTION;
}

/* As Apache's own proxy does after a backend's 101: the interim head, then
 * the connection's filters alone, never kept alive, no request time-out
 * filter (the tunnel times itself) and no coalescing of small writes. */
int tunnel_begin(request_view *r, const char *protocol) {
    request_rec *rec = R(r);
    conn_rec *c = rec->connection;
    int fd = pollable(rec);
    if (fd < 0) return -1;
    apr_table_setn(rec->headers_out, "Upgrade", apr_pstrdup(rec->pool, protocol));
    apr_table_setn(rec->headers_out, "Connection", "Upgrade");
    rec->status = HTTP_SWITCHING_PROTOCOLS;
    rec->status_line = nullptr;
    ap_send_interim_response(rec, 1);
    if (c->aborted) return -1;
    c->keepalive = AP_CONN_CLOSE;
    ap_remove_input_filter_byhandle(c->input_filters, "reqtimeout");
    ap_remove_output_filter_byhandle(c->output_filters, "SSL/TLS Coalescing Filter");
    rec->input_filters = rec->proto_input_filters = c->input_filters;
    rec->output_filters = rec->proto_output_filters = c->output_filters;
    client_tunnel *t = (client_tunnel *)apr_pcalloc(rec->pool, sizeof(client_tunnel));
    t->c = c;
    t->in = apr_brigade_create(rec->pool, c->bucket_alloc);
    t->out = apr_brigade_create(rec->pool, c->bucket_alloc);
    t->fd = fd;
    r->tunnel = t;
    r->committed = 1;
    return 0;
}

long tunnel_read(request_view *r, char *buffer, long size) {
    client_tunnel *t = (client_tunnel *)r->tunnel;
    apr_brigade_cleanup(t->in);
    apr_status_t rv =
        ap_get_brigade(t->c->input_filters, t->in, AP_MODE_READBYTES, APR_NONBLOCK_READ, (apr_off_t)size);
    if (APR_STATUS_IS_EAGAIN(rv)) return TUNNEL_AGAIN;
    if (APR_STATUS_IS_EOF(rv)) return 0;
    if (rv != APR_SUCCESS) return -1;
    if (APR_BRIGADE_EMPTY(t->in)) return TUNNEL_AGAIN;
    // An EOS is the end of the request's own body, which an HTTP/2 stream
    // that mod_http2 made of an extended CONNECT gives first; the client's
    // end is the connection's, APR_EOF.
    apr_size_t n = (apr_size_t)size;
    if (apr_brigade_flatten(t->in, buffer, &n) != APR_SUCCESS) return -1;
    apr_brigade_cleanup(t->in);
    return n > 0 ? (long)n : TUNNEL_AGAIN;
}

long tunnel_write(request_view *r, const char *bytes, long n) {
    client_tunnel *t = (client_tunnel *)r->tunnel;
    apr_bucket_alloc_t *alloc = t->c->bucket_alloc;
    apr_brigade_cleanup(t->out);
    APR_BRIGADE_INSERT_TAIL(t->out, apr_bucket_transient_create(bytes, (apr_size_t)n, alloc));
    APR_BRIGADE_INSERT_TAIL(t->out, apr_bucket_flush_create(alloc));
    apr_status_t rv = ap_pass_brigade(t->c->output_filters, t->out);
    apr_brigade_cleanup(t->out);
    if (rv != APR_SUCCESS || t->c->aborted) return -1;
    return n;
}

static short poll_events(int events) {
    return (short)((events & TUNNEL_IN ? POLLIN : 0) | (events & TUNNEL_OUT ? POLLOUT : 0));
}

/* A tunnel may last as long as its bytes flow: one of a process that stops
 * (a graceful stop or restart) ends at its next wait, within a second. */
static int stopping(void) {
    int state = AP_MPMQ_RUNNING;
    return ap_mpm_query(AP_MPMQ_MPM_STATE, &state) == APR_SUCCESS && state == AP_MPMQ_STOPPING;
}

int tunnel_wait(request_view *r, int client_events, int socket, int socket_events, long timeout_ms) {
    client_tunnel *t = (client_tunnel *)r->tunnel;
    if (stopping()) return -1;
    if (timeout_ms > 1000) timeout_ms = 1000;
    struct pollfd watched[2] = {{socket, poll_events(socket_events), 0},
                                {t->fd, poll_events(client_events), 0}};
    if (!socket_events) watched[0].fd = -1;
    if (!client_events) watched[1].fd = -1;
    int ready = poll(watched, 2, timeout_ms > INT_MAX ? INT_MAX : (int)timeout_ms);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return (watched[0].revents ? TUNNEL_SOCKET : 0) | (watched[1].revents ? TUNNEL_CLIENT : 0);
}

/* The runner's socket, and the client's own for a reset (which a write to
 * a client that left brings at once) or an error; a stream of an HTTP/2
 * connection shares its socket with others, and its end is mod_http2's. */
int wait_socket_or_client(request_view *r, int socket, int for_write, long timeout_ms) {
    conn_rec *c = R(r)->connection;
    apr_socket_t *client = c->master ? nullptr : ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    if (!client || apr_os_sock_get(&fd, client) != APR_SUCCESS)
        return wait_socket(socket, for_write, timeout_ms);
    struct pollfd watched[2] = {{socket, (short)(for_write ? POLLOUT : POLLIN), 0}, {fd, 0, 0}};
    int ms = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : (int)timeout_ms;
    uint64_t until = ms > 0 ? monotonic_now_us() + 1000u * (uint64_t)ms : 0;
    for (;;) {
        int ready = poll(watched, 2, ms);
        if (ready > 0) return watched[0].revents ? 1 : -2;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
        if (ms > 0) {
            uint64_t now = monotonic_now_us();
            ms = now >= until ? 0 : (int)((until - now + 999) / 1000);
        }
    }
}

/* HTTP/2 streams carry trailers (mod_http2 sends trailers_out); Apache's
 * HTTP/1.1 chunking writes none. */
int response_trailer(request_view *r, const char *name, const char *value) {
    request_rec *rec = R(r);
    if (rec->proto_num < HTTP_VERSION(2, 0) || !rec->trailers_out) return 0;
    apr_table_add(rec->trailers_out, name, value);
    return 1;
}

void request_each_trailer(request_view *r, field_fn fn, void *ctx) {
    const apr_table_t *t = R(r)->trailers_in;
    if (!t) return;
    const apr_array_header_t *entries = apr_table_elts(t);
    const apr_table_entry_t *e = (const apr_table_entry_t *)entries->elts;
    for (int i = 0; i < entries->nelts; i++)
        if (e[i].key && !fn(ctx, e[i].key, e[i].val)) return;
}
