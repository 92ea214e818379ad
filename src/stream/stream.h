/*
 * stream.h: the srun packet stream: one connection to a runner with its
 * read and write buffers, and the packet frame (code byte, 24-bit
 * big-endian length, payload).  It knows nothing of requests, servers or
 * counters: the exchange with a runner and the runner pool rest on it.
 */
#ifndef TESSIL_STREAM_H
#define TESSIL_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/tessil.h"

#define STREAM_BUFFER_SIZE 8192
/* A link's read buffer: an answer of a few pages, its head, body and end,
 * comes in one receive rather than one a STREAM_BUFFER_SIZE. */
#define STREAM_READ_SIZE  32768
#define PACKET_MAX_LENGTH 0xFFFFFF /* 24-bit payload length */
#define LINK_SECRET_MAX   1024     /* the longest secret a runner may be given */
#define LINK_FAILURE_SIZE 256      /* a failed handshake's reason, for the log */

/* OpenSSL's records, opaque above the link. */
struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct bio_method_st;

/* Packet codes, module to runner. */
enum {
    CODE_PROTOCOL = 'c',
    CODE_METHOD = 'd',
    CODE_URI = 'o',
    CODE_QUERY = 'e',
    CODE_SERVER_NAME = 'f',
    CODE_SERVER_PORT = 'g',
    CODE_REMOTE_HOST = 'h',
    CODE_REMOTE_ADDR = 'i',
    CODE_REMOTE_PORT = 'j',
    CODE_REMOTE_USER = 'm',
    CODE_AUTH_TYPE = 'n',
    CODE_SRUN_INDEX = 's',
    CODE_CONTENT_TYPE = 'q',
    CODE_CONTENT_LENGTH = 'p',
    CODE_HEADER = 'H',
    CODE_VALUE = 'V',
    CODE_SECURE = 'r',
    CODE_ENVIRONMENT = 'E', /**< empty: the web server's environment follows, up to the body */
    CODE_DATA = 'D',
    CODE_REQUEST_TRAILER =
        't', /**< a request trailer's name; its value in the 'V' after it, after the body */
    CODE_END = 'Z',
    CODE_QUIT = 'X',
    CODE_SECRET = 'Y', /**< the runner's secret: the first packet of every connection that has one */
    /* runner to module */
    CODE_STATUS = 'S',
    CODE_FLUSH = 'F',
    CODE_SEND_HEADER = 'G',
    CODE_KEEPALIVE = 'K',
    CODE_ACK = 'A',
    CODE_UPGRADE = 'U', /**< the answer is a 101: from its end on, the connection carries raw tunnel bytes */
    CODE_TRAILER = 'T', /**< an answer trailer's name; its value in the 'V' after it, before the end */
    CODE_LOAD = 'L',    /**< the runner's load, per mille, in decimal: with an answer, before its end */
};

/* Why a link failed.  The first cause counts. */
enum stream_failure {
    STREAM_OK = 0,
    STREAM_REFUSED,         /**< the runner refused the connect */
    STREAM_CONNECT_TIMEOUT, /**< the connect did not complete in time: the host may be gone */
    STREAM_CONNECT_FAILED,  /**< the connect failed otherwise */
    STREAM_CLOSED,          /**< the runner closed the connection */
    STREAM_RESET,           /**< the connection was reset, or a send or receive failed */
    STREAM_TIMEOUT,         /**< the runner sent nothing within the wait's bound */
    STREAM_TOO_LONG,        /**< a packet too long to frame was to be written */
    STREAM_FAILURES         /**< the causes an exchange adds are numbered from here */
};

/* What a lent buffer holds: a link's STREAM_BUFFER_SIZE, or a text of as
 * many characters and its end. */
#define STREAM_LENT_SIZE (STREAM_BUFFER_SIZE + 64)

/* A link's buffers, lent from spares of the calling thread: a link holds
 * one only while bytes wait in it, so a request parked on its runner or
 * its client holds none.  The write buffer and a text take
 * STREAM_LENT_SIZE bytes, the read buffer STREAM_READ_SIZE.  take: null
 * when memory is out.  give: a null buffer is none. */
char *stream_buffer_take(void);
void stream_buffer_give(char *buffer);
char *stream_read_buffer_take(void);
void stream_read_buffer_give(char *buffer);
/* Gives back the link's buffers that hold nothing (all of them with
 * force: what they held is dropped). */
void stream_return_buffers(struct srun_stream *stream, int force);
/* Lends the link a read buffer if it has none: 1, or 0 (failed, with
 * ENOMEM recorded) when memory is out. */
int stream_lend_read(struct srun_stream *stream);
/* A lent buffer (STREAM_LENT_SIZE) for work on the link's behalf, given
 * back with stream_buffer_give; null, with ENOMEM recorded on the link,
 * when memory is out. */
char *stream_lend_area(struct srun_stream *stream);

/* One connection to a runner with its buffers: the packet frame over a
 * socket, and nothing of what the packets mean.  Whoever binds it says how
 * long a wait may take; the buffers are lent while they hold bytes and go
 * back with the link at the latest; the rest is set where it is declared. */
struct srun_stream {
    int socket = -1;                          /**< descriptor; -1 when closed */
    ssl_st *tls = nullptr;                    /**< the TLS session over the socket; null: plain */
    host_pool *pool = nullptr;                /**< the pool the socket is registered with for closing */
    long wait_ms = TESSIL_DEFAULT_TIMEOUT_MS; /**< the bound of each wait for the runner */
    uint64_t deadline_us = 0;                 /**< monotonic µs no wait may pass; 0 none */
    char *read_buffer = nullptr;              /**< bytes received from the runner; lent, or null */
    int read_offset = 0;                      /**< next unconsumed byte */
    int read_length = 0;                      /**< valid bytes: last receive result */
    char *write_buffer = nullptr;             /**< bytes written, not yet sent; lent, or null */
    int write_length = 0;                     /**< pending bytes */
    int failure = STREAM_OK;                  /**< stream_failure; STREAM_OK while none */
    int failure_errno = 0;                    /**< the system's error number of the failure, or 0 */
    long long sent = 0;                       /**< bytes sent since the socket was attached */
    long long received = 0;                   /**< bytes received since the socket was attached */
    /* The owner's wait, which may watch more than the runner (the client
     * of a forwarded request); null: wait_socket.  As wait_socket, and -1
     * too when the owner ends the wait for a cause it records itself. */
    int (*waiter)(void *ctx, int socket, int for_write, long timeout_ms) = nullptr;
    void *waiter_ctx = nullptr;

    srun_stream() = default;
    srun_stream(const srun_stream &) = delete; // two links would give one buffer back twice
    srun_stream &operator=(const srun_stream &) = delete;
    /* Takes over other's link and buffers; its own buffers go back. */
    srun_stream &operator=(srun_stream &&other) noexcept;
    ~srun_stream() { stream_return_buffers(this, 1); }
};

/* Binds stream to socket (-1: unconnected), registered with p for closing
 * by whoever attached it; each wait bounded by wait_ms.  Forgets all that
 * an earlier connection left. */
void stream_attach(srun_stream *stream, int socket, host_pool *p, long wait_ms);
/* The same with the TLS session socket already carries (null: plain). */
void stream_attach_tls(srun_stream *stream, int socket, ssl_st *tls, host_pool *p, long wait_ms);

/* How a runner's link proves who speaks and hides what it carries: the
 * secret sent first on every new connection, and the TLS the connection
 * speaks.  Fixed once the configuration is read (the files are kept for
 * the dump); the session to resume and the last failure are this
 * process's, under lock. */
struct link_security {
    const char *secret = nullptr;           /**< sent as 'Y'; null: none */
    int secret_length = 0;                  /**< bytes of secret */
    const char *secret_file = nullptr;      /**< the file it was read from; null: given in the file */
    ssl_ctx_st *tls = nullptr;              /**< the TLS context; null: plain TCP */
    bio_method_st *bio_method = nullptr;    /**< the socket's part under TLS, with the context */
    const char *tls_name = nullptr;         /**< the name the runner's certificate must carry */
    const char *ca_file = nullptr;          /**< verified against; null: the system's store */
    const char *certificate_file = nullptr; /**< the module's own certificate (mutual TLS), or null */
    const char *key_file = nullptr;         /**< its key, or null */
    long lock = 0;                          /**< guards session and failure */
    ssl_session_st *session = nullptr;      /**< the runner's last session, resumed by new connections */
    char failure[LINK_FAILURE_SIZE] = {};   /**< why TLS to the runner last failed */
};

/* The TLS context of link from its files, its cleanup registered with p;
 * name is what the runner's certificate must carry (a host name or an
 * address).  Null, or why it can't be made (a file that can't be read, a
 * key that does not match its certificate). */
const char *link_tls_setup(link_security *link, host_pool *p, const char *name);
/* Opens TLS over the connected stream within bound_ms and queues the
 * secret: 1, else 0 with the stream failed as a failed connect
 * (STREAM_CONNECT_FAILED, or STREAM_CONNECT_TIMEOUT) and, for a handshake
 * the runner or its certificate failed, LINK_TLS_ERROR with the reason in
 * link->failure.
 * link may be null (nothing to do). */
int link_begin(srun_stream *stream, link_security *link, long bound_ms);
/* The reason TLS to link's runner last failed, into buffer: buffer. */
const char *link_failure(link_security *link, char *buffer, size_t size);
/* The failure_errno a link records when TLS failed (a handshake, or a
 * refusal TLS 1.3 brings after it): link_failure says why. */
#define LINK_TLS_ERROR (-1)
/* What proves a message comes from a holder of link's secret, without the
 * secret travelling: HMAC-SHA256 over "<seconds>." and the body.  1 with
 * mac made, else 0 (no secret, or OpenSSL failed). */
#define LINK_SIGNATURE_SIZE 32
int link_sign(const link_security *link, long long seconds, const char *body, size_t length,
              unsigned char mac[LINK_SIGNATURE_SIZE]);
/* 1 when given is that signature, compared in constant time. */
int link_signature_valid(const link_security *link, long long seconds, const char *body, size_t length,
                         const unsigned char given[LINK_SIGNATURE_SIZE]);
/* The quit packet on an idle connection, best effort and without waiting;
 * then socket's TLS session, if any, ends and is freed.  The socket is the
 * caller's to close. */
void link_quit(int socket, ssl_st *tls);

/* Within the link: one TLS send of up to n bytes (> 0 sent, 0: wait, for
 * writing when *for_write, -1 failed and recorded); one receive (> 0
 * bytes, 0 the runner's end, -2 wait, -1 failed and recorded); whether
 * received bytes wait inside TLS; the end of a session (with close_notify
 * when clean), freed. */
ssize_t link_tls_send(srun_stream *stream, const char *bytes, int n, int *for_write);
ssize_t link_tls_receive(srun_stream *stream, char *into, int n, int *for_write);
int link_tls_pending(const srun_stream *stream);
/* The link's end of sending inside TLS (close_notify), reading going on:
 * a tunnel's half-close. */
void link_tls_notify_end(srun_stream *stream);
/* 1 when the runner closed the idle TLS connection (or sent data between
 * requests), without waiting: the TLS records it sent meanwhile, such as
 * new session tickets, are taken and are no sign of a close. */
int link_tls_idle_closed(srun_stream *stream);
void link_tls_end(ssl_st *tls, int clean);

/* A packet's header in header: the code byte and the payload's 24-bit
 * big-endian length.  Every program of the tree that frames packets uses
 * it; the test harness keeps a framer of its own, as the oracle. */
inline void frame_packet_header(char header[4], int code, size_t length) {
    header[0] = (char)code;
    header[1] = (char)((length >> 16) & 0xFF);
    header[2] = (char)((length >> 8) & 0xFF);
    header[3] = (char)(length & 0xFF);
}

/* Records why the link failed, unless a cause is recorded already. */
void stream_fail(srun_stream *stream, int failure, int error);

/* Packet stream. */
void stream_close(srun_stream *stream, const char *reason);
int stream_flush(srun_stream *stream);                   /* 0 or -1 */
int fill_buffer(srun_stream *stream);                    /* bytes received (> 0) or -1 */
int stream_read_byte(srun_stream *stream);               /* 0..255 or -1 */
int stream_read(srun_stream *stream, char *dest, int n); /* n or -1 */
int stream_skip(srun_stream *stream, int n);             /* 1 or -1 */
/* Refills an empty buffer (pending writes go out first): contiguous bytes
 * buffered at read_offset (> 0), or -1. */
int stream_available(srun_stream *stream);
void stream_write(srun_stream *stream, const char *bytes, int n);
/* 0, or -1 when the payload is too long to frame: the stream closes, so
 * the exchange fails rather than send a corrupt frame.  The packets of a
 * request nearly all fit the lent buffer as it stands: they are framed
 * in place here, the rest (and a link with no buffer yet) by
 * stream_write_packet. */
int stream_write_packet(srun_stream *stream, int code, const char *payload, int length);
inline int write_packet(srun_stream *stream, int code, const char *payload, int length) {
    int room = STREAM_BUFFER_SIZE - 4 - stream->write_length;
    if (!stream->write_buffer || length < 0 || length > STREAM_BUFFER_SIZE - 4 || length > room)
        return stream_write_packet(stream, code, payload, length);
    char *at = stream->write_buffer + stream->write_length;
    frame_packet_header(at, code, (size_t)length);
    if (length > 0) memcpy(at + 4, payload, (size_t)length);
    stream->write_length += 4 + length;
    return 0;
}
int read_string_packet(srun_stream *stream, char *dest, int size); /* chars stored or -1 */
/* The payload of a packet whose header was read, as text cut to size - 1
 * characters, the rest skipped: chars stored or -1. */
int stream_read_string_payload(srun_stream *stream, int length, char *dest, int size);
inline int read_string_payload(srun_stream *stream, int length, char *dest, int size) {
    // Nearly always buffered whole, nothing waiting to go out: one copy.
    if (length < 0 || length >= size || stream->write_length != 0 ||
        stream->read_length - stream->read_offset < length)
        return stream_read_string_payload(stream, length, dest, size);
    if (length > 0) memcpy(dest, stream->read_buffer + stream->read_offset, (size_t)length);
    dest[length] = '\0';
    stream->read_offset += length;
    return length;
}
/* Packet header: its code with *length set, or -1. */
int stream_read_packet_header(srun_stream *stream, int *length);
inline int read_packet_header(srun_stream *stream, int *length) {
    // Nearly always buffered, nothing waiting to go out: no refill.
    if (stream->write_length != 0 || stream->read_length - stream->read_offset < 4)
        return stream_read_packet_header(stream, length);
    const unsigned char *at = (const unsigned char *)stream->read_buffer + stream->read_offset;
    stream->read_offset += 4;
    *length = (at[1] << 16) | (at[2] << 8) | at[3];
    return at[0];
}
/* The first length bytes of text as one packet; 0, or -1 when it is too
 * long to frame (the stream closes). */
inline int write_text_packet(srun_stream *stream, int code, const char *text, size_t length) {
    return write_packet(stream, code, text, length > PACKET_MAX_LENGTH ? -1 : (int)length);
}
/* A null text writes nothing; an empty one a bare header. */
inline void write_string_packet(srun_stream *stream, int code, const char *text) {
    if (text) write_text_packet(stream, code, text, strlen(text));
}

#endif
