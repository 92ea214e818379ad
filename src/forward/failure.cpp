/*
 * failure.cpp: what the client gets when no runner can be reached or the
 * runner fails before the answer's head went out, and the log line of a
 * failed exchange.
 */
#include "forward/forward.h"

/* Kept in the module's request slot of the request whose error page runs
 * as a sub-request: a page that is itself forwarded to the unreachable
 * runners must not recurse without end. */
struct error_page_run {
    int unreachable; /**< 1: the page itself could not reach a runner */
};

/* The error-page run that r is a sub-request of, or null. */
static error_page_run *enclosing_error_page(request_view *r) {
    for (host_request *outer = request_main(r->host); outer; outer = request_main(outer)) {
        if (void *run = request_note(outer)) return (error_page_run *)run;
    }
    return nullptr;
}

/* The sub-request's run result (0: served), or -1 when the page is not
 * found or itself needs an unreachable runner. */
int serve_error_page(const char *page, request_view *r) {
    error_page_run *run = (error_page_run *)mem_calloc(r->pool, sizeof(error_page_run));
    request_set_note(r->host, run);
    int result = request_run_page(r, page);
    request_set_note(r->host, nullptr);
    return run->unreachable ? -1 : result;
}

/* The error page with status when it can be served, else a 302 to it,
 * else the page of status, which says heading and names entry; none of
 * them to be stored.  0 when the outer request of a forwarded error page
 * answers instead. */
static int send_failure_page(server_config *config, srun_entry *entry, request_view *r, int status,
                             const char *heading) {
    if (error_page_run *run = enclosing_error_page(r)) {
        run->unreachable = 1;
        return 0;
    }
    const char *page = directive_error_page ? directive_error_page : config->error_page;
    // An outage must look like one to monitors and caches: the page keeps
    // the failure's status, and nothing of it is stored.
    response_header(r, "Cache-Control", "no-store", 0);
    if (page) {
        response_status(r, status, nullptr);
        if (serve_error_page(page, r) == 0) return 1;
    }
    response_content_type(r, "text/html");
    if (page) {
        response_status(r, 302, nullptr);
        response_header(r, "Location", page, 0);
    } else {
        response_status(r, status, nullptr);
    }
    response_send_header(r);
    response_puts(r, "<html><body bgcolor='white'>");
    if (entry)
        response_printf(r, "<h1>%s %s:%d</h1>", heading, srun_host(entry), srun_port(entry));
    else
        response_puts(r, "<h1>No servlet runner has joined</h1>");
    response_puts(r, "</body></html>");
    return 1;
}

/* No runner could be reached: the error page, else a 302 to it, else a 503
 * page naming entry. */
void send_connection_failure(server_config *config, srun_entry *entry, request_view *r) {
    send_failure_page(config, entry, r, 503, "Can't contact servlet runner at");
}

/* The runner failed before the head of its answer went out: whatever it
 * set goes, and the client gets what it gets for an unreachable runner, a
 * 502 page in place of the 503. */
void send_runner_failure(server_config *config, srun_entry *entry, request_view *r) {
    response_clear(r);
    send_failure_page(config, entry, r, 502, "Servlet runner failed to answer at");
}

/* A runner that went silent is a gateway that timed out, for the client
 * and its monitors alike. */
void send_runner_timeout(server_config *config, srun_entry *entry, request_view *r) {
    response_clear(r);
    send_failure_page(config, entry, r, 504, "Servlet runner did not answer in time at");
}

/* One line for the error log: why the exchange failed. */
void log_exchange_failure(const srun_exchange *x, request_view *r) {
    char text[LINK_FAILURE_SIZE];
    const srun_entry *entry = x->srun;
    const char *error = entry && x->link.failure_errno == LINK_TLS_ERROR
                            ? link_failure(entry->link, text, sizeof text)
                            : error_text(x->link.failure_errno, text, sizeof text);
    const char *where = x->tunnelled           ? "in the middle of a tunnel"
                        : x->link.received > 0 ? "in the middle of the answer"
                                               : "before answering";
    switch (exchange_failure(x)) {
    case STREAM_TIMEOUT:
        log_request_runner(r, entry, LOG_LEVEL_ERROR, "no answer within the time-out of %ld s",
                           x->link.wait_ms / 1000);
        break;
    case STREAM_CLOSED:
        log_request_runner(r, entry, LOG_LEVEL_ERROR, "closed the connection %s", where);
        break;
    case STREAM_TOO_LONG:
        log_request_runner(r, entry, LOG_LEVEL_ERROR, "protocol error: a packet too long to frame");
        break;
    case EXCHANGE_PROTOCOL:
        log_request_runner(r, entry, LOG_LEVEL_ERROR, "protocol error: %s",
                           x->refusal ? x->refusal : "the packet frame broke");
        break;
    case EXCHANGE_CLIENT_GONE:
        log_request_runner(r, entry, LOG_LEVEL_INFO, "client %s went away in the middle of the answer",
                           r->remote_ip ? r->remote_ip : "-");
        break;
    case EXCHANGE_BODY_CUT:
        if (r->spool) break; // the spool said what failed
        log_request_runner(r, entry, LOG_LEVEL_WARNING,
                           "the client's request body ended after %lld of %lld bytes (%lld missing): "
                           "the exchange is abandoned",
                           x->body_taken, x->body_declared, x->body_declared - x->body_taken);
        break;
    default: log_request_runner(r, entry, LOG_LEVEL_ERROR, "connection failed %s: %s", where, error); break;
    }
}
