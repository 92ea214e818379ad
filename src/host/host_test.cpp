// Test support: the server's records without the server.
#include "host_test.h"
#include "host.h"

extern "C" {

pool *host_test_pool(void) {
    return ap_make_sub_pool(nullptr);
}

server_rec *host_test_server(pool *p, module *m) {
    // Comes before the server is made, since host_make_server runs the create hooks only of
    // modules already listed.
    if (m) host_add_module(m);
    server_rec *s = host_make_server(p, 0);
    s->server_hostname = ap_pstrdup(p, "localhost");
    s->port = 80;
    static_cast<host_server *>(s->host_private)->document_root = "/nonexistent";
    return s;
}

} // extern "C"

#include <string.h>

extern "C" {

request_rec *host_test_request(pool *p, server_rec *s, int client_fd, const char *head) {
    // Zeroed, so lent stays 0 and buff_lend and buff_take_back leave the two buffers below alone;
    // they live as long as p.
    BUFF *b = static_cast<BUFF *>(ap_pcalloc(p, sizeof(BUFF)));
    b->in = static_cast<char *>(ap_palloc(p, HOST_IN_SIZE));
    b->out = static_cast<char *>(ap_palloc(p, HOST_OUT_SIZE));
    conn_rec *c = static_cast<conn_rec *>(ap_pcalloc(p, sizeof(conn_rec)));
    c->pool = p;
    c->server = c->base_server = s;
    c->client = b;
    c->remote_ip = ap_pstrdup(p, "127.0.0.1");
    c->local_ip = ap_pstrdup(p, "127.0.0.1");
    c->remote_addr.sin_family = AF_INET;
    c->remote_addr.sin_port = htons(40000);
    c->remote_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c->local_addr = c->remote_addr;
    c->local_addr.sin_port = htons(s->port);
    buff_attach(b, client_fd, c);
    request_rec *r = host_new_request(c, ap_make_sub_pool(p));
    // The head comes from the string, not from client_fd; a head that does not parse yields null.
    if (host_parse_request_head(r, head, strlen(head)) != 0) return nullptr;
    // A copy, so changes a request makes do not reach the server's table.
    r->subprocess_env = ap_copy_table(r->pool, static_cast<host_server *>(s->host_private)->env);
    return r;
}

void host_test_finish(request_rec *r) {
    conn_rec *c = r->connection;
    if (!r->sent_bodyct && !c->aborted) ap_send_http_header(r);
    // Flushes what is buffered even without chunking; in chunk mode it also adds the closing
    // chunk. aborted is tested again because a failed write sets it.
    if (!c->aborted && buff_finish_chunks(c->client) < 0) c->aborted = 1;
}

} // extern "C"
