/*
 * tunnel.cpp: an exchange the runner switched over with its 101: from
 * then on its connection and the client's carry raw bytes both ways at
 * once.  One block each way at most is held here, so a side that does not
 * read holds the other back through the sockets; the tunnel ends with the
 * runner's end, a failure of either side, or when nothing moved for the
 * runner's tunnel-timeout.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "forward/forward.h"

namespace {

struct tunnel {
    srun_exchange *x;
    request_view *r;
    char *up = nullptr; /**< client bytes for the runner: a lent buffer, off the fiber's stack */
    int up_start = 0, up_end = 0;
    int client_ended = 0;   /**< the client sent its end (or failed) */
    int runner_shut = 0;    /**< the runner was told of the client's end */
    int runner_ended = 0;   /**< the runner sent its end (or failed) */
    int runner_dry = 0;     /**< 1: its last receive emptied the socket; the next wait says when more came */
    int up_needs_in = 0;    /**< 1: the link's TLS must read before it can send on */
    int down_needs_out = 0; /**< 1: the link's TLS must write before it can receive on */
    int failed = 0;         /**< 1: a side failed; the tunnel ends now */
};

/* Bytes of the runner's still to go to the client: they wait in the
 * link's read buffer, where the first of them came behind the 'U'. */
int down_pending(const tunnel *t) {
    const srun_stream *link = &t->x->link;
    return link->read_offset < link->read_length ? link->read_length - link->read_offset : 0;
}

/* A failure of the runner's side, recorded in the link: the tunnel ends,
 * and the exchange's failure line says it. */
int runner_failed(tunnel *t) {
    t->failed = 1;
    return 0;
}

/* The runner's connection without waiting, inside the link's TLS session
 * when it has one: sent or received bytes, 0 the runner's end (receive
 * only), TUNNEL_AGAIN to wait, -1 failed (recorded in the link). */
long runner_send(tunnel *t, const char *bytes, int n) {
    srun_stream *link = &t->x->link;
    if (link->tls) {
        int for_write = 1;
        ssize_t sent = link_tls_send(link, bytes, n, &for_write);
        t->up_needs_in = sent == 0 && !for_write;
        return sent == 0 ? TUNNEL_AGAIN : sent;
    }
    for (;;) {
        ssize_t sent = send(link->socket, bytes, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TUNNEL_AGAIN;
        if (sent > 0) return sent;
        stream_fail(link, STREAM_RESET, errno);
        return -1;
    }
}

long runner_receive(tunnel *t, char *into, int n) {
    srun_stream *link = &t->x->link;
    if (link->tls) {
        int for_write = 0;
        ssize_t got = link_tls_receive(link, into, n, &for_write);
        t->down_needs_out = got == -2 && for_write;
        return got == -2 ? TUNNEL_AGAIN : got;
    }
    ssize_t got = recv(link->socket, into, (size_t)n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TUNNEL_AGAIN;
    stream_fail(link, STREAM_RESET, errno);
    return -1;
}

int client_failed(tunnel *t) {
    t->failed = 1;
    exchange_fail(t->x, EXCHANGE_CLIENT_GONE);
    return 0;
}

/* From the client to the runner: 1 when a byte or an end moved. */
int move_up(tunnel *t) {
    int moved = 0;
    if (t->up_start == t->up_end && !t->client_ended) {
        long got = tunnel_read(t->r, t->up, STREAM_BUFFER_SIZE);
        if (got > 0) {
            t->up_start = 0;
            t->up_end = (int)got;
            t->x->tunnel_in += got;
            moved = 1;
        } else if (got == 0) {
            t->client_ended = moved = 1;
        } else if (got != TUNNEL_AGAIN) {
            return client_failed(t);
        }
    }
    srun_stream *link = &t->x->link;
    while (t->up_start < t->up_end) {
        long sent = runner_send(t, t->up + t->up_start, t->up_end - t->up_start);
        if (sent == TUNNEL_AGAIN) break;
        if (sent < 0) return runner_failed(t);
        t->up_start += (int)sent;
        link->sent += sent;
        moved = 1;
    }
    // The client's end, once its last bytes are out: the runner sees a
    // half-closed connection, as it would from the client itself.
    if (t->client_ended && t->up_start == t->up_end && !t->runner_shut) {
        // Under TLS, its close_notify: a bare FIN would be a cut session.
        if (link->tls)
            link_tls_notify_end(link);
        else
            shutdown(link->socket, SHUT_WR);
        t->runner_shut = moved = 1;
    }
    return moved;
}

/* From the runner to the client: 1 when a byte or an end moved. */
int move_down(tunnel *t) {
    int moved = 0;
    srun_stream *link = &t->x->link;
    if (!down_pending(t) && !t->runner_ended && !t->runner_dry) {
        if (!stream_lend_read(link)) return runner_failed(t); // the link said ENOMEM
        long got = runner_receive(t, link->read_buffer, STREAM_READ_SIZE);
        // A short read took all there was, unless TLS holds more already.
        t->runner_dry = got < STREAM_READ_SIZE && !link_tls_pending(link);
        if (got > 0) {
            link->read_offset = 0;
            link->read_length = (int)got;
            link->received += got;
            moved = 1;
        } else if (got == 0) {
            t->runner_ended = moved = 1;
        } else if (got != TUNNEL_AGAIN) {
            return runner_failed(t);
        }
    }
    while (int pending = down_pending(t)) {
        long sent = tunnel_write(t->r, link->read_buffer + link->read_offset, pending);
        if (sent == TUNNEL_AGAIN) break;
        if (sent <= 0) return client_failed(t);
        link->read_offset += (int)sent;
        t->x->tunnel_out += sent;
        moved = 1;
    }
    stream_return_buffers(link, 0); // a quiet tunnel waits holding no buffer
    return moved;
}

/* What the tunnel waits for: each side's readiness for what it can take. */
void wanted(const tunnel *t, int *client_events, int *runner_events) {
    int up_empty = t->up_start == t->up_end;
    int down = down_pending(t);
    *client_events = (up_empty && !t->client_ended ? TUNNEL_IN : 0) | (down ? TUNNEL_OUT : 0);
    int up_waits = !up_empty, down_waits = !down && !t->runner_ended;
    // TLS may need the other way to move first (a key update, a ticket).
    *runner_events = ((down_waits && !t->down_needs_out) || (up_waits && t->up_needs_in) ? TUNNEL_IN : 0) |
                     ((up_waits && !t->up_needs_in) || (down_waits && t->down_needs_out) ? TUNNEL_OUT : 0);
}

void count_tunnel(const srun_exchange *x, int opening) {
    runner_counts *figures = x->counted ? runner_figures(x->srun) : nullptr;
    if (!figures) return;
    if (opening) {
        count(&figures->tunnels_opened, 1);
        count_gauge(&figures->tunnels_open, 1);
        return;
    }
    count_gauge(&figures->tunnels_open, -1);
    count(&figures->tunnel_bytes_in, (uint64_t)x->tunnel_in);
    count(&figures->tunnel_bytes_out, (uint64_t)x->tunnel_out);
}

} // namespace

int run_tunnel(srun_exchange *x, request_view *r) {
    if (tunnel_begin(r, x->upgrade) < 0) {
        exchange_fail(x, EXCHANGE_CLIENT_GONE);
        return 0;
    }
    x->head_out = 1;
    x->tunnelled = 1;
    r->committed = 1;
    count_tunnel(x, 1);
    uint64_t began = monotonic_now_us();
    uint64_t idle_us = 1000000ull * (uint64_t)(x->srun ? x->srun->tunnel_timeout : DEFAULT_TUNNEL_TIMEOUT);
    uint64_t last_moved = began;
    tunnel t;
    t.x = x;
    t.r = r;
    if (!(t.up = stream_lend_area(&x->link))) runner_failed(&t);
    while (!t.failed && !(t.runner_ended && !down_pending(&t))) {
        int moved = move_up(&t);
        if (!t.failed) moved |= move_down(&t);
        uint64_t now = monotonic_now_us();
        if (moved) {
            last_moved = now;
            continue;
        }
        if (t.failed) break;
        if (now - last_moved >= idle_us) {
            log_request_runner(r, x->srun, LOG_LEVEL_WARNING, "tunnel carried nothing for %d s: closed",
                               x->srun ? x->srun->tunnel_timeout : DEFAULT_TUNNEL_TIMEOUT);
            break;
        }
        int client_events, runner_events;
        wanted(&t, &client_events, &runner_events);
        long left_ms = (long)((idle_us - (now - last_moved) + 999) / 1000);
        // A wait that fails ends the tunnel as either side's end would: the
        // host stops, or can't wait on the client any longer.
        int came = tunnel_wait(r, client_events, x->link.socket, runner_events, left_ms);
        if (came < 0) break;
        if (came == 0 || (came & TUNNEL_SOCKET)) t.runner_dry = 0;
    }
    stream_buffer_give(t.up);
    x->tunnel_us = monotonic_now_us() - began;
    count_tunnel(x, 0);
    return 0;
}
