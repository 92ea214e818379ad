// The response: header, keep-alive decision and buffered body output.
#include "host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace {

// 1 when s holds no CR or LF (and so may go into a header line).
int header_safe(const char *s) {
    return s && !strpbrk(s, "\r\n");
}

void put(BUFF *b, const char *s) {
    buff_write(b, s, static_cast<long>(strlen(s)));
}

// A decimal number, without formatted printing (every keep-alive response).
void put_number(BUFF *b, long v) {
    char digits[24];
    int i = sizeof digits;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (v < 0) digits[--i] = '-';
    buff_write(b, digits + i, static_cast<long>(sizeof digits - i));
}

void put_header(BUFF *b, const char *name, const char *value) {
    put(b, name);
    put(b, ": ");
    put(b, value);
    put(b, "\r\n");
}

// Headers the host writes itself and never copies from a module.
int host_owned(const char *name) {
    static const char *const owned[] = {"Date", "Server", "Connection", "Keep-Alive", "Transfer-Encoding"};
    for (const char *o : owned)
        if (strcasecmp(name, o) == 0) return 1;
    return 0;
}

// A response of this status has no body: what a handler writes for it is
// dropped, or the client would read it as the next response.
int bodiless(int status) {
    return status < 200 || status == 204 || status == 304;
}

// Neither has a 1xx or 204 response a length: it has no body at all.  A
// 304's length would have to be the 200's, which the host can't know; a
// cache that takes another one for the resource's is misled, so none goes.
int skipped(const char *name, int skip_type, int status) {
    if (skip_type && strcasecmp(name, "Content-Type") == 0) return 1;
    return bodiless(status) && strcasecmp(name, "Content-Length") == 0;
}

void put_table(BUFF *b, const table *t, int skip_type, int status) {
    const array_header *a = ap_table_elts(t);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    for (int i = 0; i < a->nelts; i++) {
        if (!e[i].key || !*e[i].key || !e[i].val || host_owned(e[i].key)) continue;
        if (skipped(e[i].key, skip_type, status)) continue;
        if (!header_safe(e[i].key) || !header_safe(e[i].val) || strchr(e[i].key, ':')) continue;
        put_header(b, e[i].key, e[i].val);
    }
}

int drops_connection(int status) {
    switch (status) {
    case 400:
    case 408:
    case 411:
    case 413:
    case 414:
    case 500:
    case 501:
    case 503: return 1;
    default: return 0;
    }
}

// Whether the request's Connection header names token.
int connection_has(const request_rec *r, const char *token) {
    const char *v = ap_table_get(r->headers_in, "Connection");
    if (!v) return 0;
    size_t n = strlen(token);
    for (const char *p = v; (p = strcasestr(p, token)); p += n) {
        int starts = p == v || p[-1] == ',' || p[-1] == ' ' || p[-1] == '\t';
        char after = p[n];
        if (starts && (after == '\0' || after == ',' || after == ' ' || after == '\t')) return 1;
    }
    return 0;
}

const char *status_line_of(const request_rec *r) {
    const char *sl = r->status_line;
    if (sl && header_safe(sl) && strlen(sl) > 3 && atoi(sl) == r->status && sl[3] == ' ') return sl;
    return ap_get_status_line(r->status);
}

} // namespace

// Decides keep-alive and body framing for the response of top request r
// with status/headers of h.  1 chunked body, 0 otherwise; sets keepalive.
static int decide_framing(request_rec *r, request_rec *h, BUFF *b) {
    conn_rec *c = r->connection;
    server_rec *s = r->server;
    int status = h->status;
    int no_body = r->header_only || bodiless(status);
    int has_length = ap_table_get(h->headers_out, "Content-Length") != nullptr;
    int ka = !c->aborted && s->keep_alive > 0 && !drops_connection(status) && !g_stop &&
             (s->keep_alive_max <= 0 || c->keepalives + 1 < s->keep_alive_max) &&
             !connection_has(r, "close") && (r->proto_num >= 1001 || connection_has(r, "keep-alive"));
    int chunked = 0;
    if (ka && !no_body && !has_length) {
        if (r->proto_num >= 1001)
            chunked = 1;
        else
            ka = 0;
    }
    c->keepalive = ka ? 1 : -1;
    if (!ka) {
        put(b, "Connection: close\r\n");
        return 0;
    }
    int left = s->keep_alive_max > 0 ? s->keep_alive_max - c->keepalives - 1 : 100;
    put(b, "Keep-Alive: timeout=");
    put_number(b, s->keep_alive_timeout);
    put(b, ", max=");
    put_number(b, left);
    put(b, "\r\n");
    if (r->proto_num < 1001) put(b, "Connection: Keep-Alive\r\n");
    if (chunked) put(b, "Transfer-Encoding: chunked\r\n");
    return chunked;
}

// Writes the head of the response of top with the status and headers of h.
static void write_head(request_rec *top, request_rec *h) {
    BUFF *b = top->connection->client;
    put(b, "HTTP/1.1 ");
    put(b, status_line_of(h));
    put(b, "\r\nDate: ");
    put(b, host_current_date(top->request_time ? top->request_time : time(nullptr)));
    put(b, "\r\nServer: ");
    put(b, ap_get_server_version());
    put(b, "\r\n");
    const char *type = h->content_type;
    if (!type && h->status != 204 && h->status != 304) type = ap_table_get(h->headers_out, "Content-Type");
    put_table(b, h->headers_out, 1, h->status);
    put_table(b, h->err_headers_out, 1, h->status);
    if (type && header_safe(type)) put_header(b, "Content-Type", type);
    int chunked = decide_framing(top, h, b);
    put(b, "\r\n");
    top->chunked = chunked;
    if (chunked) {
        b->chunked = 1;
        b->chunk_start = b->out_len;
    }
}

extern "C" {

// A sub-request's head is its own, unless its main request set an error
// status: then the sub-request is that error's page, and the main
// request's head goes out (as an error document keeps its error).
void ap_send_http_header(request_rec *r) {
    request_rec *top = host_top(r);
    if (r->sent_bodyct || top->sent_bodyct) {
        r->sent_bodyct = 1;
        return;
    }
    request_rec *head = r;
    if (r != top && ap_is_HTTP_ERROR(top->status))
        head = top;
    else if (r != top)
        top->status = r->status;
    r->sent_bodyct = 1;
    top->sent_bodyct = 1;
    if (top->connection->aborted) return;
    write_head(top, head);
}

// The head of a 101: the connection is the tunnel's from here on, so it
// has no framing, no keep-alive and no type of its own.
int ap_send_upgrade_header(request_rec *r, const char *protocol) {
    request_rec *top = host_top(r);
    conn_rec *c = top->connection;
    if (top->sent_bodyct || c->aborted || !header_safe(protocol)) return -1;
    top->sent_bodyct = r->sent_bodyct = 1;
    top->status = 101;
    c->keepalive = -1;
    BUFF *b = c->client;
    put(b, "HTTP/1.1 101 Switching Protocols\r\nDate: ");
    put(b, host_current_date(top->request_time ? top->request_time : time(nullptr)));
    put(b, "\r\nServer: ");
    put(b, ap_get_server_version());
    put(b, "\r\n");
    put_table(b, top->headers_out, 1, 101);
    put_header(b, "Upgrade", protocol);
    put(b, "Connection: Upgrade\r\n\r\n");
    if (buff_flush(b) < 0) {
        c->aborted = 1;
        return -1;
    }
    return 0;
}

// Only a chunked body has a last chunk to carry trailers in.
int ap_add_trailer(request_rec *r, const char *name, const char *value) {
    request_rec *top = host_top(r);
    if (!top->sent_bodyct || !top->chunked || !header_safe(name) || !header_safe(value)) return 0;
    host_request *hr = host_req(top);
    if (!hr->trailers_out) hr->trailers_out = ap_make_table(top->pool, 4);
    ap_table_add(hr->trailers_out, name, value);
    return 1;
}

int ap_client_socket(conn_rec *c) {
    return c->client->fd;
}

long ap_client_buffered(conn_rec *c, char *buffer, long n) {
    BUFF *b = c->client;
    long avail = b->in ? b->in_end - b->in_pos : 0;
    long take = n < avail ? n : avail;
    if (take <= 0) return 0;
    memcpy(buffer, b->in + b->in_pos, take);
    b->in_pos += static_cast<int>(take);
    return take;
}

int ap_rwrite(const void *buf, int nbyte, request_rec *r) {
    if (nbyte <= 0) return 0;
    request_rec *top = host_top(r);
    conn_rec *c = top->connection;
    if (c->aborted) return -1;
    if (!r->sent_bodyct) ap_send_http_header(r);
    if (top->header_only || bodiless(top->status)) return nbyte;
    if (buff_write(c->client, static_cast<const char *>(buf), nbyte) < 0) {
        c->aborted = 1;
        return -1;
    }
    r->bytes_sent += nbyte;
    if (r != top) top->bytes_sent += nbyte;
    return nbyte;
}

int ap_rputs(const char *str, request_rec *r) {
    return str ? ap_rwrite(str, static_cast<int>(strlen(str)), r) : 0;
}

int ap_rputc(int c, request_rec *r) {
    char ch = static_cast<char>(c);
    return ap_rwrite(&ch, 1, r) < 0 ? -1 : c;
}

int ap_vrprintf(request_rec *r, const char *fmt, va_list vlist) {
    char small[HUGE_STRING_LEN];
    va_list copy;
    va_copy(copy, vlist);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < sizeof small) return ap_rwrite(small, n, r);
    char *big = ap_pvsprintf(r->pool, fmt, vlist);
    return ap_rwrite(big, static_cast<int>(strlen(big)), r);
}

int ap_rprintf(request_rec *r, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = ap_vrprintf(r, fmt, ap);
    va_end(ap);
    return n;
}

// 0, or -1 when the client is gone.
int ap_rflush(request_rec *r) {
    conn_rec *c = host_top(r)->connection;
    if (c->aborted) return -1;
    return buff_flush(c->client) < 0 ? -1 : 0;
}

} // extern "C"

const char *host_trailer_lines(request_rec *r) {
    const table *t = host_req(r)->trailers_out;
    if (!t || ap_is_empty_table(t)) return nullptr;
    const array_header *a = ap_table_elts(t);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    char *lines = const_cast<char *>("");
    for (int i = 0; i < a->nelts; i++)
        if (e[i].key) lines = ap_pstrcat(r->pool, lines, e[i].key, ": ", e[i].val, "\r\n", nullptr);
    return lines;
}
