/*
 * stream.cpp: the srun packet stream: lazy buffered writes, buffered reads
 * and the packet frame (code byte, 24-bit big-endian length, payload).
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream/stream.h"

void stream_fail(srun_stream *stream, int failure, int error) {
    if (stream->failure != STREAM_OK) return;
    stream->failure = failure;
    stream->failure_errno = error;
}

void stream_attach(srun_stream *stream, int socket, host_pool *p, long wait_ms) {
    stream_attach_tls(stream, socket, nullptr, p, wait_ms);
}

void stream_attach_tls(srun_stream *stream, int socket, ssl_st *tls, host_pool *p, long wait_ms) {
    stream_return_buffers(stream, 1);
    stream->socket = socket;
    stream->tls = tls;
    stream->pool = p;
    stream->wait_ms = wait_ms;
    stream->deadline_us = 0;
    stream->read_offset = 0;
    stream->read_length = 0;
    stream->write_length = 0;
    stream->failure = STREAM_OK;
    stream->failure_errno = 0;
    stream->sent = 0;
    stream->received = 0;
}

/* The bound of the next wait: wait_ms, or what is left before the
 * deadline when that is sooner (0: none left). */
static long wait_bound(const srun_stream *stream) {
    if (!stream->deadline_us) return stream->wait_ms;
    uint64_t now = monotonic_now_us();
    if (now >= stream->deadline_us) return 0;
    uint64_t left_ms = (stream->deadline_us - now + 999) / 1000;
    return left_ms < (uint64_t)stream->wait_ms ? (long)left_ms : stream->wait_ms;
}

/* Waits for the socket; on a failure or a time-out the cause is recorded:
 * 1 ready, else 0. */
static int wait_or_fail(srun_stream *stream, int for_write) {
    long bound = wait_bound(stream);
    int ready = bound <= 0       ? 0
                : stream->waiter ? stream->waiter(stream->waiter_ctx, stream->socket, for_write, bound)
                                 : wait_socket(stream->socket, for_write, bound);
    if (ready > 0) return 1;
    if (ready == 0)
        stream_fail(stream, STREAM_TIMEOUT, 0);
    else
        stream_fail(stream, STREAM_RESET, errno);
    return 0;
}

/* One plain send: > 0 sent, 0 when the socket has no room, -1 failed
 * (recorded).  MSG_NOSIGNAL: a runner that went away must fail the send,
 * not kill the serving process. */
static ssize_t plain_send(srun_stream *stream, const char *bytes, int n) {
    for (;;) {
        ssize_t done = send(stream->socket, bytes, (size_t)n, MSG_NOSIGNAL);
        if (done > 0) return done;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        stream_fail(stream, STREAM_RESET, done == 0 ? 0 : errno);
        return -1;
    }
}

/* One plain receive: > 0 bytes, 0 at the runner's end, -2 when nothing
 * has come, -1 failed (recorded). */
static ssize_t plain_receive(srun_stream *stream, char *into, int n) {
    for (;;) {
        ssize_t got = recv(stream->socket, into, (size_t)n, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        stream_fail(stream, STREAM_RESET, errno);
        return -1;
    }
}

/* Sends all n bytes on the non-blocking socket, through its TLS session
 * when it has one, waiting for room at most the wait's bound each time:
 * n, or -1. */
static ssize_t send_bytes(srun_stream *stream, const char *bytes, int n) {
    int sent = 0;
    while (sent < n) {
        int for_write = 1;
        ssize_t done = stream->tls ? link_tls_send(stream, bytes + sent, n - sent, &for_write)
                                   : plain_send(stream, bytes + sent, n - sent);
        if (done > 0) {
            sent += (int)done;
            stream->sent += done;
            continue;
        }
        if (done < 0 || !wait_or_fail(stream, for_write)) return -1;
    }
    return n;
}

/* One receive of up to a buffer's worth, waiting for the runner at most the
 * wait's bound: bytes, 0 at the runner's end, -1 on failure or time-out
 * (the cause recorded).  Right after a send the answer can't be there yet,
 * so it waits first rather than make a receive that would find nothing,
 * unless TLS holds received bytes already. */
static ssize_t receive_bytes(srun_stream *stream, int just_sent) {
    if (just_sent && !link_tls_pending(stream) && !wait_or_fail(stream, 0)) return -1;
    for (;;) {
        if (!stream_lend_read(stream)) return -1;
        int for_write = 0;
        ssize_t got = stream->tls
                          ? link_tls_receive(stream, stream->read_buffer, STREAM_READ_SIZE, &for_write)
                          : plain_receive(stream, stream->read_buffer, STREAM_READ_SIZE);
        if (got > 0) return got;
        if (got == 0) {
            stream_fail(stream, STREAM_CLOSED, 0);
            return 0;
        }
        if (got == -1) return -1;
        stream_return_buffers(stream, 0); // nothing came: the wait holds no buffer
        if (!wait_or_fail(stream, for_write)) return -1;
    }
}

/* Closes the socket and ends its TLS session; the reason is accepted for
 * the caller's sake only.  The buffers go back: pending writes and unread
 * bytes are dropped. */
void stream_close(srun_stream *stream, const char *reason) {
    (void)reason;
    int socket = stream->socket;
    stream->socket = -1;
    // After a failure OpenSSL must not be asked to end the session cleanly.
    link_tls_end(stream->tls, stream->failure == STREAM_OK);
    stream->tls = nullptr;
    stream_return_buffers(stream, 1);
    if (socket < 0) return;
    kill_socket_cleanup(socket, stream->pool);
    close_socket(socket);
}

/* 0 when nothing is pending or everything went out in one send; -1 on an
 * error or a short send, with the pending bytes and the socket kept. */
int stream_flush(srun_stream *stream) {
    if (stream->write_length <= 0) return 0;
    if (stream->socket < 0) return -1;
    ssize_t sent = send_bytes(stream, stream->write_buffer, stream->write_length);
    if (sent != stream->write_length) return -1;
    stream->write_length = 0;
    stream_return_buffers(stream, 0);
    return 0;
}

/* Bytes received (> 0), or -1: closed stream, failed flush (stream stays
 * open) or a receive of 0 or less (stream closed). */
int fill_buffer(srun_stream *stream) {
    if (stream->socket < 0) return -1;
    int just_sent = stream->write_length > 0;
    if (stream_flush(stream) < 0) return -1;
    stream->read_offset = stream->read_length = 0; // consumed: the flush or the receive gives it back
    ssize_t got = receive_bytes(stream, just_sent);
    stream->read_length = got < 0 ? -1 : (int)got;
    if (got > 0) {
        stream->received += got;
        return (int)got;
    }
    stream_close(stream, "fill_buffer");
    return -1;
}

static int buffered(const srun_stream *stream) {
    return stream->read_offset < stream->read_length ? stream->read_length - stream->read_offset : 0;
}

/* 1 when bytes are buffered to read, -1 when the refill or the flush
 * failed.  Pending writes go out before any read, also one served from the
 * buffer: the runner may be waiting for them, and a connection handed back
 * with bytes still pending would lose them. */
static int ready_to_read(srun_stream *stream) {
    if (buffered(stream) == 0) return fill_buffer(stream) < 0 ? -1 : 1;
    if (stream->write_length > 0 && stream_flush(stream) < 0) return -1;
    return 1;
}

/* Contiguous bytes buffered at read_offset (> 0) after refilling an empty
 * buffer, or -1 as ready_to_read fails.  Readers take up to this many and
 * advance read_offset past them. */
int stream_available(srun_stream *stream) {
    if (ready_to_read(stream) < 0) return -1;
    return buffered(stream);
}

/* The next byte as 0..255, or -1 when a refill fails. */
int stream_read_byte(srun_stream *stream) {
    if (ready_to_read(stream) < 0) return -1;
    return (unsigned char)stream->read_buffer[stream->read_offset++];
}

/* n (also for n <= 0, reading nothing), or -1 when a refill fails; bytes
 * copied before the failure stay in dest. */
int stream_read(srun_stream *stream, char *dest, int n) {
    if (n <= 0) return n;
    if (stream->write_length == 0 && n <= buffered(stream)) { // nearly always: one copy
        memcpy(dest, stream->read_buffer + stream->read_offset, (size_t)n);
        stream->read_offset += n;
        return n;
    }
    int wanted = n;
    while (wanted > 0) {
        int available = stream_available(stream);
        if (available < 0) return -1;
        int take = available < wanted ? available : wanted;
        memcpy(dest, stream->read_buffer + stream->read_offset, (size_t)take);
        stream->read_offset += take;
        dest += take;
        wanted -= take;
    }
    return n;
}

/* 1 when n bytes were passed over (also for n <= 0), -1 when a refill fails. */
int stream_skip(srun_stream *stream, int n) {
    while (n > 0) {
        int available = stream_available(stream);
        if (available < 0) return -1;
        int take = available < n ? available : n;
        stream->read_offset += take;
        n -= take;
    }
    return 1;
}

/* Buffers the bytes, or sends what is pending and then the new bytes when
 * they would overflow the buffer.  A failed or short send closes the stream:
 * the writer is not told, the next read fails. */
void stream_write(srun_stream *stream, const char *bytes, int n) {
    if (n <= 0) return;
    if (!stream->write_buffer && !(stream->write_buffer = stream_lend_area(stream))) {
        stream_close(stream, "write");
        return;
    }
    if (stream->write_length + n <= STREAM_BUFFER_SIZE) {
        memcpy(stream->write_buffer + stream->write_length, bytes, (size_t)n);
        stream->write_length += n;
        return;
    }
    if (stream->write_length > 0) {
        int pending = stream->write_length;
        stream->write_length = 0;
        if (stream->socket < 0 || send_bytes(stream, stream->write_buffer, pending) != pending) {
            /* a short count would leave the runner out of step */
            stream_close(stream, "write");
            return;
        }
    }
    if (n > STREAM_BUFFER_SIZE) {
        if (stream->socket < 0 || send_bytes(stream, bytes, n) != n) stream_close(stream, "write");
        stream_return_buffers(stream, 0);
        return;
    }
    memcpy(stream->write_buffer, bytes, (size_t)n);
    stream->write_length = n;
}

/* A payload that the 24-bit length can't frame closes the stream, so the
 * exchange fails instead of sending a corrupt frame. */
int stream_write_packet(srun_stream *stream, int code, const char *payload, int length) {
    if (length < 0 || length > PACKET_MAX_LENGTH) {
        stream_fail(stream, STREAM_TOO_LONG, 0);
        stream_close(stream, "write");
        return -1;
    }
    char header[4];
    frame_packet_header(header, code, (size_t)length);
    stream_write(stream, header, 4);
    stream_write(stream, payload, length);
    return 0;
}

/* Reads a packet header: its code (0..255) with *length set, or -1 when
 * any of its four bytes can't be read. */
int stream_read_packet_header(srun_stream *stream, int *length) {
    int header[4];
    for (int i = 0; i < 4; i++) {
        header[i] = stream_read_byte(stream);
        if (header[i] < 0) return -1;
    }
    *length = (header[1] << 16) | (header[2] << 8) | header[3];
    return header[0];
}

/* Reads a payload of `length` bytes as text into dest of `size` bytes,
 * keeping at most size - 1 characters and skipping the rest, so the stream
 * stays at the next packet.  Characters stored, or -1 when a read fails. */
int stream_read_string_payload(srun_stream *stream, int length, char *dest, int size) {
    if (size <= 0) return stream_skip(stream, length) < 0 ? -1 : 0;
    int keep = length < size - 1 ? length : size - 1;
    if (keep < 0) keep = 0;
    if (stream_read(stream, dest, keep) < 0) return -1;
    dest[keep] = '\0';
    if (stream_skip(stream, length - keep) < 0) return -1;
    return keep;
}

/* Reads one packet of any code as text: characters stored (cut to
 * size - 1, the rest skipped), or -1 with dest untouched when the header
 * can't be read, or unusable when the payload can't. */
int read_string_packet(srun_stream *stream, char *dest, int size) {
    int length;
    if (read_packet_header(stream, &length) < 0) return -1;
    return read_string_payload(stream, length, dest, size);
}
