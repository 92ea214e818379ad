/*
 * forward.h: a request forwarded to a runner: the request turned into
 * packets, the client as the sink of the runner's answer, the attempts,
 * and the handler that decides what the client sees when none succeeds.
 */
#ifndef TESSIL_FORWARD_H
#define TESSIL_FORWARD_H

#include "backend/backend.h"
#include "exchange/exchange.h"

/* The request's packets, in the order the runner expects them.  Each
 * writes into the exchange's link; they leave when it first reads. */
void write_request_data(srun_exchange *x, request_view *r);
/* What the request's headers ask before a runner is chosen, read in one
 * walk. */
struct header_asks {
    int cookie_index = -1;  /**< the runner index the first Cookie that names a valid one gives, or -1 */
    int upgrade_header = 0; /**< an Upgrade header with a value */
    int connection = 0;     /**< a Connection header that names "upgrade" */
    int upgrade = 0;        /**< the client asks for an upgrade: both of them, and no HEAD */
};
void read_header_asks(request_view *r, header_asks *asks);
/* The request's path as the runner must map it: r->uri escaped, then the
 * parameters of the last segment of the target as received. */
void write_request_path(srun_stream *link, request_view *r);
void write_request_headers(srun_exchange *x, request_view *r);
void write_environment(srun_exchange *x, request_view *r);
/* The whole request: its data, headers, environment and body, streamed
 * block by block against the runner's acknowledgements, then 'Z'.  0, or
 * -1 when its body failed or ended short of its length (no 'Z' then: the
 * runner learns of it by the close). */
int send_request(srun_exchange *x, request_view *r);
/* One whole exchange on a connected link: the request, then the answer
 * relayed to r.  1 when it ended with 'Z' (the connection may be reused),
 * 0 when it ended with 'X' or failed, or its body ended short of its
 * declared length. */
int run_exchange(srun_exchange *x, request_view *r);

/* The runner's 101 came with 'U': the client's connection and the
 * runner's carry each other's bytes, both ways at once, until either
 * ends or the tunnel carries nothing for the runner's tunnel-timeout.
 * Neither direction buffers more than a block: a side that does not read
 * holds the other back.  0: the connection is never used again. */
int run_tunnel(srun_exchange *x, request_view *r);

/* The client of r as the sink of an answer. */
extern const answer_sink client_sink;
/* The wait of a forwarded request's link (ctx: its exchange, whose sink
 * is the client): a client whose connection broke ends it at once, so a
 * streamed answer stops when its client has left, not at a later write. */
int client_wait(void *ctx, int socket, int for_write, long timeout_ms);

/* What the attempts say next, decided in one place. */
enum attempt_step {
    ATTEMPT_DONE,  /**< the exchange stands as it ended */
    ATTEMPT_AGAIN, /**< choose a connection again (fresh_only in the request says whether new) */
};
/* The connection just obtained (sent 0), or the exchange just ended (sent
 * 1, ended_cleanly its result): whether r goes out again, and on what.
 * A stale idle connection goes, with the rest of its runner's stack, and
 * the choice is made again; a request sent on an idle connection that
 * the runner had closed goes out once more on a new one, when nothing of
 * it has been consumed. */
int next_attempt(srun_exchange *x, runner_request *ask, request_view *r, int sent, int ended_cleanly);

/* A body without a length, read whole (TessilSpoolBody): 0 with
 * r->spool set, or the status to answer with (413 past LimitRequestBody). */
int spool_body(request_view *r);
long long spool_length(const struct body_spool *spool);
/* Up to size bytes of r's spooled body from where the last read ended: the
 * count, 0 at its end, -1 when the file fails (logged). */
long spool_read(request_view *r, char *buffer, int size);

/* The "tessil-request" handler: HOST_OK, the host's status when the body
 * can't be read (a chunked body), or HOST_DECLINED without a record. */
int forward_handler(request_view *r);
/* No runner could be reached: the error page, a 302 to it, or a 503 page. */
void send_connection_failure(server_config *config, struct srun_entry *entry, request_view *r);
/* The runner failed before the answer's head went out: the error page, a
 * 302 to it, or a 502 page. */
void send_runner_failure(server_config *config, struct srun_entry *entry, request_view *r);
/* The same for a runner that sent nothing within its wait: a 504. */
void send_runner_timeout(server_config *config, struct srun_entry *entry, request_view *r);
int serve_error_page(const char *page, request_view *r); /* run result, or -1 */
void log_exchange_failure(const srun_exchange *x, request_view *r);

#endif
