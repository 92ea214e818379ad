/*
 * client.cpp: the client of a forwarded request as the sink of the
 * runner's answer: the host's response, and the request's log lines.
 */
#include "forward/forward.h"

// Turns the relay's sink calls into calls on the host's response to one request. The sink
// functions take the request_view as their context, so sink_ctx must hold one wherever client_sink
// is used. client_wait stands outside the table: its context is the exchange, and it finds the
// request through sink_ctx.
static request_view *client_of(void *ctx) {
    return (request_view *)ctx;
}

static void client_status(void *ctx, int status, const char *reason) {
    request_view *r = client_of(ctx);
    // The reason lies in a buffer that relay_status gives up on return, hence the pool copy.
    response_status(r, status, reason ? mem_strdup(r->pool, reason) : nullptr);
}

static void client_header(void *ctx, const char *name, const char *value, int add) {
    response_header(client_of(ctx), name, value, add);
}

static void client_content_type(void *ctx, const char *type) {
    request_view *r = client_of(ctx);
    response_content_type(r, mem_strdup(r->pool, type));
}

static void client_send_header(void *ctx) {
    response_send_header(client_of(ctx));
}

static int client_write(void *ctx, const char *bytes, int n) {
    return response_write(client_of(ctx), bytes, n);
}

static int client_flush(void *ctx) {
    return response_flush(client_of(ctx));
}

static void client_progress(void *ctx) {
    response_timeout_reset(client_of(ctx));
}

static void client_log(void *ctx, const srun_entry *entry, int level, const char *text) {
    log_request_runner(client_of(ctx), entry, level, "%s", text);
}

static int client_trailer(void *ctx, const char *name, const char *value) {
    request_view *r = client_of(ctx);
    return response_trailer(r, mem_strdup(r->pool, name), mem_strdup(r->pool, value));
}

// A wait result of -2 becomes -1 with EXCHANGE_CLIENT_GONE recorded: exchange_failure prefers the
// exchange's own cause to the link's, so the log names the client's leaving.
int client_wait(void *ctx, int socket, int for_write, long timeout_ms) {
    srun_exchange *x = (srun_exchange *)ctx;
    int ready = wait_socket_or_client(client_of(x->sink_ctx), socket, for_write, timeout_ms);
    if (ready != -2) return ready;
    exchange_fail(x, EXCHANGE_CLIENT_GONE);
    return -1;
}

// Filled by position, so the order must follow answer_sink's fields.
const answer_sink client_sink = {client_status,      client_header, client_content_type,
                                 client_send_header, client_write,  client_flush,
                                 client_progress,    client_log,    client_trailer};
