// Client connection buffers: line reads with limits, buffered output that
// leaves with the header in one write, chunk framing at flush time.
#include "host.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// recv that survives stray signals; -1 on failure, time-out or abort.
long recv_some(BUFF *b, char *buf, long n) {
    for (;;) {
        long got = recv(b->fd, buf, n, 0);
        if (got >= 0) return got;
        if (errno == EINTR && !host_check_timeout(b->c)) continue;
        return -1;  // the response (a 408, say) may still go out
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
            if (errno == EINTR && !host_check_timeout(b->c)) continue;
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
    if (b->out_len > raw_end)
        iov[cnt++] = {b->out + raw_end, static_cast<size_t>(b->out_len - raw_end)};
    if (extra_len > 0) iov[cnt++] = {const_cast<char *>(extra), static_cast<size_t>(extra_len)};
    static char crlf_end[] = "\r\n0\r\n\r\n";
    if (b->chunked && (body > 0 || last))
        iov[cnt++] = body > 0 ? iovec{crlf_end, static_cast<size_t>(last ? 7 : 2)}
                              : iovec{crlf_end + 2, 5};
    b->out_len = 0;
    b->chunk_start = b->chunked ? 0 : -1;
    if (cnt == 0) return 0;
    if (b->error || (b->c && b->c->aborted)) return -1;
    return send_all(b, iov, cnt);
}

}  // namespace

void buff_attach(BUFF *b, int fd, conn_rec *c) {
    b->fd = fd;
    b->in_pos = b->in_end = 0;
    b->out_len = 0;
    b->chunk_start = -1;
    b->chunked = 0;
    b->error = 0;
    b->c = c;
}

// A connection's buffer pair, in its pool: pipelined bytes stay with the
// connection while it waits among the others.
BUFF *buff_create(pool *p) {
    BUFF *b = static_cast<BUFF *>(ap_pcalloc(p, sizeof(BUFF)));
    b->in = static_cast<char *>(ap_palloc(p, HOST_IN_SIZE));
    b->out = static_cast<char *>(ap_palloc(p, HOST_OUT_SIZE));
    b->fd = -1;
    b->chunk_start = -1;
    return b;
}

// Reads one line (without its CR LF) into p.  Length, -1 when the peer
// closed or failed before a full line, -2 when the line exceeds limit.
int buff_getline(BUFF *b, char **line, int limit, pool *p) {
    int scanned = 0;
    for (;;) {
        char *start = b->in + b->in_pos;
        int avail = b->in_end - b->in_pos;
        char *nl = static_cast<char *>(memchr(start + scanned, '\n', avail - scanned));
        if (nl) {
            int len = static_cast<int>(nl - start);
            b->in_pos += len + 1;
            if (len > 0 && start[len - 1] == '\r') len--;
            if (len > limit) return -2;
            *line = ap_pstrndup(p, start, len);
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
    if (b->out_len + n <= HOST_OUT_SIZE) {
        memcpy(b->out + b->out_len, data, n);
        b->out_len += static_cast<int>(n);
        return static_cast<int>(n);
    }
    return flush_with(b, data, n, 0) < 0 ? -1 : static_cast<int>(n);
}

int buff_flush(BUFF *b) { return flush_with(b, nullptr, 0, 0); }

// Flushes and, in chunk mode, ends the body with the last chunk.  0 or -1.
int buff_finish_chunks(BUFF *b) {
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
