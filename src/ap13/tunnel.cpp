/*
 * tunnel.cpp: the client's connection as a tunnel, and trailers, where
 * the host offers them (tessil-httpd's extensions): the 101 head, the raw
 * socket with what the host read ahead, and one wait on the client and a
 * runner socket.  A host without them offers no upgrade.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "ap13/ap13.h"

extern "C" int ap_send_upgrade_header(request_rec *r, const char *protocol) __attribute__((weak));
extern "C" int ap_client_socket(conn_rec *c) __attribute__((weak));
extern "C" long ap_client_buffered(conn_rec *c, char *buffer, long n) __attribute__((weak));
extern "C" int ap_wait_two(int socket, int socket_events, int client, int client_events, long timeout_ms)
    __attribute__((weak));
extern "C" int ap_add_trailer(request_rec *r, const char *name, const char *value) __attribute__((weak));
extern "C" const table *ap_request_trailers(request_rec *r) __attribute__((weak));

static request_rec *R(request_view *r) {
    return reinterpret_cast<request_rec *>(r->host);
}

namespace {

/* The client's side of a tunnel: its socket, and whether its last read
 * emptied it, so that the next read waits for the wait that says more came
 * (the socket is edge-triggered in the host's set; a short read took all). */
struct client_tunnel {
    conn_rec *c = nullptr;
    int fd = -1;
    int dry = 0;
};

client_tunnel *tunnel_of(request_view *r) {
    return static_cast<client_tunnel *>(r->tunnel);
}

} // namespace

int tunnel_possible(request_view *r) {
    request_rec *rec = R(r);
    return ap_send_upgrade_header && ap_client_socket && ap_client_buffered && ap_wait_two && !rec->main &&
                   rec->proto_num >= 1001 && !rec->connection->aborted
               ? TUNNEL_CONNECTION
               : 0;
}

int tunnel_begin(request_view *r, const char *protocol) {
    if (!tunnel_possible(r) || ap_send_upgrade_header(R(r), protocol) < 0) return -1;
    client_tunnel *t = static_cast<client_tunnel *>(mem_calloc(r->pool, sizeof(client_tunnel)));
    t->c = R(r)->connection;
    t->fd = ap_client_socket(t->c);
    r->tunnel = t;
    return 0;
}

long tunnel_read(request_view *r, char *buffer, long size) {
    client_tunnel *t = tunnel_of(r);
    long buffered = ap_client_buffered(t->c, buffer, size);
    if (buffered > 0) return buffered;
    if (t->dry) return TUNNEL_AGAIN;
    for (;;) {
        ssize_t got = recv(t->fd, buffer, (size_t)size, MSG_DONTWAIT);
        if (got >= 0) {
            t->dry = got > 0 && got < size;
            return got;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        t->dry = 1;
        return TUNNEL_AGAIN;
    }
}

long tunnel_write(request_view *r, const char *bytes, long n) {
    client_tunnel *t = tunnel_of(r);
    for (;;) {
        ssize_t sent = send(t->fd, bytes, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) return sent;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TUNNEL_AGAIN;
        t->c->aborted = 1;
        return -1;
    }
}

static int poll_events(int events) {
    return (events & TUNNEL_IN ? POLLIN : 0) | (events & TUNNEL_OUT ? POLLOUT : 0);
}

int tunnel_wait(request_view *r, int client_events, int socket, int socket_events, long timeout_ms) {
    client_tunnel *t = tunnel_of(r);
    int came = ap_wait_two(socket, poll_events(socket_events), t->fd, poll_events(client_events), timeout_ms);
    // Whatever woke the wait, the client's socket is read again: an edge
    // that came for writing may have carried bytes too.
    t->dry = 0;
    if (came <= 0) return came;
    return (came & 1 ? TUNNEL_SOCKET : 0) | (came & 2 ? TUNNEL_CLIENT : 0);
}

/* The runner's socket, and the client's connection for a reset (which a
 * write to a client that left brings at once) or an error. */
int wait_socket_or_client(request_view *r, int socket, int for_write, long timeout_ms) {
    if (!ap_wait_two || !ap_client_socket) return wait_socket(socket, for_write, timeout_ms);
    int came = ap_wait_two(socket, for_write ? POLLOUT : POLLIN, ap_client_socket(R(r)->connection), POLLHUP,
                           timeout_ms);
    if (came <= 0) return came;
    return came & 1 ? 1 : -2;
}

int response_trailer(request_view *r, const char *name, const char *value) {
    if (!ap_add_trailer) return 0;
    ap13_end_response(r); // the head first: it decides whether the body is chunked
    return ap_add_trailer(R(r), name, value);
}

void request_each_trailer(request_view *r, field_fn fn, void *ctx) {
    const table *t = ap_request_trailers ? ap_request_trailers(R(r)) : nullptr;
    if (!t) return;
    const array_header *entries = ap_table_elts(t);
    const table_entry *e = (const table_entry *)entries->elts;
    for (int i = 0; i < entries->nelts; i++)
        if (e[i].key && !fn(ctx, e[i].key, e[i].val)) return;
}
