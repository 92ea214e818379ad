/*
 * exchange.cpp: an exchange's life: its runner and connection, its
 * failures and log lines, and what it counts in the runner's figures.
 */
#include <stdarg.h>
#include <stdio.h>

#include "exchange/exchange.h"

void exchange_fail(srun_exchange *x, int failure) {
    if (exchange_failure(x) == STREAM_OK) x->failure = failure;
}

int exchange_refuse(srun_exchange *x, const char *why) {
    if (exchange_failure(x) == STREAM_OK) x->refusal = why;
    exchange_fail(x, EXCHANGE_PROTOCOL);
    return -1;
}

void exchange_log(srun_exchange *x, int level, const char *format, ...) {
    char text[TESSIL_WORK_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    x->sink->log(x->sink_ctx, x->srun, level, text);
}

/* What an earlier attempt learned of its answer goes; its attempts stay. */
static void forget_answer(srun_exchange *x) {
    x->failure = STREAM_OK;
    x->refusal = nullptr;
    x->body_started = 0;
    x->body_taken = 0;
    x->body_declared = -1;
    x->status = 200;
    x->bad_status = 0;
    x->head_out = 0;
    x->warned = 0;
    x->declared_length = -1;
    x->body_relayed = 0;
    x->trailers_dropped = 0;
    x->upgrade_offered = 0;
    x->upgrade[0] = '\0';
    x->tunnelled = 0;
    x->tunnel_in = 0;
    x->tunnel_out = 0;
    x->tunnel_us = 0;
    x->started_us = 0;
    x->first_byte_us = 0;
    x->ended_us = 0;
}

int exchange_connect(srun_exchange *x, const runner_request *ask) {
    forget_answer(x);
    runner_choice choice;
    int connected = open_srun_connection(&x->link, ask, &choice);
    x->srun = choice.srun;
    x->reused = choice.reused;
    // The runner's own bound on a wait for its next packet, where it has one.
    if (connected && x->srun->read_timeout > 0) x->link.wait_ms = (long)x->srun->read_timeout * 1000;
    return connected;
}

void exchange_begin(srun_exchange *x) {
    x->sends++;
    if (x->counted && x->srun) x->in_flight_counted = runner_request_began(x->config, x->srun);
    runner_counts *figures = x->counted ? runner_figures(x->srun) : nullptr;
    // Uncounted, started_us stays 0, which also spares the first-byte clock.
    x->started_us = figures ? monotonic_now_us() : 0;
    if (figures) {
        count(&figures->requests, 1);
        count_gauge(&figures->in_flight, 1);
    }
}

static int failure_kind(int failure) {
    switch (failure) {
    case STREAM_TIMEOUT: return FAIL_TIMEOUT;
    case STREAM_TOO_LONG:
    case EXCHANGE_PROTOCOL: return FAIL_PROTOCOL;
    case EXCHANGE_CLIENT_GONE:
    case EXCHANGE_BODY_CUT: return ENDED_OTHERWISE; // the client's doing, not the runner's
    default: return FAIL_CLOSED;
    }
}

void exchange_end(srun_exchange *x) {
    if (!x->counted || !x->srun) return;
    int failure = exchange_failure(x);
    int kind = failure == STREAM_OK ? ENDED_ANSWERED : failure_kind(failure);
    runner_request_ended(x->config, x->srun, kind, x->in_flight_counted);
    x->in_flight_counted = 0;
    runner_counts *figures = runner_figures(x->srun);
    if (!figures) return;
    count_gauge(&figures->in_flight, -1);
    count(&figures->bytes_sent, (uint64_t)x->link.sent);
    count(&figures->bytes_received, (uint64_t)x->link.received);
    if (failure != STREAM_OK) {
        if (kind >= 0) count(&figures->failures[kind], 1);
        return;
    }
    if (x->tunnelled) return; // a tunnel's figures are its own, counted as it ends
    int status = x->status;
    count(&figures->responses[status < 300   ? CLASS_2XX
                              : status < 400 ? CLASS_3XX
                              : status < 500 ? CLASS_4XX
                                             : CLASS_5XX],
          1);
    uint64_t now = x->ended_us = monotonic_now_us();
    count_latency(&figures->first_byte, (x->first_byte_us ? x->first_byte_us : now) - x->started_us);
    count_latency(&figures->last_byte, now - x->started_us);
}
