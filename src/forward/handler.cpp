/*
 * handler.cpp: the "tessil-request" handler, which forwards one request to
 * a runner, and the response given when no runner can be reached.
 */
#include <stdlib.h>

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

/* HOST_OK, or the host's status when the body can't be read (a chunked
 * body); HOST_DECLINED when the server has no record. */
int forward_handler(request_view *r) {
    // One draw per request, before anything can fail, so the sequence of
    // start positions does not depend on which requests failed.
    int32_t random_value = (int32_t)random();
    server_config *config = r->config;
    int result = body_setup(r);
    if (result != 0) return result;
    if (!config) return HOST_DECLINED;
    response_timeout(r, "servlet request");
    int session = session_srun_index(r);
    srun_stream stream;
    if (!open_srun_connection(&stream, config, session, r->remote_ip, (uint32_t)r->request_time, random_value,
                              r->pool)) {
        send_connection_failure(config, &config->sruns[0], r);
        response_timeout_end(r);
        return HOST_OK;
    }
    int ended_cleanly = send_request(&stream, r);
    response_timeout_end(r);
    // The runner connection goes back before the client has the end of the
    // answer: a client that follows up at once on a threaded host must find
    // it idle, not open a second one.
    if (ended_cleanly)
        recycle(&stream);
    else
        stream_close(&stream, "no reuse");
    response_flush(r);
    return HOST_OK;
}

/* The error page when it can be served, else a 302 to it, else a 503 page
 * naming entry. */
void send_connection_failure(server_config *config, srun_entry *entry, request_view *r) {
    if (error_page_run *run = enclosing_error_page(r)) {
        run->unreachable = 1; // the outer request answers instead
        return;
    }
    const char *page = directive_error_page ? directive_error_page : config->error_page;
    if (page && serve_error_page(page, r) == 0) return;
    response_content_type(r, "text/html");
    if (page) {
        response_status(r, 302, nullptr);
        response_header(r, "Location", page, 0);
    } else {
        response_status(r, 503, nullptr);
    }
    response_send_header(r);
    response_puts(r, "<html><body bgcolor='white'>");
    response_printf(r, "<h1>Can't contact servlet runner at %s:%d</h1>",
                    entry->host ? entry->host : "localhost", entry->port);
    response_puts(r, "</body></html>");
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
