// The request body: Content-Length and chunked bodies, 100-continue, and
// draining what the handler left unread.
#include "host.h"

#include <string.h>

#define DRAIN_LIMIT (1024L * 1024L) /* bytes drained to keep a connection; more closes it */

namespace {

void send_continue(request_rec *r) {
    host_request *hr = host_req(r);
    if (!r->expecting_100 || hr->sent_continue) return; // expecting_100 is set for HTTP/1.1 and up only
    hr->sent_continue = 1;
    static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!r->sent_bodyct) buff_send_raw(r->connection->client, line, sizeof line - 1);
}

// Hex chunk size with optional extensions.  The size, or -1.
long parse_chunk_size(const char *s) {
    long n = 0;
    int digits = 0;
    for (int v; (v = host_hex_value(static_cast<unsigned char>(*s))) >= 0; s++, digits++) {
        if (n > (0x7fffffffffffffffL >> 4)) return -1;
        n = n * 16 + v;
    }
    while (*s == ' ' || *s == '\t') s++;
    if (!digits || (*s && *s != ';')) return -1;
    return n;
}

long body_failed(request_rec *r) {
    host_req(r)->body_state = -1;
    r->connection->keepalive = -1;
    return -1;
}

// Starts the next chunk: 1 data follows, 0 last chunk read, -1 the client
// went, -2 bad framing.  Every framing line ends in CR LF: a server that
// also took a bare LF would read another body than one that does not.
// "Name: value": a line without a colon or with an empty name is dropped.
void keep_trailer(request_rec *r, char *line) {
    char *colon = strchr(line, ':');
    if (!colon || colon == line) return;
    *colon = '\0';
    const char *value = colon + 1 + strspn(colon + 1, " \t");
    host_request *hr = host_req(r);
    if (!hr->trailers_in) hr->trailers_in = ap_make_table(r->pool, 4);
    ap_table_addn(hr->trailers_in, line, value);
}

int next_chunk(request_rec *r) {
    BUFF *b = r->connection->client;
    char *line;
    if (host_req(r)->chunk_left == -2) { // CRLF after the previous chunk's data
        int n = buff_getline_crlf(b, &line, HOST_LINE_LIMIT, r->pool);
        if (n == -1) return -1;
        if (n != 0) return -2;
    }
    int n = buff_getline_crlf(b, &line, HOST_LINE_LIMIT, r->pool);
    if (n == -1) return -1;
    if (n < 0) return -2;
    long size = parse_chunk_size(line);
    if (size < 0) return -2;
    if (size > 0) {
        host_req(r)->chunk_left = size;
        return 1;
    }
    for (int i = 0; i <= HOST_FIELD_LIMIT; i++) { // trailers, kept for a handler that forwards them
        n = buff_getline_crlf(b, &line, HOST_LINE_LIMIT, r->pool);
        if (n == -1) return -1;
        if (n < 0) return -2;
        if (n == 0) return 0;
        keep_trailer(r, line);
    }
    return -2;
}

long read_chunked(request_rec *r, char *buffer, int bufsiz) {
    host_request *hr = host_req(r);
    if (hr->chunk_left <= 0) {
        int rc = next_chunk(r);
        if (rc == -2) hr->body_status = HTTP_BAD_REQUEST;
        if (rc < 0) return body_failed(r);
        if (rc == 0) {
            hr->body_state = 2;
            return 0;
        }
    }
    long want = bufsiz < hr->chunk_left ? bufsiz : hr->chunk_left;
    long got = buff_read(r->connection->client, buffer, want);
    if (got <= 0) return body_failed(r);
    hr->chunk_left -= got;
    if (hr->chunk_left == 0) hr->chunk_left = -2;
    r->read_length += got;
    return got;
}

} // namespace

extern "C" const table *ap_request_trailers(request_rec *r) {
    return host_req(r)->trailers_in;
}

extern "C" {

int ap_setup_client_block(request_rec *r, int read_policy) {
    host_request *hr = host_req(r);
    r->read_body = read_policy;
    if (hr->body_state != 0) return 0;
    if (r->read_chunked && read_policy == REQUEST_CHUNKED_ERROR) return HTTP_LENGTH_REQUIRED;
    if ((r->read_chunked || r->remaining > 0) && read_policy == REQUEST_NO_BODY)
        return HTTP_REQUEST_ENTITY_TOO_LARGE;
    unsigned long limit = ap_get_limit_req_body(r);
    if (!r->read_chunked && limit > 0 && (unsigned long)r->remaining > limit) return HTTP_REQUEST_ENTITY_TOO_LARGE;
    hr->body_state = (r->read_chunked || r->remaining > 0) ? 1 : 2;
    return 0;
}

int ap_should_client_block(request_rec *r) {
    host_request *hr = host_req(r);
    if (hr->body_state != 1 || r->read_length > 0) return 0;
    send_continue(r);
    return 1;
}

long ap_get_client_block(request_rec *r, char *buffer, int bufsiz) {
    host_request *hr = host_req(r);
    if (hr->body_state == 0) ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (hr->body_state == 2) return 0;
    if (hr->body_state < 0 || bufsiz <= 0 || r->connection->aborted) return -1;
    send_continue(r);
    if (r->read_chunked) return read_chunked(r, buffer, bufsiz);
    long want = bufsiz < r->remaining ? bufsiz : r->remaining;
    long got = buff_read(r->connection->client, buffer, want);
    if (got <= 0) return body_failed(r);
    r->remaining -= got;
    r->read_length += got;
    if (r->remaining == 0) hr->body_state = 2;
    return got;
}

unsigned long ap_get_limit_req_body(const request_rec *r) {
    return r->server->limit_req_body > 0 ? (unsigned long)r->server->limit_req_body : 0;
}

// A body the client framed badly is its request's failure (400), as the
// handler that discards it first answers; any other failure only ends the
// connection after the answer.
int ap_discard_request_body(request_rec *r) {
    int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc) return rc;
    if (host_drain_body(r) < 0) {
        r->connection->keepalive = -1;
        return host_req(r)->body_status ? host_req(r)->body_status : OK;
    }
    return OK;
}

} // extern "C"

// Reads and drops what is left of the body so the next request can follow.
// 0 when the connection may go on, -1 when it must close.
int host_drain_body(request_rec *r) {
    host_request *hr = host_req(r);
    if (hr->body_state == 2) return 0;
    if (hr->body_state == 0 && !r->read_chunked && r->remaining == 0) return 0;
    if (hr->body_state < 0) return -1;
    // The client waits for "100 Continue" that no one asked for: it may never send.
    if (r->expecting_100 && !hr->sent_continue) return -1;
    if (!r->read_chunked && r->remaining > DRAIN_LIMIT) return -1;
    if (hr->body_state == 0) hr->body_state = 1;
    char sink[4096];
    for (long total = 0; total <= DRAIN_LIMIT;) {
        long n = ap_get_client_block(r, sink, sizeof sink);
        if (n == 0) return 0;
        if (n < 0) return -1;
        total += n;
    }
    return -1;
}
