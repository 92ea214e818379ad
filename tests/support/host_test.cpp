// Test support: the server's records without the server.
#include "host_test.h"
#include "host.h"

extern "C" {

// Builds the server's records around sockets, so that the server's own reader can run on a request
// head without a server. The record from host_test_server is what test_connection ties a
// descriptor to. A head then goes one of two ways: host_test_request copies it into the client's
// input buffer, while host_test_read_head sends it through a socket pair. host_test_finish ends
// the response on the request's connection.
pool *host_test_pool(void) {
    return ap_make_sub_pool(nullptr);
}

server_rec *host_test_server(pool *p, module *m) {
    // Added before the server record is made, so that the module is known when its configuration
    // is due.
    if (m) host_add_module(m);
    server_rec *s = host_make_server(p, 0);
    s->server_hostname = ap_pstrdup(p, "localhost");
    s->port = 80;
    static_cast<host_server *>(s->host_private)->document_root = "/nonexistent";
    return s;
}

} // extern "C"

#include <dirent.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {

int host_test_open_descriptors(void) {
    // Entries are counted, so ".", ".." and the directory's own descriptor are included: compare
    // two counts, don't read one alone.
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) count++;
    if (dir) closedir(dir);
    return count;
}

// A connection record on s whose client is fd, as the server builds it.
static conn_rec *test_connection(pool *p, server_rec *s, int fd) {
    BUFF *b = buff_create(p, 1);
    conn_rec *c = static_cast<conn_rec *>(ap_pcalloc(p, sizeof(conn_rec)));
    c->pool = p;
    c->server = c->base_server = s;
    c->client = b;
    c->remote_ip = ap_pstrdup(p, "127.0.0.1");
    c->local_ip = ap_pstrdup(p, "127.0.0.1");
    c->remote_addr.sin_family = AF_INET;
    c->remote_addr.sin_port = htons(40000);
    c->remote_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Copies family and address; the port is then replaced, so this must come first.
    c->local_addr = c->remote_addr;
    c->local_addr.sin_port = htons(s->port);
    buff_attach(b, fd, c);
    return c;
}

// The head arrives as if in one receive: the server's own reader takes it
// from the buffer, and anything after it (a body) from client_fd.
request_rec *host_test_request(pool *p, server_rec *s, int client_fd, const char *head) {
    conn_rec *c = test_connection(p, s, client_fd);
    size_t len = strlen(head);
    if (len > HOST_IN_SIZE) return nullptr;
    memcpy(c->client->in, head, len);
    c->client->in_end = static_cast<int>(len);
    request_rec *r = host_new_request(c, ap_make_sub_pool(p));
    if (host_read_head(r) != 0) return nullptr;
    // A copy, so what a request sets does not reach the server's table.
    r->subprocess_env = ap_copy_table(r->pool, static_cast<host_server *>(s->host_private)->env);
    return r;
}

int host_test_read_head(pool *p, server_rec *s, const char *head, size_t len, request_rec **out) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return -2;
    int rc = -2;
    size_t sent = 0;
    while (sent < len) {
        // Nothing reads fds[0] yet, so a blocking send of a large head would hang; here it stops
        // short and rc stays -2.
        ssize_t n = send(fds[1], head + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Closing the sending side gives the reader an end of file after the last byte, so a cut-off
    // head can't leave it waiting.
    if (sent == len && shutdown(fds[1], SHUT_WR) == 0) {
        request_rec *r = host_new_request(test_connection(p, s, fds[0]), p);
        // Set before the read, so the caller has the request even when the head is refused.
        if (out) *out = r;
        rc = host_read_head(r);
    }
    close(fds[0]);
    close(fds[1]);
    return rc;
}

void host_test_finish(request_rec *r) {
    conn_rec *c = r->connection;
    if (!r->sent_bodyct && !c->aborted) ap_send_http_header(r);
    // Checked again, as sending the header may itself have aborted the connection.
    if (!c->aborted && buff_finish_chunks(c->client, host_trailer_lines(r)) < 0) c->aborted = 1;
}

} // extern "C"
