/*
 * backend.h: the benchmark backend, one single-threaded epoll loop that
 * serves a fixed body over HTTP/1.1 and over the runner protocol.
 */
#ifndef TESSIL_BENCH_BACKEND_H
#define TESSIL_BENCH_BACKEND_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/stream.h"

enum {
    SIDE_HTTP = 0,
    SIDE_SRUN = 1
};

#define HTTP_HEAD_LIMIT 16384     /* bytes of request head kept before 431 */
#define OUTPUT_LIMIT    (1 << 20) /* pending output bytes before reading pauses */
#define SRUN_BLOCK_SIZE 8192      /* largest answer body block */

/* A fixed answer, built once; every byte sent points into one of these. */
struct answer {
    std::string bytes;  /**< the whole answer; owned for the process life */
    size_t head_length; /**< bytes before the body (HTTP: what HEAD gets) */
};

/* The prepared answers, built at start-up from the body size. */
struct answers {
    std::string body;   /**< the fixed body, shared by both sides */
    answer http_keep;   /**< HTTP/1.1 200 that keeps the connection */
    answer http_keep10; /**< 200 for HTTP/1.0 keep-alive clients */
    answer http_close;  /**< 200 that ends the connection */
    answer srun;        /**< S, H/V pairs, G, D blocks, Z */
};

/* One client connection; owned by the event loop. */
struct connection {
    int fd;                     /**< socket; -1 once closed */
    int side;                   /**< SIDE_HTTP or SIDE_SRUN */
    int close_after;            /**< 1: close once pending output is sent */
    uint32_t events;            /**< epoll mask currently registered */
    std::string input;          /**< HTTP: unparsed bytes of the next request */
    uint64_t body_left;         /**< HTTP: request body bytes still to discard */
    unsigned char packet[4];    /**< srun: header bytes of the current packet */
    int packet_have;            /**< srun: header bytes collected, 0..4 */
    uint32_t payload_left;      /**< srun: payload bytes still to discard */
    std::vector<iovec> pending; /**< output, all pointing into static answers */
    size_t pending_first;       /**< first unsent piece in pending */
    size_t pending_bytes;       /**< unsent bytes over all pieces */
};

const answers &build_answers(size_t body_size);

/* Queues n bytes of static memory for the connection; nothing is copied. */
void queue_output(connection &c, const char *data, size_t n);
/* Sends what is pending: 0 when done or the socket would block, -1 on error. */
int flush_output(connection &c);

/* Consume received bytes; -1 when the connection must close at once. */
int feed_http(connection &c, const answers &a, const char *data, size_t n);
int feed_srun(connection &c, const answers &a, const char *data, size_t n);

#endif
