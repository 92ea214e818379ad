/*
 * handler.cpp: the "tessil-request" handler, which forwards one request to
 * a runner, decides in one place whether it goes out again, and what the
 * client sees when the exchange fails.
 */
#include <stdlib.h>
#include <string.h>

#include "forward/forward.h"

#define HTTP_BAD_REQUEST_STATUS  400
#define HTTP_SERVER_ERROR_STATUS 500
/* Idle connections found closed before a request with a body went out,
 * after which it takes a new connection. */
#define STALE_TRIES 3

/* The runner closed an idle connection at the moment it was reused,
 * before a byte of its answer, and nothing of the request has been
 * consumed yet (no body byte read, no response byte sent). */
static int closed_as_reused(const srun_exchange *x, const request_view *r) {
    int failure = exchange_failure(x);
    return x->reused && x->link.received == 0 && !x->body_started && !r->committed &&
           (failure == STREAM_CLOSED || failure == STREAM_RESET);
}

/* A request whose body will be read can't go out twice, so a reused
 * connection is checked first (one receive that does not wait); a request
 * without a body skips the check: should the runner have closed the
 * connection, it goes out again. */
static int stale_before_sending(srun_exchange *x, request_view *r) {
    return x->reused && body_expected(r) && idle_link_closed(&x->link);
}

/* The connection goes, and with it the rest of its runner's idle stack:
 * they are as old. */
static void give_up_connection(srun_exchange *x) {
    stream_close(&x->link, "no reuse");
    drop_idle_connections(x->config, x->srun);
}

int next_attempt(srun_exchange *x, runner_request *ask, request_view *r, int sent, int ended_cleanly) {
    if (!sent) {
        if (!stale_before_sending(x, r)) return ATTEMPT_DONE;
        give_up_connection(x);
        // Every idle connection may be as old: after a few, a new one.
        if (++x->stale >= STALE_TRIES) ask->fresh_only = 1;
        return ATTEMPT_AGAIN;
    }
    if (ended_cleanly || x->sends > 1 || !closed_as_reused(x, r)) return ATTEMPT_DONE;
    log_request_runner(r, x->srun, LOG_LEVEL_INFO,
                       "closed an idle connection as it was reused; sending again");
    exchange_end(x);
    give_up_connection(x);
    ask->fresh_only = 1;
    return ATTEMPT_AGAIN;
}

/* Hands a cleanly ended connection back, closes any other, and answers a
 * failed exchange: a page or a 502 while the response head can still
 * change, else a response that no client takes for whole.  A client whose
 * body broke off gets the host's 400 instead.  The handler's result. */
static int finish_exchange(srun_exchange *x, int ended_cleanly, request_view *r) {
    if (!ended_cleanly && x->link.socket < 0 && exchange_failure(x) == STREAM_OK)
        stream_fail(&x->link, STREAM_RESET, 0);
    exchange_end(x);
    if (ended_cleanly) {
        recycle(&x->link, x->config, x->srun);
        return HOST_OK;
    }
    stream_close(&x->link, "no reuse");
    int failure = exchange_failure(x);
    if (failure == STREAM_OK) return HOST_OK; // the runner ended with 'X'
    log_exchange_failure(x, r);
    if (failure == EXCHANGE_CLIENT_GONE) return HOST_OK; // the host ends the connection
    if (r->committed)
        response_abort(r);
    else if (failure == EXCHANGE_BODY_CUT)
        return r->spool ? HTTP_SERVER_ERROR_STATUS : HTTP_BAD_REQUEST_STATUS; // a spool that failed is ours
    else if (failure == STREAM_TIMEOUT)
        send_runner_timeout(x->config, x->srun, r);
    else
        send_runner_failure(x->config, x->srun, r);
    return HOST_OK;
}

/* value's digits as a text in r's pool, written where they stay. */
static const char *number_text(request_view *r, unsigned long long value) {
    char *text = (char *)mem_alloc(r->pool, 24);
    text[23] = '\0';
    return decimal_digits(text + 23, value);
}

/* "host:port" in r's pool: the digits first, from the end, then the host
 * before them. */
static const char *runner_text(request_view *r, const srun_entry *entry) {
    const char *host = srun_host(entry);
    size_t length = strlen(host);
    char *text = (char *)mem_alloc(r->pool, length + 24);
    char *end = text + length + 23;
    *end = '\0';
    char *p = decimal_digits(end, (unsigned)srun_port(entry));
    *--p = ':';
    p -= length;
    memcpy(p, host, length);
    return p;
}

/* What the log says of an exchange's end: the runner's status, or how it
 * failed. */
static const char *outcome(const srun_exchange *x, request_view *r) {
    switch (exchange_failure(x)) {
    case STREAM_OK: return x->srun ? number_text(r, (unsigned long long)x->status) : "no_runner";
    case STREAM_REFUSED: return "connect_refused";
    case STREAM_CONNECT_TIMEOUT: return "connect_timeout";
    case STREAM_CONNECT_FAILED: return "connect_failed";
    case STREAM_CLOSED: return "closed";
    case STREAM_RESET: return "reset";
    case STREAM_TIMEOUT: return "timeout";
    case STREAM_TOO_LONG:
    case EXCHANGE_PROTOCOL: return "protocol";
    case EXCHANGE_BODY_CUT: return "body_cut";
    default: return "client_gone";
    }
}

/* Notes for the access log: who served r, how it ended, how long the
 * exchange took (µs) and how many times r went out. */
static void note_exchange(const srun_exchange *x, request_view *r, uint64_t began_us) {
    if (const srun_entry *entry = x->srun) request_log_note(r, "tessil-runner", runner_text(r, entry));
    request_log_note(r, "tessil-runner-status", outcome(x, r));
    uint64_t ended_us = x->ended_us ? x->ended_us : monotonic_now_us();
    request_log_note(r, "tessil-runner-us", number_text(r, began_us ? ended_us - began_us : 0));
    if (x->tunnelled) request_log_note(r, "tessil-tunnel-us", number_text(r, x->tunnel_us));
    static const char *const counts[] = {"0", "1", "2"};
    request_log_note(r, "tessil-attempts", counts[x->sends < 2 ? x->sends : 2]);
}

/* No runner could be reached (or none would take the request). */
static int no_runner(srun_exchange *x, request_view *r, uint64_t began_us) {
    // Nothing failed when no runner would take the request at all; the
    // connects that failed have said so themselves.
    if (x->sends == 0 && exchange_failure(x) == STREAM_OK)
        request_log(
            r, LOG_LEVEL_WARNING,
            "no runner takes the request: each is disabled, draining, full or found down by its checks");
    note_exchange(x, r, began_us);
    // The first runner of the file names the outage, as ever; a server
    // whose runners all join names the last one tried, if any.
    server_config *config = x->config;
    send_connection_failure(config, config->srun_count > 0 || !config->groups ? &config->sruns[0] : x->srun,
                            r);
    response_timeout_end(r);
    return HOST_OK;
}

/* HOST_OK, or the host's status when the body can't be read (a chunked
 * body that is not spooled, or one past LimitRequestBody); HOST_DECLINED
 * when the server has no record. */
int forward_handler(request_view *r) {
    // One draw per request, before anything can fail, so the sequence of
    // start positions does not depend on which requests failed.
    int32_t draw = request_draw();
    server_config *config = r->config;
    int spool = config && config->spool_body;
    // An upgrade the host can carry: over HTTP/2 (an extended CONNECT) the
    // stream's data is the tunnel's, never a body to read first.
    header_asks asks;
    if (config) read_header_asks(r, &asks);
    int tunnel = asks.upgrade ? tunnel_possible(r) : 0;
    int upgrade = tunnel != 0;
    int stream_tunnel = tunnel == TUNNEL_STREAM;
    int result = stream_tunnel ? 0 : body_setup(r, spool);
    if (result != 0) return result;
    if (!config) return HOST_DECLINED;
    if (!stream_tunnel && body_expected(r)) upgrade = 0; // a body and then a tunnel: not offered
    // Read whole before a runner is chosen: a slow upload holds no runner.
    if (spool && body_unsized(r) && (result = spool_body(r)) != 0) return result;
    response_timeout(r, "servlet request");
    srun_exchange x;
    x.config = config;
    x.sink = &client_sink;
    x.sink_ctx = r;
    x.head_only = r->header_only;
    x.upgrade_wanted = upgrade;
    x.link.waiter = client_wait;
    x.link.waiter_ctx = &x;
    // Found once: for the session when no Cookie names one, and for the
    // path the runner gets.
    x.parameters = target_parameters(r->unparsed_uri, &x.parameters_length);
    x.parameters_found = 1;
    runner_request ask;
    ask.config = config;
    ask.session =
        asks.cookie_index >= 0 ? asks.cookie_index : parameters_srun_index(x.parameters, x.parameters_length);
    ask.client = r->remote_ip;
    ask.now = (uint32_t)r->request_time;
    ask.draw = draw;
    ask.pool = r->pool;
    ask.wait_ms = runner_wait_ms(config);
    uint64_t began_us = 0;
    int ended_cleanly = 0;
    for (;;) {
        if (!exchange_connect(&x, &ask)) return no_runner(&x, r, began_us);
        if (next_attempt(&x, &ask, r, 0, 0) == ATTEMPT_AGAIN) continue;
        exchange_begin(&x);
        // The log's time and the figures' start from one reading.
        if (!began_us) began_us = x.started_us ? x.started_us : monotonic_now_us();
        ended_cleanly = run_exchange(&x, r);
        if (next_attempt(&x, &ask, r, 1, ended_cleanly) == ATTEMPT_DONE) break;
    }
    response_timeout_end(r);
    // The runner connection goes back before the client has the end of the
    // answer: a client that follows up at once on a threaded host must find
    // it idle, not open a second one.  What is left of the answer goes out
    // after the handler returns, flushed by the binding or sent by the host
    // (with the end of a chunked body in the same write), so no flush here.
    result = finish_exchange(&x, ended_cleanly, r);
    note_exchange(&x, r, began_us);
    return result;
}
