// Client connection buffers: line reads with limits, buffered output that
// leaves with the header in one write, chunk framing at flush time.
#include "host.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

long timeout_ms(const BUFF *b) {
    int seconds = b->c && b->c->server && b->c->server->timeout > 0 ? b->c->server->timeout : 300;
    return 1000L * seconds;
}

// A lent connection takes its buffers when bytes go in and gives the
// output one back once sent, so a request waiting on its runner holds
// neither.
void lend_in(BUFF *b);
void lend_out(BUFF *b);
void return_out(BUFF *b);

} // namespace

// Waits up to Timeout until the client can take more: 1, or 0 when it
// can't (time-out or failure).
int buff_wait_writable(BUFF *b) {
    return host_wait(b->fd, POLLOUT, timeout_ms(b)) > 0;
}

namespace {

// One recv, waiting up to Timeout for the client; -1 on failure or time-out.
long recv_some(BUFF *b, char *buf, long n) {
    for (;;) {
        long got = recv(b->fd, buf, n, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (host_wait(b->fd, POLLIN, timeout_ms(b)) <= 0) return -1; // a 408, say, may still go out
    }
}

// Sends every byte of iov; 0 on success, -1 (connection aborted) otherwise.
int send_all(BUFF *b, struct iovec *iov, int cnt) {
    while (cnt > 0) {
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = cnt;
        long sent = sendmsg(b->fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && buff_wait_writable(b)) continue;
            b->error = 1;
            if (b->c) b->c->aborted = 1;
            return -1;
        }
        while (cnt > 0 && static_cast<size_t>(sent) >= iov->iov_len) {
            sent -= iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return 0;
}

// Writes the buffer plus extra; in chunk mode the body part (open chunk plus
// extra) goes as one chunk, and last adds the closing chunk.  0 or -1.
int flush_with(BUFF *b, const char *extra, long extra_len, int last) {
    struct iovec iov[5];
    char size_line[24];
    int cnt = 0;
    int raw_end = b->chunked ? b->chunk_start : b->out_len;
    if (raw_end > 0) iov[cnt++] = {b->out, static_cast<size_t>(raw_end)};
    long body = (b->out_len - raw_end) + extra_len;
    if (b->chunked && body > 0) {
        int n = snprintf(size_line, sizeof size_line, "%lx\r\n", body);
        iov[cnt++] = {size_line, static_cast<size_t>(n)};
    }
    if (b->out_len > raw_end) iov[cnt++] = {b->out + raw_end, static_cast<size_t>(b->out_len - raw_end)};
    if (extra_len > 0) iov[cnt++] = {const_cast<char *>(extra), static_cast<size_t>(extra_len)};
    static char crlf_end[] = "\r\n0\r\n\r\n";
    if (b->chunked && (body > 0 || last))
        iov[cnt++] = body > 0 ? iovec{crlf_end, static_cast<size_t>(last ? 7 : 2)} : iovec{crlf_end + 2, 5};
    b->out_len = 0;
    b->chunk_start = b->chunked ? 0 : -1;
    if (cnt == 0) return 0;
    if (b->error || (b->c && b->c->aborted)) return -1;
    int rc = send_all(b, iov, cnt);
    return_out(b);
    return rc;
}

} // namespace

void buff_attach(BUFF *b, int fd, conn_rec *c) {
    b->fd = fd;
    b->in_pos = b->in_end = 0;
    b->out_len = 0;
    b->chunk_start = -1;
    b->chunked = 0;
    b->error = 0;
    b->c = c;
}

// A connection's buffer record in its pool; with_buffers, the buffer pair
// too (one-off connections), else the child lends them while needed.
BUFF *buff_create(pool *p, int with_buffers) {
    BUFF *b = static_cast<BUFF *>(ap_pcalloc(p, sizeof(BUFF)));
    if (with_buffers) {
        b->in = static_cast<char *>(ap_palloc(p, HOST_IN_SIZE));
        b->out = static_cast<char *>(ap_palloc(p, HOST_OUT_SIZE));
    } else {
        b->lent = 1;
    }
    b->fd = -1;
    b->chunk_start = -1;
    return b;
}

namespace {

// Spare buffers of the child, each list linked through the buffers' first
// bytes; as many as recently lent at once, so that a burst does not pin its
// memory for good.
struct spare_list {
    char *head;
    int count;
    host_spare_watch watch;
};
spare_list spare_in, spare_out;

char *take_spare(spare_list *l, size_t size) {
    char *p = l->head;
    if (!p) {
        p = static_cast<char *>(malloc(size));
        if (!p) abort(); // a connection without buffers could not be served at all
        return p;
    }
    memcpy(&l->head, p, sizeof(char *));
    l->count--;
    spare_watch_taken(&l->watch, l->count);
    return p;
}

void give_spare(spare_list *l, char *p) {
    if (l->count >= HOST_SPARES_KEPT) {
        free(p);
        return;
    }
    memcpy(p, &l->head, sizeof(char *));
    l->head = p;
    l->count++;
}

void free_spares(spare_list *l, int n) {
    for (; n > 0 && l->head; n--) {
        char *p = l->head;
        memcpy(&l->head, p, sizeof(char *));
        free(p);
        l->count--;
    }
}

void drop_list(spare_list *l) {
    free_spares(l, l->count);
    l->watch.low = 0;
}

} // namespace

namespace {

void lend_in(BUFF *b) {
    if (b->in || !b->lent) return;
    b->in = take_spare(&spare_in, HOST_IN_SIZE);
    b->in_pos = b->in_end = 0;
}

void lend_out(BUFF *b) {
    if (b->out || !b->lent) return;
    b->out = take_spare(&spare_out, HOST_OUT_SIZE);
    b->out_len = 0;
}

void return_out(BUFF *b) {
    if (!b->lent || !b->out || b->out_len > 0) return;
    give_spare(&spare_out, b->out);
    b->out = nullptr;
}

} // namespace

void buff_lend(BUFF *b) {
    lend_in(b);
}

void buff_take_back(BUFF *b, int force) {
    if (!b->lent) return;
    if (b->in && (force || b->in_pos >= b->in_end)) {
        give_spare(&spare_in, b->in);
        b->in = nullptr;
        b->in_pos = b->in_end = 0;
    }
    if (b->out && (force || b->out_len == 0)) {
        give_spare(&spare_out, b->out);
        b->out = nullptr;
        b->out_len = 0;
    }
}

void buff_drop_spares(void) {
    drop_list(&spare_in);
    drop_list(&spare_out);
}

void buff_trim_spares(long now_ms) {
    free_spares(&spare_in, spare_watch_surplus(&spare_in.watch, spare_in.count, now_ms));
    free_spares(&spare_out, spare_watch_surplus(&spare_out.watch, spare_out.count, now_ms));
}

namespace {

// One line (without its line end) into p; with crlf, a line must end in CR
// LF.  Length, -1 when the peer closed or failed before a full line, -2
// when the line exceeds limit, -3 when crlf is asked for and a bare LF
// ends it.
int read_line(BUFF *b, char **line, int limit, pool *p, int crlf) {
    lend_in(b);
    int scanned = 0;
    for (;;) {
        char *start = b->in + b->in_pos;
        int avail = b->in_end - b->in_pos;
        char *nl = static_cast<char *>(memchr(start + scanned, '\n', avail - scanned));
        if (nl) {
            int len = static_cast<int>(nl - start);
            b->in_pos += len + 1;
            int has_cr = len > 0 && start[len - 1] == '\r';
            if (has_cr) len--;
            if (len > limit) return -2;
            if (crlf && !has_cr) return -3;
            // The blank line that ends every head is only looked at, never
            // kept or written: it needs no copy.  Read-only, so that no
            // caller can change what every other request gets.
            *line = len ? ap_pstrndup(p, start, len) : const_cast<char *>("");
            return len;
        }
        scanned = avail;
        if (avail > limit + 1) return -2;
        if (b->in_pos > 0) {
            memmove(b->in, start, avail);
            b->in_pos = 0;
            b->in_end = avail;
        }
        long got = recv_some(b, b->in + b->in_end, HOST_IN_SIZE - b->in_end);
        if (got <= 0) return -1;
        b->in_end += static_cast<int>(got);
    }
}

} // namespace

// Reads one line (without its CR LF, or a bare LF) into p.  Length, -1
// when the peer closed or failed before a full line, -2 when the line
// exceeds limit.
int buff_getline(BUFF *b, char **line, int limit, pool *p) {
    return read_line(b, line, limit, p, 0);
}

// The same for a line that must end in CR LF: -3 for one a bare LF ends.
int buff_getline_crlf(BUFF *b, char **line, int limit, pool *p) {
    return read_line(b, line, limit, p, 1);
}

// Whether the buffered input holds a whole request head (blank lines
// before it, which the head reader skips, do not count as its end).
int buff_has_head(const BUFF *b) {
    const char *p = b->in + b->in_pos;
    const char *end = b->in + b->in_end;
    while (p < end && (*p == '\r' || *p == '\n')) p++;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!nl) return 0;
        p = nl + 1;
        if (p < end && *p == '\n') return 1;
        if (p + 1 < end && p[0] == '\r' && p[1] == '\n') return 1;
    }
    return 0;
}

// Takes what the socket holds without waiting.  1 when reading the next
// request head will not wait for the client (the head is buffered, the
// client closed or failed, or the head outgrows the buffer and the reader
// must take it line by line), 0 when more must arrive first.
int buff_head_ready(BUFF *b) {
    lend_in(b);
    if (buff_has_head(b)) return 1;
    if (b->in_pos > 0) {
        memmove(b->in, b->in + b->in_pos, b->in_end - b->in_pos);
        b->in_end -= b->in_pos;
        b->in_pos = 0;
    }
    for (int tries = 0; tries < 8; tries++) {
        if (b->in_end >= HOST_IN_SIZE) return 1;
        long got = recv(b->fd, b->in + b->in_end, HOST_IN_SIZE - b->in_end, MSG_DONTWAIT);
        if (got > 0) {
            b->in_end += static_cast<int>(got);
            if (buff_has_head(b)) return 1;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;
    }
    return 0;
}

// Up to n bytes: buffered ones first, else one recv.  Count, 0 at end, -1.
long buff_read(BUFF *b, char *buf, long n) {
    int avail = b->in_end - b->in_pos;
    if (avail <= 0 && n < HOST_IN_SIZE / 2) lend_in(b);
    if (avail > 0) {
        long take = n < avail ? n : avail;
        memcpy(buf, b->in + b->in_pos, take);
        b->in_pos += static_cast<int>(take);
        return take;
    }
    if (n >= HOST_IN_SIZE / 2) return recv_some(b, buf, n);
    long got = recv_some(b, b->in, HOST_IN_SIZE);
    if (got <= 0) return got;
    b->in_pos = 0;
    b->in_end = static_cast<int>(got);
    return buff_read(b, buf, n);
}

// Buffers n bytes, writing when full.  n, or -1 when the client is gone.
int buff_write(BUFF *b, const char *data, long n) {
    if (b->error || (b->c && b->c->aborted)) return -1;
    lend_out(b);
    if (b->out_len + n <= HOST_OUT_SIZE) {
        memcpy(b->out + b->out_len, data, n);
        b->out_len += static_cast<int>(n);
        return static_cast<int>(n);
    }
    return flush_with(b, data, n, 0) < 0 ? -1 : static_cast<int>(n);
}

// Room for n more bytes at the end of the output area, counted as
// written, or null when it hasn't them or the client is gone: the caller
// then goes through buff_write.
char *buff_room(BUFF *b, long n) {
    if (b->error || (b->c && b->c->aborted)) return nullptr;
    lend_out(b);
    if (b->out_len + n > HOST_OUT_SIZE) return nullptr;
    char *at = b->out + b->out_len;
    b->out_len += static_cast<int>(n);
    return at;
}

int buff_flush(BUFF *b) {
    return flush_with(b, nullptr, 0, 0);
}

// Flushes and, in chunk mode, ends the body with the last chunk, which
// carries the trailers when there are any.  0 or -1.
int buff_finish_chunks(BUFF *b, const char *trailers) {
    if (b->chunked && trailers && *trailers) {
        int rc = flush_with(b, nullptr, 0, 0);
        b->chunked = 0;
        b->chunk_start = -1;
        if (rc < 0) return rc;
        if (buff_write(b, "0\r\n", 3) < 0 ||
            buff_write(b, trailers, static_cast<long>(strlen(trailers))) < 0 || buff_write(b, "\r\n", 2) < 0)
            return -1;
        return flush_with(b, nullptr, 0, 0);
    }
    int rc = flush_with(b, nullptr, 0, b->chunked);
    b->chunked = 0;
    b->chunk_start = -1;
    return rc;
}

// Writes bytes outside any chunk framing (interim responses).  0 or -1.
int buff_send_raw(BUFF *b, const char *data, long n) {
    int was = b->chunked;
    b->chunked = 0;
    int rc = flush_with(b, data, n, 0);
    b->chunked = was;
    b->chunk_start = was ? 0 : -1;
    return rc;
}

// The signal mask while waiting: the process's own, with stop and restart
// let through.  Computed once; the blocked set does not change afterwards.
const sigset_t *host_open_mask(void) {
    static sigset_t mask;
    static int ready = 0;
    if (!ready) {
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        sigdelset(&mask, SIGTERM);
        sigdelset(&mask, SIGINT);
        sigdelset(&mask, SIGHUP);
        ready = 1;
    }
    return &mask;
}
