// mod_hosttest: a test module that exercises the host operations through
// real requests.  Loaded by the end-to-end tests with LoadModule.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpd.h"

// Offers directives of several argument shapes, claims URIs under /hosttest/ and runs the
// operation named by the rest of the path, so that a client can judge the host by the response.
// Directive setters fill a per-server config while the configuration is read. At request time
// type_checker picks the handler name, and handler dispatches to an operation that reads that
// config and the request. The child hooks have no client to answer, so they append lines to a
// file. The records at the end are there for the loader to turn down.
extern "C" MODULE_VAR_EXPORT module hosttest_module;

namespace {

// Strings stay null until their directive is seen, which info prints as "(null)"; the label is the
// exception and starts as "main".
struct hosttest_config {
    const char *label; /**< HostTestLabel; tells servers apart */
    const char *take1;
    const char *take12a, *take12b;
    const char *take2a, *take2b;
    const char *raw;
    const char *iterated;  /**< ITERATE arguments joined with ',' */
    int flag;              /**< -1 unset */
    const char *mark_file; /**< child_init/child_exit lines go here */
};

hosttest_config *config_of(server_rec *s) {
    return static_cast<hosttest_config *>(ap_get_module_config(s->module_config, &hosttest_module));
}

// ap_pcalloc zeroes the struct, so just the fields whose unset value isn't zero are assigned. The
// flag starts at -1 because 0 already means off.
void *create_server_config(pool *p, server_rec *) {
    hosttest_config *c = static_cast<hosttest_config *>(ap_pcalloc(p, sizeof(hosttest_config)));
    c->flag = -1;
    c->label = "main";
    return c;
}

// Serves three directives and tells them apart by the name in the command record; a name that
// matches neither comparison is stored as take1.
const char *set_take1(cmd_parms *cmd, void *, const char *a) {
    hosttest_config *c = config_of(cmd->server);
    if (strcmp(cmd->cmd->name, "HostTestLabel") == 0)
        c->label = ap_pstrdup(cmd->pool, a);
    else if (strcmp(cmd->cmd->name, "HostTestMarkFile") == 0)
        c->mark_file = ap_server_root_relative(cmd->pool, a);
    else
        c->take1 = ap_pstrdup(cmd->pool, a);
    // A null return means success to the configuration reader; a string would be taken as an error
    // message.
    return nullptr;
}
const char *set_take12(cmd_parms *cmd, void *, const char *a, const char *b) {
    config_of(cmd->server)->take12a = ap_pstrdup(cmd->pool, a);
    // The second word is null when TAKE12 got one argument. "(none)" records that case, distinct
    // from the "(null)" that info shows when the directive was not used at all.
    config_of(cmd->server)->take12b = b ? ap_pstrdup(cmd->pool, b) : "(none)";
    return nullptr;
}
const char *set_take2(cmd_parms *cmd, void *, const char *a, const char *b) {
    config_of(cmd->server)->take2a = ap_pstrdup(cmd->pool, a);
    config_of(cmd->server)->take2b = ap_pstrdup(cmd->pool, b);
    return nullptr;
}
const char *set_flag(cmd_parms *cmd, void *, int on) {
    config_of(cmd->server)->flag = on;
    return nullptr;
}
const char *set_raw(cmd_parms *cmd, void *, const char *rest) {
    config_of(cmd->server)->raw = ap_pstrdup(cmd->pool, rest);
    return nullptr;
}
const char *add_iterated(cmd_parms *cmd, void *, const char *a) {
    hosttest_config *c = config_of(cmd->server);
    // ITERATE calls the setter once per word, so "a b c" builds up as "a", then "a,b", then
    // "a,b,c".
    c->iterated =
        c->iterated ? ap_pstrcat(cmd->pool, c->iterated, ",", a, nullptr) : ap_pstrdup(cmd->pool, a);
    return nullptr;
}
// Returns a message whatever the argument is, so using this directive makes the configuration fail
// with a text the test can look for.
const char *fail(cmd_parms *cmd, void *, const char *a) {
    return ap_psprintf(cmd->pool, "HostTestFail refused %s\n", a);
}

// The setters differ in signature but share one slot type in the command table. The server has to
// call them back with their real signature, which it picks from the argument kind in the same row.
template <class F>
cmd_func as_cmd(F f) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)(void)>(f));
}

// The argument kind in a row must match the setter's parameters, for instance TAKE2 with two
// strings and FLAG with an int. The row with a null name ends the table.
const command_rec commands[] = {
    {"HostTestTake1", as_cmd(set_take1), nullptr, RSRC_CONF, TAKE1, "one word"},
    {"HostTestLabel", as_cmd(set_take1), nullptr, RSRC_CONF, TAKE1, "a label"},
    {"HostTestMarkFile", as_cmd(set_take1), nullptr, RSRC_CONF, TAKE1, "a file"},
    {"HostTestTake12", as_cmd(set_take12), nullptr, RSRC_CONF, TAKE12, "host and optional port"},
    {"HostTestTake2", as_cmd(set_take2), nullptr, RSRC_CONF, TAKE2, "two words"},
    {"HostTestFlag", as_cmd(set_flag), nullptr, RSRC_CONF, FLAG, "a switch"},
    {"HostTestRaw", as_cmd(set_raw), nullptr, RSRC_CONF, RAW_ARGS, "anything"},
    {"HostTestIterate", as_cmd(add_iterated), nullptr, RSRC_CONF, ITERATE, "words"},
    {"HostTestFail", as_cmd(fail), nullptr, RSRC_CONF, TAKE1, "fails"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

void mark(server_rec *s, const char *what) {
    hosttest_config *c = config_of(s);
    if (!c || !c->mark_file) return;
    // O_APPEND puts a line at the current end of the file, so processes that share it don't
    // overwrite one another's lines.
    int fd = open(c->mark_file, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    char line[64];
    // snprintf returns the length it wanted to write, so the text has to fit: "child_init", a
    // space, a pid of up to 20 characters and the line feed take 32 of the 64 bytes.
    int n = snprintf(line, sizeof line, "%s %ld\n", what, static_cast<long>(getpid()));
    // The empty branch uses up the result of write; a failed mark is ignored and does not stop the
    // child.
    if (write(fd, line, static_cast<size_t>(n)) < 0) {}
    close(fd);
}

void init(server_rec *, pool *) {
    ap_add_version_component("HostTest/1.0");
}
void child_init(server_rec *s, pool *) {
    mark(s, "child_init");
}
void child_exit(server_rec *s, pool *) {
    mark(s, "child_exit");
}

// DECLINED leaves other URIs to the modules that follow, while OK settles the type here. The 10 is
// the length of "/hosttest/" and recurs in handler.
int type_checker(request_rec *r) {
    if (strncmp(r->uri, "/hosttest/", 10) != 0) return DECLINED;
    r->handler = "hosttest-handler";
    return OK;
}

// Finds the first name=value pair in the query string and copies the value undecoded. With
// "uri=/a&close=1", "uri" gives "/a". The '=' must follow the name directly, so a bare "close"
// counts as absent and gives null, while "close=" gives an empty string.
const char *arg(request_rec *r, const char *name) {
    if (!r->args) return nullptr;
    size_t n = strlen(name);
    for (const char *p = r->args; p; p = strchr(p, '&')) {
        // Stepping past the '&' also makes the next strchr look for a later separator; without it
        // the loop would stay on this one.
        if (*p == '&') p++;
        if (strncmp(p, name, n) == 0 && p[n] == '=') {
            const char *v = p + n + 1;
            return ap_pstrndup(r->pool, v, static_cast<int>(strcspn(v, "&")));
        }
    }
    return nullptr;
}

const char *show(const char *s) {
    return s ? s : "(null)";
}

// The content type is set before the header goes out, since later changes can't reach the client.
// The lines have the form name=value, and the request's header fields follow in table order,
// repeated names included.
int info(request_rec *r) {
    hosttest_config *c = config_of(r->server);
    r->content_type = "text/plain";
    ap_send_http_header(r);
    ap_rprintf(r, "method=%s\nuri=%s\nunparsed_uri=%s\nargs=%s\npath_info=%s\nprotocol=%s\n", r->method,
               r->uri, r->unparsed_uri, show(r->args), show(r->path_info), r->protocol);
    ap_rprintf(r, "server=%s:%u\nlabel=%s\nremote_host=%s\nremote_ip=%s\nremote_port=%d\n",
               ap_get_server_name(r), ap_get_server_port(r), c->label,
               show(ap_get_remote_host(r->connection, r->per_dir_config, REMOTE_HOST)),
               r->connection->remote_ip, ntohs(r->connection->remote_addr.sin_port));
    ap_rprintf(r, "user=%s\nauth_type=%s\nheader_only=%d\nrequest_time=%ld\n", show(r->connection->user),
               show(r->connection->ap_auth_type), r->header_only, static_cast<long>(r->request_time));
    ap_rprintf(r, "take1=%s\ntake12=%s %s\ntake2=%s %s\nflag=%d\nraw=%s\niterate=%s\n", show(c->take1),
               show(c->take12a), show(c->take12b), show(c->take2a), show(c->take2b), c->flag, show(c->raw),
               show(c->iterated));
    ap_rprintf(r, "env=%s\n", show(ap_table_get(r->subprocess_env, "HOSTTEST_VAR")));
    const array_header *a = ap_table_elts(r->headers_in);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    for (int i = 0; i < a->nelts; i++) ap_rprintf(r, "in: %s: %s\n", e[i].key, e[i].val);
    return OK;
}

// Reads the whole body before it answers, so the length can go into a header and a read error can
// still become a status.
int echo(request_rec *r, int policy) {
    int rc = ap_setup_client_block(r, policy);
    if (rc) return rc;
    // One byte gives memcpy and ap_rwrite a valid pointer when there is no body.
    char *body = static_cast<char *>(ap_palloc(r->pool, 1));
    long total = 0;
    if (ap_should_client_block(r)) {
        char buf[8192];
        long n;
        while ((n = ap_get_client_block(r, buf, sizeof buf)) > 0) {
            // A pool can't give back a single block, so the outgrown copies stay until the request
            // ends. Reads of 8192 and 100 bytes allocate 8192 and then 8292.
            char *grown = static_cast<char *>(ap_palloc(r->pool, static_cast<int>(total + n)));
            memcpy(grown, body, total);
            memcpy(grown + total, buf, n);
            body = grown;
            total += n;
        }
        if (n < 0) return HTTP_BAD_REQUEST;
    }
    r->content_type = "application/octet-stream";
    ap_table_set(r->headers_out, "X-Body-Length", ap_psprintf(r->pool, "%ld", total));
    ap_send_http_header(r);
    ap_rwrite(body, static_cast<int>(total), r);
    return OK;
}

// Header, "part1", flush; then waits for one body byte that the client
// sends only after it has seen part1.
int stream(request_rec *r) {
    ap_setup_client_block(r, REQUEST_CHUNKED_ERROR);
    ap_send_http_header(r);
    ap_rputs("part1;", r);
    ap_rflush(r);
    char c = '?';
    // Without a body the '?' stays and the reply ends in "part2:?;". If a body was announced but
    // its byte can't be read, the reply stops after part1.
    if (ap_should_client_block(r) && ap_get_client_block(r, &c, 1) != 1) return OK;
    ap_rprintf(r, "part2:%c;", c);
    return OK;
}

// Waits through the host for a socket nobody writes to: the wait ends at
// the server's Timeout, and the process serves other requests meanwhile.
int block(request_rec *r) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return HTTP_INTERNAL_SERVER_ERROR;
    ap_note_cleanups_for_socket(r->pool, fds[0]);
    ap_note_cleanups_for_socket(r->pool, fds[1]);
    ap_send_http_header(r);
    ap_rputs("before;", r);
    ap_rflush(r);
    // The timeout is in seconds and the wait takes milliseconds, so 300 becomes 300000.
    int ready = ap_wait_socket(fds[0], 0, 1000L * r->server->timeout);
    int wrote = ap_rputs("after;", r);
    // Both results go to the error log, so they can be checked even when the client has stopped
    // reading.
    ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, r->server, "hosttest block: wait=%d rputs=%d", ready,
                 wrote);
    return OK;
}

// Sets the connection's user as an authenticating module does, from the
// request pool.
int login(request_rec *r) {
    r->connection->user = ap_pstrdup(r->pool, "alice");
    r->connection->ap_auth_type = ap_pstrdup(r->pool, "Basic");
    // The reply then holds user=alice and auth_type=Basic, which a later request on the same
    // connection can be compared with.
    return info(r);
}

// Opens two sockets: the first closes with the request pool, the second's
// cleanup is withdrawn so it outlives the request.
int sockets(request_rec *r) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return HTTP_INTERNAL_SERVER_ERROR;
    ap_note_cleanups_for_socket(r->pool, fds[0]);
    ap_note_cleanups_for_socket(r->pool, fds[1]);
    ap_kill_cleanups_for_socket(r->pool, fds[1]);
    r->content_type = "text/plain";
    // The numbers let a later request to the fd operation in the same process ask which of the two
    // is still open.
    ap_rprintf(r, "%d %d", fds[0], fds[1]);
    return OK;
}

int fd_state(request_rec *r) {
    const char *fd = arg(r, "fd");
    int n = fd ? atoi(fd) : -1;
    // Requiring n above 2 keeps standard input, output and error out of reach, and also rejects a
    // missing or non-numeric argument, which gives -1 or 0.
    int open = n > 2 && fcntl(n, F_GETFD) != -1;
    r->content_type = "text/plain";
    ap_rputs(open ? "open" : "closed", r);
    // The state is reported before the close, so "fd=9&close=1" answers "open" for a descriptor
    // that it then closes.
    if (open && arg(r, "close")) close(n);
    return OK;
}

int subreq(request_rec *r) {
    const char *uri = arg(r, "uri");
    request_rec *sub = ap_sub_req_lookup_uri(uri ? uri : "/", r);
    // Sends the main header before the lookup status is examined, so that the branches below meet
    // a response already under way.
    if (arg(r, "after_header")) {
        r->content_type = "text/plain";
        ap_send_http_header(r);
        ap_rprintf(r, "main sub-status=%d;", sub->status);
    }
    if (sub->status != HTTP_OK) {
        // The status is copied because the subrequest record is gone after ap_destroy_sub_req.
        int status = sub->status;
        ap_destroy_sub_req(sub);
        // Once the header is out the status can't change to 502; a nonzero sent_bodyct tells that
        // case apart.
        if (r->sent_bodyct) return OK;
        r->content_type = "text/plain";
        r->status = 502;
        ap_send_http_header(r);
        ap_rprintf(r, "lookup status %d", status);
        return OK;
    }
    // The subrequest runs with the main request's path info and query string in place of those
    // from its own lookup.
    sub->path_info = r->path_info;
    sub->args = r->args;
    int rc = ap_run_sub_req(sub);
    ap_destroy_sub_req(sub);
    if (r->sent_bodyct) ap_rprintf(r, ";run=%d", rc);
    return rc;
}

int headers(request_rec *r) {
    // The value contains a line break, so a client can see whether X-Injected arrives as a field
    // of its own.
    ap_table_set(r->headers_out, "X-Split", "a\r\nX-Injected: yes");
    // ap_table_add keeps both cookies, where ap_table_set would replace the first with the second.
    ap_table_add(r->headers_out, "Set-Cookie", "a=1");
    ap_table_add(r->headers_out, "Set-Cookie", "b=2");
    r->status = 299;
    r->status_line = "299 Custom Text";
    r->content_type = "text/x-hosttest";
    ap_send_http_header(r);
    ap_rputs("headers", r);
    return OK;
}

int handler(request_rec *r) {
    // Paths assigned by SetHandler elsewhere (/assigned) are shorter than
    // the prefix: they name no operation.
    const char *what = strncmp(r->uri, "/hosttest/", 10) == 0 ? r->uri + 10 : "";
    if (strcmp(what, "info") == 0 || strncmp(what, "info/", 5) == 0) return info(r);
    if (strcmp(what, "echo") == 0) return echo(r, REQUEST_CHUNKED_ERROR);
    if (strcmp(what, "dechunk") == 0) return echo(r, REQUEST_CHUNKED_DECHUNK);
    if (strcmp(what, "stream") == 0) return stream(r);
    if (strcmp(what, "block") == 0) return block(r);
    if (strcmp(what, "login") == 0) return login(r);
    if (strcmp(what, "sockets") == 0) return sockets(r);
    if (strcmp(what, "fd") == 0) return fd_state(r);
    if (strcmp(what, "subreq") == 0) return subreq(r);
    if (strcmp(what, "headers") == 0) return headers(r);
    // "status?code=404" returns 404 without writing a response, which leaves the error answer to
    // the server; with no code it is 500.
    if (strcmp(what, "status") == 0)
        return arg(r, "code") ? atoi(arg(r, "code")) : HTTP_INTERNAL_SERVER_ERROR;
    return HTTP_NOT_FOUND;
}

// The name must equal the string that type_checker assigns, or the request won't reach handler.
const handler_rec handlers[] = {
    {"hosttest-handler", handler},
    {nullptr, nullptr},
};

} // namespace

extern "C" {

// The slots are positional: a null stands for a phase this module takes no part in, and adding or
// dropping one would shift the hooks after it.
struct module_struct hosttest_module = {
    STANDARD_MODULE_STUFF,
    init,
    nullptr,
    nullptr,
    create_server_config,
    nullptr,
    commands,
    handlers,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    type_checker,
    nullptr,
    nullptr,
    nullptr,
    child_init,
    child_exit,
    nullptr,
};

// Records the loader must refuse.
MODULE_VAR_EXPORT module hosttest_bad_magic_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    0,
    -1,
    __FILE__,
    nullptr,
    nullptr,
    0x12345678UL,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
// This record carries the expected cookie but a different major number, while the one above has
// the right major number and a wrong cookie, so the two exercise separate checks.
MODULE_VAR_EXPORT module hosttest_old_module = {
    19980101, 0,       -1,      __FILE__, nullptr, nullptr, MODULE_MAGIC_COOKIE,
    nullptr,  nullptr, nullptr, nullptr,  nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr, nullptr,  nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr, nullptr,
};

} // extern "C"
