/*
 * handler.cpp: the "tessil-request" handler, which forwards one request to
 * a runner and decides what the client sees when the exchange fails.
 */
#include <stdlib.h>
#include <string.h>

#include "forward/forward.h"

#define HTTP_BAD_REQUEST_STATUS  400
#define HTTP_SERVER_ERROR_STATUS 500

/* Counts an exchange that begins on stream's runner. */
static void begin_exchange(srun_stream *stream) {
    // Uncounted, started_us stays 0, which also spares the first-byte read.
    runner_counts *figures = runner_figures(stream->srun);
    stream->started_us = figures ? monotonic_now_us() : 0;
    if (figures) {
        count(&figures->requests, 1);
        count_gauge(&figures->in_flight, 1);
    }
}

static int failure_kind(int failure) {
    switch (failure) {
    case STREAM_TIMEOUT: return FAIL_TIMEOUT;
    case STREAM_PROTOCOL: return FAIL_PROTOCOL;
    case STREAM_CLIENT_GONE:
    case STREAM_BODY_CUT: return -1; // the client's doing, not the runner's
    default: return FAIL_CLOSED;
    }
}

/* Counts how an exchange ended: its bytes, and its answer's class and
 * times, or the kind of its failure. */
static void count_exchange(const srun_stream *stream) {
    runner_counts *figures = runner_figures(stream->srun);
    if (!figures) return;
    count_gauge(&figures->in_flight, -1);
    count(&figures->bytes_sent, (uint64_t)stream->sent);
    count(&figures->bytes_received, (uint64_t)stream->received);
    if (stream->failure != STREAM_OK) {
        if (int kind = failure_kind(stream->failure); kind >= 0) count(&figures->failures[kind], 1);
        return;
    }
    int status = stream->status;
    count(&figures->responses[status < 300   ? CLASS_2XX
                              : status < 400 ? CLASS_3XX
                              : status < 500 ? CLASS_4XX
                                             : CLASS_5XX],
          1);
    uint64_t now = monotonic_now_us();
    count_latency(&figures->first_byte,
                  (stream->first_byte_us ? stream->first_byte_us : now) - stream->started_us);
    count_latency(&figures->last_byte, now - stream->started_us);
}

/* Whether the request can go out again: the runner closed an idle
 * connection at the moment it was reused, before a byte of its answer, and
 * nothing of the request has been consumed yet (no body byte read, no
 * response byte sent). */
static int worth_sending_again(const srun_stream *stream, const request_view *r) {
    return stream->reused && stream->received == 0 && !stream->body_started && !r->committed &&
           (stream->failure == STREAM_CLOSED || stream->failure == STREAM_RESET);
}

/* The connection is gone: the rest of the runner's idle stack is as old,
 * and so may be any other idle connection, so the request goes out once
 * more on a new connection, chosen afresh.  1 when it went out, 0 when no
 * runner could be reached (answered already). */
static int send_again(srun_stream *stream, request_view *r, int session, int32_t random_value, int *result) {
    server_config *config = stream->config;
    srun_entry *entry = stream->srun;
    log_request_runner(r, entry, LOG_LEVEL_INFO, "closed an idle connection as it was reused; sending again");
    count_exchange(stream);
    stream_close(stream, "no reuse");
    drop_idle_connections(config, entry);
    if (!open_fresh_srun_connection(stream, config, session, r->remote_ip, (uint32_t)r->request_time,
                                    random_value, r->pool)) {
        send_connection_failure(config, &config->sruns[0], r);
        return 0;
    }
    begin_exchange(stream);
    *result = send_request(stream, r);
    return 1;
}

/* Hands a cleanly ended connection back, closes any other, and answers a
 * failed exchange: a page or a 502 while the response head can still
 * change, else a response that no client takes for whole.  A client whose
 * body broke off gets the host's 400 instead.  The handler's result. */
static int finish_exchange(srun_stream *stream, int ended_cleanly, request_view *r) {
    srun_entry *entry = stream->srun;
    if (!ended_cleanly && stream->socket < 0 && stream->failure == STREAM_OK)
        stream_fail(stream, STREAM_RESET, 0);
    count_exchange(stream);
    if (ended_cleanly) {
        recycle(stream);
        return HOST_OK;
    }
    stream_close(stream, "no reuse");
    if (stream->failure == STREAM_OK) return HOST_OK; // the runner ended with 'X'
    log_exchange_failure(stream->config, entry, stream, r);
    if (stream->failure == STREAM_CLIENT_GONE) return HOST_OK; // the host ends the connection
    if (r->committed)
        response_abort(r);
    else if (stream->failure == STREAM_BODY_CUT)
        return r->spool ? HTTP_SERVER_ERROR_STATUS : HTTP_BAD_REQUEST_STATUS; // a spool that failed is ours
    else
        send_runner_failure(stream->config, entry, r);
    return HOST_OK;
}

/* prefix, then separator (unless 0), then value's digits, as one text in
 * r's pool. */
static const char *with_number(request_view *r, const char *prefix, char separator,
                               unsigned long long value) {
    char digits[24];
    char *end = digits + sizeof digits;
    char *first = decimal_digits(end, value);
    size_t prefix_length = strlen(prefix), n = (size_t)(end - first);
    char *text = (char *)mem_alloc(r->pool, prefix_length + 1 + n + 1);
    char *p = (char *)memcpy(text, prefix, prefix_length) + prefix_length;
    if (separator) *p++ = separator;
    memcpy(p, first, n);
    p[n] = '\0';
    return text;
}

/* What the log says of an exchange's end: the runner's status, or how it
 * failed. */
static const char *outcome(const srun_stream *stream, request_view *r) {
    switch (stream->failure) {
    case STREAM_OK:
        return stream->srun ? with_number(r, "", 0, (unsigned long long)stream->status) : "no_runner";
    case STREAM_REFUSED: return "connect_refused";
    case STREAM_CONNECT_TIMEOUT: return "connect_timeout";
    case STREAM_CONNECT_FAILED: return "connect_failed";
    case STREAM_CLOSED: return "closed";
    case STREAM_RESET: return "reset";
    case STREAM_TIMEOUT: return "timeout";
    case STREAM_PROTOCOL: return "protocol";
    case STREAM_BODY_CUT: return "body_cut";
    default: return "client_gone";
    }
}

/* Notes for the access log: who served r, how it ended, how long the
 * exchange took (µs) and how many times r went out. */
static void note_exchange(const srun_stream *stream, request_view *r, int attempts, uint64_t began_us) {
    if (const srun_entry *entry = stream->srun)
        request_log_note(
            r, "tessil-runner",
            with_number(r, srun_host(entry), ':', (unsigned)__atomic_load_n(&entry->port, __ATOMIC_RELAXED)));
    request_log_note(r, "tessil-runner-status", outcome(stream, r));
    request_log_note(r, "tessil-runner-us",
                     with_number(r, "", 0, began_us ? monotonic_now_us() - began_us : 0));
    static const char *const counts[] = {"0", "1", "2"};
    request_log_note(r, "tessil-attempts", counts[attempts]);
}

/* Binds stream to a runner for r: 1, or 0 when none can be reached.  A
 * request whose body will be read can't go out twice, so a reused
 * connection is checked first (one receive that does not wait); a closed
 * one goes, with the rest of its runner's idle stack, and the choice is
 * made again.  A request without a body skips the check: should the runner
 * have closed the connection, it is sent again (send_again). */
static int connect_for(srun_stream *stream, request_view *r, int session, int32_t random_value) {
    server_config *config = r->config;
    int check = body_expected(r);
    for (int tries = 0; tries < 3; tries++) {
        if (!open_srun_connection(stream, config, session, r->remote_ip, (uint32_t)r->request_time,
                                  random_value, r->pool))
            return 0;
        if (!check || !stream->reused || !idle_connection_closed(stream->socket)) return 1;
        srun_entry *entry = stream->srun;
        stream_close(stream, "no reuse");
        drop_idle_connections(config, entry);
    }
    return open_fresh_srun_connection(stream, config, session, r->remote_ip, (uint32_t)r->request_time,
                                      random_value, r->pool);
}

/* HOST_OK, or the host's status when the body can't be read (a chunked
 * body that is not spooled, or one past LimitRequestBody); HOST_DECLINED
 * when the server has no record. */
int forward_handler(request_view *r) {
    // One draw per request, before anything can fail, so the sequence of
    // start positions does not depend on which requests failed.
    int32_t random_value = (int32_t)random();
    server_config *config = r->config;
    int spool = config && config->spool_body;
    int result = body_setup(r, spool);
    if (result != 0) return result;
    if (!config) return HOST_DECLINED;
    // Read whole before a runner is chosen: a slow upload holds no runner.
    if (spool && body_unsized(r) && (result = spool_body(r)) != 0) return result;
    response_timeout(r, "servlet request");
    int session = session_srun_index(r);
    srun_stream stream;
    if (!connect_for(&stream, r, session, random_value)) {
        // Nothing failed when no runner would take the request at all;
        // the connects that failed have said so themselves.
        if (stream.failure == STREAM_OK)
            request_log(
                r, LOG_LEVEL_WARNING,
                "no runner takes the request: each is disabled, draining or found down by its checks");
        note_exchange(&stream, r, 0, 0);
        send_connection_failure(config, &config->sruns[0], r);
        response_timeout_end(r);
        return HOST_OK;
    }
    uint64_t began_us = monotonic_now_us();
    begin_exchange(&stream);
    int attempts = 1;
    int ended_cleanly = send_request(&stream, r);
    if (!ended_cleanly && worth_sending_again(&stream, r)) {
        attempts = 2;
        if (!send_again(&stream, r, session, random_value, &ended_cleanly)) {
            note_exchange(&stream, r, attempts, began_us);
            response_timeout_end(r);
            return HOST_OK;
        }
    }
    response_timeout_end(r);
    // The runner connection goes back before the client has the end of the
    // answer: a client that follows up at once on a threaded host must find
    // it idle, not open a second one.  What is left of the answer goes out
    // after the handler returns, flushed by the binding or sent by the host
    // (with the end of a chunked body in the same write), so no flush here.
    result = finish_exchange(&stream, ended_cleanly, r);
    note_exchange(&stream, r, attempts, began_us);
    return result;
}
