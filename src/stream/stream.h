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
    CODE_LOAD = 'L', /**< the runner's load, per mille, in decimal: with an answer, before its end */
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

/* One connection to a runner with its buffers: the packet frame over a
 * socket, and nothing of what the packets mean.  Whoever binds it says how
 * long a wait may take; the buffers are not cleared, the rest is set where
 * it is declared. */
struct srun_stream {
    int socket = -1;                          /**< descriptor; -1 when closed */
    host_pool *pool = nullptr;                /**< the pool the socket is registered with for closing */
    long wait_ms = TESSIL_DEFAULT_TIMEOUT_MS; /**< the bound of each wait for the runner */
    uint64_t deadline_us = 0;                 /**< monotonic µs no wait may pass; 0 none */
    char read_buffer[STREAM_BUFFER_SIZE];     /**< bytes received from the runner */
    int read_offset = 0;                      /**< next unconsumed byte */
    int read_length = 0;                      /**< valid bytes: last receive result */
    char write_buffer[STREAM_BUFFER_SIZE];    /**< bytes written, not yet sent */
    int write_length = 0;                     /**< pending bytes */
    int failure = STREAM_OK;                  /**< stream_failure; STREAM_OK while none */
    int failure_errno = 0;                    /**< the system's error number of the failure, or 0 */
    long long sent = 0;                       /**< bytes sent since the socket was attached */
    long long received = 0;                   /**< bytes received since the socket was attached */
};

/* Binds stream to socket (-1: unconnected), registered with p for closing
 * by whoever attached it; each wait bounded by wait_ms.  Forgets all that
 * an earlier connection left. */
void stream_attach(srun_stream *stream, int socket, host_pool *p, long wait_ms);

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
 * the exchange fails rather than send a corrupt frame. */
int write_packet(srun_stream *stream, int code, const char *payload, int length);
void write_string_packet(srun_stream *stream, int code, const char *text);
int read_string_packet(srun_stream *stream, char *dest, int size); /* chars stored or -1 */
/* The payload of a packet whose header was read, as text cut to size - 1
 * characters, the rest skipped: chars stored or -1. */
int read_string_payload(srun_stream *stream, int length, char *dest, int size);
/* Packet header: its code with *length set, or -1. */
int read_packet_header(srun_stream *stream, int *length);
/* The first length bytes of text as one packet; 0, or -1 when it is too
 * long to frame (the stream closes). */
int write_text_packet(srun_stream *stream, int code, const char *text, size_t length);

#endif
