/*
 * handler.cpp: the "tessil-request" handler, which forwards one request to
 * a runner, and the response given when no runner can be reached.
 */
#include <stdlib.h>

#include "backend/backend.h"
#include "forward/forward.h"

/* Kept in the module's request slot of the request whose error page runs
 * as a sub-request: a page that is itself forwarded to the unreachable
 * runners must not recurse without end. */
struct error_page_run {
    int unreachable; /**< 1: the page itself could not reach a runner */
};

/* The error-page run that r is a sub-request of, or null. */
static error_page_run *enclosing_error_page(request_rec *r)
{
    for (request_rec *outer = r->main; outer; outer = outer->main) {
        void *run = ap_get_module_config(outer->request_config, &tessil_module);
        if (run)
            return (error_page_run *)run;
    }
    return nullptr;
}

/* OK, or the host's status when the body can't be read (a chunked body). */
int forward_handler(request_rec *r)
{
    // One draw per request, before anything can fail, so the sequence of
    // start positions does not depend on which requests failed.
    int32_t random_value = (int32_t)random();
    server_config *config = get_server_config(r->server);
    int result = ap_setup_client_block(r, REQUEST_CHUNKED_ERROR);
    if (result != 0)
        return result;
    if (!config)
        return DECLINED;
    ap_soft_timeout("servlet request", r);
    int session = session_srun_index(r);
    srun_stream stream;
    if (!open_srun_connection(&stream, config, session, r->connection->remote_ip,
                              (uint32_t)r->request_time, random_value, r->pool)) {
        send_connection_failure(config, &config->sruns[0], r);
        ap_kill_timeout(r);
        return OK;
    }
    int ended_cleanly = send_request(&stream, r);
    ap_kill_timeout(r);
    ap_rflush(r);
    if (ended_cleanly)
        recycle(&stream);
    else
        stream_close(&stream, "no reuse");
    return OK;
}

/* The error page when it can be served, else a 302 to it, else a 503 page
 * naming entry. */
void send_connection_failure(server_config *config, srun_entry *entry, request_rec *r)
{
    if (error_page_run *run = enclosing_error_page(r)) {
        run->unreachable = 1; // the outer request answers instead
        return;
    }
    const char *page = directive_error_page ? directive_error_page : config->error_page;
    if (page && serve_error_page(page, r) == 0)
        return;
    r->content_type = "text/html";
    if (page) {
        r->status = HTTP_MOVED_TEMPORARILY;
        ap_table_set(r->headers_out, "Location", page);
    } else {
        r->status = HTTP_SERVICE_UNAVAILABLE;
    }
    ap_send_http_header(r);
    ap_rputs("<html><body bgcolor='white'>", r);
    ap_rprintf(r, "<h1>Can't contact servlet runner at %s:%d</h1>",
               entry->host ? entry->host : "localhost", entry->port);
    ap_rputs("</body></html>", r);
}

/* The sub-request's run result (0: served), or -1 when the page is not
 * found or itself needs an unreachable runner. */
int serve_error_page(const char *page, request_rec *r)
{
    request_rec *sub = ap_sub_req_lookup_uri(page, r);
    if (!sub || sub->status != HTTP_OK)
        return -1;
    sub->path_info = r->path_info;
    sub->args = r->args;
    error_page_run *run = (error_page_run *)ap_pcalloc(r->pool, sizeof(error_page_run));
    ap_set_module_config(r->request_config, &tessil_module, run);
    int result = ap_run_sub_req(sub);
    ap_set_module_config(r->request_config, &tessil_module, nullptr);
    ap_destroy_sub_req(sub);
    return run->unreachable ? -1 : result;
}
