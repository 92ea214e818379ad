/*
 * stream.h: the srun packet stream: one connection to a runner with its
 * read and write buffers, and the packet frame (code byte, 24-bit
 * big-endian length, payload).  The runner pool and the forwarding both
 * rest on it.
 */
#ifndef TESSIL_STREAM_H
#define TESSIL_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "core/tessil.h"

#define STREAM_BUFFER_SIZE 8192
#define PACKET_MAX_LENGTH  0xFFFFFF /* 24-bit payload length */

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
    CODE_END = 'Z',
    CODE_QUIT = 'X',
    /* runner to module */
    CODE_STATUS = 'S',
    CODE_FLUSH = 'F',
    CODE_SEND_HEADER = 'G',
    CODE_KEEPALIVE = 'K',
    CODE_ACK = 'A',
};

struct srun_entry;

/* Why an exchange with a runner failed.  The first cause counts. */
enum stream_failure {
    STREAM_OK = 0,
    STREAM_REFUSED,         /**< the runner refused the connect */
    STREAM_CONNECT_TIMEOUT, /**< the connect did not complete in time: the host may be gone */
    STREAM_CONNECT_FAILED,  /**< the connect failed otherwise */
    STREAM_CLOSED,          /**< the runner closed the connection */
    STREAM_RESET,           /**< the connection was reset, or a send or receive failed */
    STREAM_TIMEOUT,         /**< the runner sent nothing within the server's Timeout */
    STREAM_PROTOCOL,        /**< the exchange broke the packet frame */
    STREAM_CLIENT_GONE,     /**< the client went away */
    STREAM_BODY_CUT,        /**< the client's body ended before its declared length */
};

/* One connection to a runner, held by one request; never pool-allocated. */
struct srun_stream {
    struct srun_entry *srun;               /**< runner of this connection, or null */
    host_pool *pool;                       /**< request pool the socket is registered with */
    int generation;                        /**< configuration generation of the connection */
    int socket;                            /**< descriptor; -1 when closed */
    server_config *config;                 /**< configuration of the serving server */
    char read_buffer[STREAM_BUFFER_SIZE];  /**< bytes received from the runner */
    int read_offset;                       /**< next unconsumed byte */
    int read_length;                       /**< valid bytes: last receive result */
    char write_buffer[STREAM_BUFFER_SIZE]; /**< bytes written, not yet sent */
    int write_length;                      /**< pending bytes */
    int failure;                           /**< stream_failure; STREAM_OK while none */
    int failure_errno;                     /**< the system's error number of the failure, or 0 */
    long received;                         /**< bytes received since the stream was bound */
    int reused;                            /**< 1: bound to an idle connection */
    int body_started;                      /**< 1: a byte of the request body was read */
    long long body_taken;                  /**< request body bytes read from the client */
    long long body_declared;               /**< the request body's length, or -1 unknown */
    int warned;                            /**< 1: an odd packet of this exchange was logged */
    long sent;                             /**< bytes sent since the stream was bound */
    int status;                            /**< the status the runner's answer set; 200 until then */
    int head_out;                          /**< 1: 'G' or a body byte came; status and headers are fixed */
    long long declared_length;             /**< the answer's Content-Length, or -1 */
    long long body_relayed;                /**< answer body bytes handed to the client */
    const char *refusal;                   /**< why the answer was refused (STREAM_PROTOCOL), or null */
    uint64_t started_us;                   /**< monotonic µs the exchange began; 0 none */
    uint64_t first_byte_us;                /**< monotonic µs its first answer byte came; 0 none */
};

/* A packet's header in header: the code byte and the payload's 24-bit
 * big-endian length.  Every program of the tree that frames packets uses
 * it; the test harness keeps a framer of its own, as the oracle. */
inline void frame_packet_header(char header[4], int code, size_t length) {
    header[0] = (char)code;
    header[1] = (char)((length >> 16) & 0xFF);
    header[2] = (char)((length >> 8) & 0xFF);
    header[3] = (char)(length & 0xFF);
}

/* Records why the exchange failed, unless a cause is recorded already. */
void stream_fail(srun_stream *stream, int failure, int error);
/* Forgets what an earlier exchange on stream learned of its answer. */
void stream_reset_exchange(srun_stream *stream);
/* Records a breach of the protocol, with why for the log line; -1. */
int stream_refuse(srun_stream *stream, const char *why);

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
void write_packet(srun_stream *stream, int code, const char *payload, int length);
void write_string_packet(srun_stream *stream, int code, const char *text);
int read_string_packet(srun_stream *stream, char *dest, int size); /* chars stored or -1 */
/* The payload of a packet whose header was read, as text cut to size - 1
 * characters, the rest skipped: chars stored or -1. */
int read_string_payload(srun_stream *stream, int length, char *dest, int size);
/* Packet header: its code with *length set, or -1. */
int read_packet_header(srun_stream *stream, int *length);
/* The first length bytes of text as one packet (too long: the stream closes). */
void write_text_packet(srun_stream *stream, int code, const char *text, size_t length);

#endif
