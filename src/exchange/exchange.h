/*
 * exchange.h: one exchange with a runner, over a link: one per forwarded
 * request and one per active check.  The exchange holds the runner, its
 * attempts, the answer's state and its timings; the runner's answer is
 * applied through a small sink, the client of a request or a check that
 * keeps the status, so every caller reads answers the same way.
 */
#ifndef TESSIL_EXCHANGE_H
#define TESSIL_EXCHANGE_H

#include "backend/backend.h"
#include "stream/stream.h"

/* The causes an exchange adds to its link's. */
enum exchange_failure {
    EXCHANGE_PROTOCOL = STREAM_FAILURES, /**< the answer broke the protocol */
    EXCHANGE_CLIENT_GONE,                /**< the client went away */
    EXCHANGE_BODY_CUT                    /**< the client's body ended before its declared length */
};

/* Where a runner's answer goes.  Texts given are the relay's own buffers:
 * a sink that keeps one copies it. */
struct answer_sink {
    /* A status, with the text after its code when the runner gave one
     * (else null: the host's reason phrase). */
    void (*status)(void *ctx, int status, const char *reason);
    void (*header)(void *ctx, const char *name, const char *value, int add);
    void (*content_type)(void *ctx, const char *type);
    /* The head leaves with the first body bytes or flush. */
    void (*send_header)(void *ctx);
    /* n bytes of the body: n, or -1 when the client is gone. */
    int (*write)(void *ctx, const char *bytes, int n);
    /* 0, or -1 when the client is gone. */
    int (*flush)(void *ctx);
    /* A packet came: a host that times the request starts over. */
    void (*progress)(void *ctx);
    /* One line about the exchange with entry in the error log. */
    void (*log)(void *ctx, const srun_entry *entry, int level, const char *text);
    /* A trailer after the body: 1 when it reaches the client, 0 when the
     * client's response can't carry one (it is dropped). */
    int (*trailer)(void *ctx, const char *name, const char *value);
};

/* The most bytes of the protocol a runner's 101 names (its Upgrade). */
#define UPGRADE_NAME_SIZE 64

/* One exchange; initialised where it is declared, the link unconnected. */
struct srun_exchange {
    srun_stream link;                  /**< the connection to the runner */
    server_config *config = nullptr;   /**< the serving server's record */
    srun_entry *srun = nullptr;        /**< the runner, once one is chosen */
    const answer_sink *sink = nullptr; /**< where the answer goes */
    void *sink_ctx = nullptr;          /**< what the sink's functions get */
    int head_only = 0;                 /**< 1: the answer has no body whatever its status (HEAD) */
    int counted = 1;                   /**< 0: counted nowhere in the runner's figures (a check) */
    int reused = 0;                    /**< 1: the connection was an idle one */
    int failure = STREAM_OK;           /**< exchange_failure; the link's causes are its own */
    const char *refusal = nullptr;     /**< why the answer was refused (EXCHANGE_PROTOCOL) */
    /* the request's side */
    int body_started = 0;         /**< 1: a byte of the request body was read: it can't go out again */
    long long body_taken = 0;     /**< request body bytes read from the client */
    long long body_declared = -1; /**< the request body's length, or -1 unknown */
    int upgrade_wanted = 0;       /**< 1: the client asked for an upgrade the host can carry; no body */
    /* The parameters of the target's last segment, as the handler found
     * them for the session, for the path the runner gets; not found: the
     * writer of the path finds them itself. */
    int parameters_found = 0;
    const char *parameters = nullptr; /**< as target_parameters gives them, or null */
    size_t parameters_length = 0;
    /* the answer */
    int status = 200;               /**< the status the runner's answer set; 200 until then */
    int bad_status = 0;             /**< 1: a status line gave no status, and was passed over */
    int head_out = 0;               /**< 1: 'G' or a body byte came; status and headers are fixed */
    int warned = 0;                 /**< 1: an odd packet of this exchange was logged */
    long long declared_length = -1; /**< the answer's Content-Length, or -1 */
    long long body_relayed = 0;     /**< answer body bytes handed to the sink */
    int trailers_dropped = 0;       /**< 1: a trailer the client could not get was dropped (and said) */
    /* an upgrade: offered only for a client that asked and a host that can
     * tunnel; taken only at the runner's 'U' after its 101 */
    int upgrade_offered = 0;              /**< 1: the runner was told of the client's upgrade */
    char upgrade[UPGRADE_NAME_SIZE] = {}; /**< the protocol the runner's 101 names */
    int tunnelled = 0;                    /**< 1: the exchange became a tunnel */
    long long tunnel_in = 0;              /**< tunnel bytes from the client to the runner */
    long long tunnel_out = 0;             /**< tunnel bytes from the runner to the client */
    uint64_t tunnel_us = 0;               /**< monotonic µs the tunnel lasted */
    /* timings, monotonic µs; 0: none */
    uint64_t started_us = 0;    /**< the request went out */
    uint64_t first_byte_us = 0; /**< the first packet of the answer came */
    uint64_t ended_us = 0;      /**< the answer ended, as its figures counted it; 0 not read */
    /* attempts */
    int sends = 0;             /**< times the request went out */
    int in_flight_counted = 0; /**< 1: the runner's shared in_flight counts this attempt */
    int stale = 0;             /**< idle connections found closed before it went out */
};

/* The cause that ended the exchange: its own, else its link's; STREAM_OK
 * while none. */
inline int exchange_failure(const srun_exchange *x) {
    return x->failure != STREAM_OK ? x->failure : x->link.failure;
}
/* Records why the exchange failed, unless a cause is recorded already. */
void exchange_fail(srun_exchange *x, int failure);
/* Records a breach of the protocol, with why for the log line; -1. */
int exchange_refuse(srun_exchange *x, const char *why);
/* One line in the error log about the exchange, through its sink. */
void exchange_log(srun_exchange *x, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* Chooses a runner for ask and connects the exchange's link to it, an
 * answer not yet begun: 1, or 0 when no runner can be reached. */
int exchange_connect(srun_exchange *x, const runner_request *ask);
/* The request goes out on the runner: counted, timed. */
void exchange_begin(srun_exchange *x);
/* Counts how an exchange ended: its bytes, and its answer's class and
 * times, or the kind of its failure. */
void exchange_end(srun_exchange *x);

/* The answer, applied to the sink as it arrives: packets until 'Z', 'X',
 * 'U' (the 101 of an upgrade that was offered; raw tunnel bytes follow),
 * a packet of code 0 or the awaited code.  Returns that code, or -1 when
 * the link or the sink failed, or the answer was refused. */
int relay_response(srun_exchange *x, int awaited_code);
/* A 'D' payload of length bytes to the sink, straight from the link's
 * buffer: 1, or -1. */
int relay_data(srun_exchange *x, int length);
/* 0 when the answer's body stopped short of its declared length: the
 * client must not take it for whole. */
int answer_complete(const srun_exchange *x);

#endif
