// One client connection: requests in order, keep-alive, virtual hosts.
#include "host.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

int addr_matches(const server_rec *s, const struct sockaddr_in *local) {
    const host_server *hs = static_cast<const host_server *>(s->host_private);
    for (int i = 0; i < hs->naddrs; i++) {
        const host_vaddr *a = &hs->addrs[i];
        if ((a->addr == htonl(INADDR_ANY) || a->addr == local->sin_addr.s_addr) &&
            (a->port == 0 || a->port == ntohs(local->sin_port)))
            return 1;
    }
    return 0;
}

int name_matches(const server_rec *s, const char *host) {
    if (s->server_hostname && strcasecmp(s->server_hostname, host) == 0) return 1;
    const char *const *names = reinterpret_cast<const char *const *>(s->names->elts);
    for (int i = 0; i < s->names->nelts; i++)
        if (fnmatch(names[i], host, FNM_CASEFOLD) == 0) return 1;
    return 0;
}

// Responses leave in whole writes; Nagle would hold back the last piece.
void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Whether the client may still be sending when the server closes: a refused
// head, a body left unread, or bytes already waiting.
int client_may_still_send(request_rec *r, int head_status) {
    const host_request *hr = host_req(r);
    const BUFF *b = r->connection->client;
    if (head_status || b->in_pos < b->in_end || hr->body_state == 1) return 1;
    return hr->body_state == 0 && (r->read_chunked || r->remaining > 0);
}

void answer_bad_head(request_rec *r, int status) {
    if (!r->method) r->method = "GET";
    if (!r->uri) r->uri = const_cast<char *>("/");
    if (!r->the_request) r->the_request = const_cast<char *>("-");
    if (!r->request_time) r->request_time = time(nullptr);
    r->connection->keepalive = -1;
    host_send_error(r, status);
    host_finish_request(r);
    host_log_transfer(r);
}

} // namespace

// Reads the request head into r.  0, an HTTP status to answer with, or -1
// when the client closed (or went silent) before a request began.
int host_read_head(request_rec *r) {
    BUFF *b = r->connection->client;
    char *line;
    int n;
    for (int blank = 0;; blank++) { // tolerate a few empty lines between requests
        n = buff_getline(b, &line, r->server->limit_req_line, r->pool);
        if (n != 0 || blank >= 4) break;
    }
    if (n == -1) return -1;
    if (n == -2) return HTTP_REQUEST_URI_TOO_LARGE;
    // A NUL inside the line makes the copy shorter than what was read.
    if (n == 0 || strlen(line) != static_cast<size_t>(n)) return HTTP_BAD_REQUEST;
    int rc = host_parse_request_line(r, line);
    if (rc) return rc;
    for (int fields = 0;;) {
        n = buff_getline(b, &line, r->server->limit_req_fieldsize, r->pool);
        if (n < 0) return n == -2 ? HTTP_BAD_REQUEST : HTTP_REQUEST_TIME_OUT;
        if (n == 0) break;
        if (strlen(line) != static_cast<size_t>(n)) return HTTP_BAD_REQUEST;
        if ((rc = host_parse_header_line(r, line, &fields))) return rc;
    }
    return host_check_request(r);
}

// The server chosen by the connection's local address: the first virtual
// host that names it, else the main server.
static server_rec *server_for_address(const struct sockaddr_in *local) {
    server_rec *main = g_host.main_server;
    for (server_rec *s = main ? main->next : nullptr; s; s = s->next)
        if (addr_matches(s, local)) return s;
    return main;
}

void host_choose_vhost(request_rec *r) {
    conn_rec *c = r->connection;
    if (!r->hostname || !g_host.main_server || !c->server->is_virtual) return;
    for (server_rec *s = g_host.main_server->next; s; s = s->next) {
        if (!addr_matches(s, &c->local_addr) || !name_matches(s, r->hostname)) continue;
        r->server = s;
        r->per_dir_config = s->lookup_defaults;
        return;
    }
}

// remote is the client's address as accept gave it; null to ask the socket.
conn_rec *host_new_connection(pool *p, server_rec *s, BUFF *b, int fd, const struct sockaddr_in *remote) {
    conn_rec *c = static_cast<conn_rec *>(ap_pcalloc(p, sizeof(conn_rec)));
    c->pool = p;
    c->base_server = s;
    c->client = b;
    socklen_t len = sizeof c->local_addr;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&c->local_addr), &len);
    if (remote) {
        c->remote_addr = *remote;
    } else {
        len = sizeof c->remote_addr;
        getpeername(fd, reinterpret_cast<struct sockaddr *>(&c->remote_addr), &len);
    }
    char ip[INET_ADDRSTRLEN];
    c->remote_ip = ap_pstrdup(p, inet_ntop(AF_INET, &c->remote_addr.sin_addr, ip, sizeof ip));
    c->local_ip = ap_pstrdup(p, inet_ntop(AF_INET, &c->local_addr.sin_addr, ip, sizeof ip));
    c->server = g_host.main_server ? server_for_address(&c->local_addr) : s;
    buff_attach(b, fd, c);
    return c;
}

void host_start_connection(conn_rec *c) {
    set_nodelay(c->client->fd);
}

// One request on c in pool p, which is cleared afterwards.  A host_next:
// another request may follow, or the connection closes, lingering when the
// client may still be sending.
int host_serve_request(conn_rec *c, pool *p) {
    c->user = nullptr; // set per request by an authenticating module, in its pool
    c->ap_auth_type = nullptr;
    request_rec *r = host_new_request(c, p);
    int rc = host_read_head(r);
    if (rc < 0) {
        ap_clear_pool(p);
        return HOST_NEXT_CLOSE;
    }
    if (rc) {
        answer_bad_head(r, rc);
    } else {
        buff_take_back(c->client, 0); // the head is read: a request that waits holds no buffer
        host_choose_vhost(r);
        host_process_request(r);
    }
    int again = c->keepalive == 1 && !c->aborted && !c->client->error && !g_stop && !g_restart;
    int next = again ? HOST_NEXT_REQUEST : client_may_still_send(r, rc) ? HOST_NEXT_LINGER : HOST_NEXT_CLOSE;
    ap_clear_pool(p);
    c->keepalives++;
    c->keptalive = 1;
    return next;
}

extern "C" const char *ap_get_remote_host(conn_rec *conn, void *, int type) {
    if (!conn->remote_host && g_host.hostname_lookups && type != REMOTE_NOLOOKUP) {
        char name[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&conn->remote_addr),
                        sizeof conn->remote_addr, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0)
            conn->remote_host = ap_pstrdup(conn->pool, name);
        else
            conn->remote_host = const_cast<char *>("");
    }
    const char *host = conn->remote_host && *conn->remote_host ? conn->remote_host : nullptr;
    if (host || type == REMOTE_HOST || type == REMOTE_DOUBLE_REV) return host;
    return conn->remote_ip;
}
