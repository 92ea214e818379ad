// Request processing: module hooks in order, handler choice, sub-requests.
#include "host.h"

#include <fnmatch.h>
#include <string.h>
#include <strings.h>

namespace {

using hook_fn = int (*)(request_rec *);

// Runs hook of every module; the first result other than OK and DECLINED ends it.
int run_all(request_rec *r, size_t offset) {
    for (int i = 0; i < g_host.nmodules; i++) {
        // The hook is read by its byte offset inside the module struct, so one loop serves every
        // hook of this signature; a null slot means the module does not take part.
        hook_fn fn = *reinterpret_cast<hook_fn *>(reinterpret_cast<char *>(g_host.modules[i]) + offset);
        if (!fn) continue;
        int rc = fn(r);
        // OK does not stop the walk: an access check passed by one module must still be passed by
        // the modules after it.
        if (rc != OK && rc != DECLINED) return rc;
    }
    return OK;
}

// Runs hook until a module returns something other than DECLINED.
int run_first(request_rec *r, size_t offset) {
    for (int i = 0; i < g_host.nmodules; i++) {
        hook_fn fn = *reinterpret_cast<hook_fn *>(reinterpret_cast<char *>(g_host.modules[i]) + offset);
        if (!fn) continue;
        int rc = fn(r);
        // Here OK ends the walk too: the first module that claims the request settles it, and
        // later ones are not asked.
        if (rc != DECLINED) return rc;
    }
    return DECLINED;
}

int section_matches(const host_section *sec, const request_rec *r) {
    switch (sec->kind) {
    case SECTION_LOCATION: return strncmp(r->uri, sec->path, strlen(sec->path)) == 0;
    case SECTION_DIRECTORY: return r->filename && strncmp(r->filename, sec->path, strlen(sec->path)) == 0;
    default: {
        // Only the last path component meets the pattern: for "/srv/www/a.html" that is "a.html".
        // Without a filename nothing matches.
        const char *base = r->filename ? strrchr(r->filename, '/') : nullptr;
        return base && fnmatch(sec->path, base + 1, 0) == 0;
    }
    }
}

// The last matching section decides SetHandler and the directory configs.
void apply_sections(request_rec *r) {
    const host_server *hs = static_cast<const host_server *>(r->server->host_private);
    for (host_section *sec = hs->sections; sec; sec = sec->next) {
        if (!section_matches(sec, r)) continue;
        // A matching section without a handler leaves an earlier section's handler standing, while
        // the directory config below is replaced on each match.
        if (sec->handler) r->handler = sec->handler;
        r->per_dir_config = sec->dir_config;
    }
}

// The first handler record named name (exact, then "major/*"), or null.
const handler_rec *find_handler(const char *name, int wildcard) {
    size_t major = strcspn(name, "/");
    for (int i = 0; i < g_host.nmodules; i++) {
        for (const handler_rec *h = g_host.modules[i]->handlers; h && h->content_type; h++) {
            if (!wildcard && strcasecmp(h->content_type, name) == 0) return h;
            if (wildcard && name[major] == '/' && strncasecmp(h->content_type, name, major) == 0 &&
                strcmp(h->content_type + major, "/*") == 0)
                return h;
        }
    }
    return nullptr;
}

// The handler name: handler, else content type without parameters.
const char *handler_name(request_rec *r) {
    if (r->handler) return r->handler;
    if (!r->content_type) return nullptr;
    size_t n = strcspn(r->content_type, "; \t");
    return ap_pstrndup(r->pool, r->content_type, static_cast<int>(n));
}

} // namespace

// The module handler that would serve r, or null for the default handler.
const handler_rec *host_find_handler(request_rec *r) {
    const char *name = handler_name(r);
    if (!name) return nullptr;
    // The exact pass covers all modules before the wildcard pass starts, so an exact record in a
    // late module beats a wildcard in an early one.
    const handler_rec *h = find_handler(name, 0);
    return h ? h : find_handler(name, 1);
}

#define HOOK(field) offsetof(module, field)

// Translation, sections, access, type checkers and fix-ups.  OK or a status.
int host_map_request(request_rec *r) {
    int rc = run_first(r, HOOK(translate_handler));
    if (rc != DECLINED && rc != OK) return rc;
    // A URI that does not start with a slash has no path to append to the document root, so
    // filename stays as it was.
    if (rc == DECLINED && r->uri[0] == '/') {
        const host_server *hs = static_cast<const host_server *>(r->server->host_private);
        r->filename = ap_pstrcat(r->pool, hs->document_root ? hs->document_root : "", r->uri, nullptr);
    }
    // Must follow translation, since directory and file sections compare r->filename, and precede
    // the hooks below, which then see the chosen per_dir_config.
    apply_sections(r);
    if ((rc = run_all(r, HOOK(header_parser))) != OK) return rc;
    if ((rc = run_all(r, HOOK(access_checker))) != OK) return rc;
    rc = run_first(r, HOOK(type_checker));
    if (rc != OK && rc != DECLINED) return rc;
    if (rc == DECLINED && !r->content_type && r->filename) r->content_type = host_mime_type(r->filename);
    return run_all(r, HOOK(fixer_upper));
}

// Runs the chosen handler.  OK/DONE, or a status for the host to answer.
int host_invoke_handler(request_rec *r) {
    const char *name = handler_name(r);
    if (name) {
        for (int wildcard = 0; wildcard < 2; wildcard++) {
            const handler_rec *h = find_handler(name, wildcard);
            if (!h) continue;
            // A handler that declines in the exact pass still leaves the wildcard pass its turn.
            int rc = h->handler(r);
            if (rc != DECLINED) return rc;
        }
        // An explicitly set handler that is missing or declined is an error; a name taken from the
        // content type falls through to the default handler.
        if (r->handler) {
            ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, r->server, "handler \"%s\" not found for: %s",
                         r->handler, r->filename ? r->filename : r->uri);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    return host_default_handler(r);
}

// The whole life of a parsed request after the head: hooks, handler,
// error answer, logs.  The handler's result.
int host_process_request(request_rec *r) {
    const host_server *hs = static_cast<const host_server *>(r->server->host_private);
    // The request gets its own copy, so variables added while serving it do not stay in the
    // server's table.
    r->subprocess_env = ap_copy_table(r->pool, hs->env);
    int rc = run_all(r, HOOK(post_read_request));
    if (rc == OK) rc = host_map_request(r);
    if (rc == OK) rc = host_invoke_handler(r);
    if (rc != OK && rc != DONE && rc != DECLINED) {
        // Once body bytes are out, an error page can no longer replace them; giving up keep-alive
        // makes the connection close after this response.
        if (!r->sent_bodyct)
            host_send_error(r, rc);
        else
            r->connection->keepalive = -1;
    }
    host_finish_request(r);
    run_all(r, HOOK(logger));
    host_log_transfer(r);
    return rc;
}

// Ends the response: flushes, closes chunking, drains the unread body.
void host_finish_request(request_rec *r) {
    conn_rec *c = r->connection;
    // Covers a handler that returned without sending any body.
    if (!r->sent_bodyct && !c->aborted) ap_send_http_header(r);
    if (!c->aborted && buff_finish_chunks(c->client, host_trailer_lines(r)) < 0) c->aborted = 1;
    // Draining comes after the flush, so the client has its answer before the server waits for the
    // rest of the body.
    if (c->keepalive == 1 && !c->aborted && host_drain_body(r) < 0) c->keepalive = -1;
}

extern "C" {

// The lookup runs the mapping hooks but no handler; its outcome is left in rn->status for
// ap_run_sub_req. The record lives in a sub-pool of the parent's pool.
request_rec *ap_sub_req_lookup_uri(const char *new_uri, const request_rec *r) {
    pool *p = ap_make_sub_pool(r->pool);
    request_rec *rn = host_new_request(r->connection, p);
    rn->server = r->server;
    rn->main = const_cast<request_rec *>(r);
    rn->method = "GET";
    rn->method_number = 0;
    rn->protocol = r->protocol;
    rn->proto_num = r->proto_num;
    rn->hostname = r->hostname;
    rn->request_time = r->request_time;
    rn->the_request = r->the_request;
    rn->headers_in = r->headers_in;
    rn->subprocess_env = r->subprocess_env ? ap_copy_table(p, r->subprocess_env) : ap_make_table(p, 4);
    rn->per_dir_config = r->server->lookup_defaults;
    // State 2 means the body is finished: the sub-request reads end of body at once and cannot
    // consume the parent's from the shared connection.
    host_req(rn)->body_state = 2;
    const char *target = new_uri;
    if (target[0] != '/') {
        const char *slash = strrchr(r->uri, '/');
        // Relative to "/a/b.html", the slash is at 2 and dir is 3, so "c.html" becomes
        // "/a/c.html".
        int dir = slash ? static_cast<int>(slash - r->uri) + 1 : 0;
        target = ap_pstrcat(p, ap_pstrndup(p, r->uri, dir), new_uri, nullptr);
    }
    int rc = host_parse_uri(rn, target);
    if (rc == 0) rc = host_map_request(rn);
    if (rc == 0) rc = host_lookup_status(rn);
    rn->status = rc == 0 ? HTTP_OK : rc;
    return rn;
}

int ap_run_sub_req(request_rec *r) {
    // A failed lookup is returned as is, without running a handler. Finishing and logging the
    // response stay with the parent request.
    if (r->status != HTTP_OK) return r->status;
    int rc = host_invoke_handler(r);
    return rc == DONE ? OK : rc;
}

void ap_destroy_sub_req(request_rec *r) {
    // The pool holds r itself, so neither r nor anything allocated from it may be used afterwards.
    if (r) ap_destroy_pool(r->pool);
}

int ap_is_initial_req(request_rec *r) {
    return !r->main && !r->prev;
}

const char *ap_get_server_name(request_rec *r) {
    return r->server->server_hostname ? r->server->server_hostname : "localhost";
}

unsigned ap_get_server_port(const request_rec *r) {
    if (r->server->port) return r->server->port;
    // Without a configured port, the one the client connected to is used, converted from network
    // byte order; zero falls back to the default.
    unsigned port = ntohs(r->connection->local_addr.sin_port);
    return port ? port : DEFAULT_HTTP_PORT;
}

} // extern "C"
