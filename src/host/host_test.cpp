// Test support: the server's records without the server.
#include "host_test.h"
#include "host.h"

extern "C" {

pool *host_test_pool(void) { return ap_make_sub_pool(nullptr); }

server_rec *host_test_server(pool *p, module *m) {
    if (m) host_add_module(m);
    server_rec *s = host_make_server(p, 0);
    s->server_hostname = ap_pstrdup(p, "localhost");
    s->port = 80;
    static_cast<host_server *>(s->host_private)->document_root = "/nonexistent";
    return s;
}

}  // extern "C"
