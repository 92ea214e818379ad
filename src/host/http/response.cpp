// The response: header, keep-alive decision and buffered body output.
#include "host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <initializer_list>
#include <string_view>

namespace {

// 1 when s holds no CR or LF (and so may go into a header line).
int header_safe(const char *s) {
    return s && !strpbrk(s, "\r\n");
}

// Writes the pieces with one check of the output area's room where it has
// it: a head is a score of short strings, each a call and a check apart.
void put_pieces(BUFF *b, std::initializer_list<std::string_view> pieces) {
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    if (char *at = buff_room(b, static_cast<long>(total))) {
        for (std::string_view p : pieces) {
            memcpy(at, p.data(), p.size());
            at += p.size();
        }
        return;
    }
    for (std::string_view p : pieces) buff_write(b, p.data(), static_cast<long>(p.size()));
}

// A decimal number, without formatted printing (every keep-alive
// response), into digits; the view of them.
std::string_view decimal(char (&digits)[24], long v) {
    int i = sizeof digits;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (v < 0) digits[--i] = '-';
    return {digits + i, sizeof digits - i};
}

int named(std::string_view name, std::string_view literal) {
    return name.size() == literal.size() && strncasecmp(name.data(), literal.data(), literal.size()) == 0;
}

// Headers the host writes itself and never copies from a module.
int host_owned(std::string_view name) {
    switch (name.size()) {
    case 4: return named(name, "Date");
    case 6: return named(name, "Server");
    case 10: return named(name, "Connection") || named(name, "Keep-Alive");
    case 17: return named(name, "Transfer-Encoding");
    default: return 0;
    }
}

// A response of this status has no body: what a handler writes for it is
// dropped, or the client would read it as the next response.
int bodiless(int status) {
    return status < 200 || status == 204 || status == 304;
}

// Neither has a 1xx or 204 response a length: it has no body at all.  A
// 304's length would have to be the 200's, which the host can't know; a
// cache that takes another one for the resource's is misled, so none goes.
int skipped(std::string_view name, int skip_type, int status) {
    if (skip_type && named(name, "Content-Type")) return 1;
    return bodiless(status) && named(name, "Content-Length");
}

// A name with neither CR, LF nor colon and a value with neither CR nor LF
// go out; their lengths come from the same scans.  *has_length, when
// given, says whether t names a Content-Length, sent or not.
void put_table(BUFF *b, const table *t, int skip_type, int status, int *has_length = nullptr) {
    const array_header *a = ap_table_elts(t);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    for (int i = 0; i < a->nelts; i++) {
        const char *key = e[i].key, *val = e[i].val;
        if (!key || !*key || !val) continue;
        std::string_view name(key, strcspn(key, "\r\n:"));
        if (key[name.size()]) continue;
        if (has_length && named(name, "Content-Length")) *has_length = 1;
        if (host_owned(name) || skipped(name, skip_type, status)) continue;
        std::string_view value(val, strcspn(val, "\r\n"));
        if (val[value.size()]) continue;
        put_pieces(b, {name, ": ", value, "\r\n"});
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

int digit(char c) {
    return c >= '0' && c <= '9';
}

// A module's own status line, when it is of the status sent.
const char *status_line_of(const request_rec *r) {
    const char *sl = r->status_line;
    if (sl && digit(sl[0]) && digit(sl[1]) && digit(sl[2]) && sl[3] == ' ' &&
        (sl[0] - '0') * 100 + (sl[1] - '0') * 10 + (sl[2] - '0') == r->status && header_safe(sl))
        return sl;
    return ap_get_status_line(r->status);
}

std::string_view date_of(const request_rec *top) {
    return host_current_date(top->request_time ? top->request_time : time(nullptr));
}

} // namespace

// Decides keep-alive and body framing for the response of top request r
// with status/headers of h.  1 chunked body, 0 otherwise; sets keepalive.
static int decide_framing(request_rec *r, request_rec *h, BUFF *b, int has_length) {
    conn_rec *c = r->connection;
    server_rec *s = r->server;
    int status = h->status;
    int no_body = r->header_only || bodiless(status);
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
        put_pieces(b, {"Connection: close\r\n"});
        return 0;
    }
    int left = s->keep_alive_max > 0 ? s->keep_alive_max - c->keepalives - 1 : 100;
    char timeout[24], max[24];
    put_pieces(b, {"Keep-Alive: timeout=", decimal(timeout, s->keep_alive_timeout), ", max=",
                   decimal(max, left), "\r\n", r->proto_num < 1001 ? "Connection: Keep-Alive\r\n" : "",
                   chunked ? "Transfer-Encoding: chunked\r\n" : ""});
    return chunked;
}

// Writes the head of the response of top with the status and headers of h.
static void write_head(request_rec *top, request_rec *h) {
    BUFF *b = top->connection->client;
    put_pieces(b, {"HTTP/1.1 ", status_line_of(h), "\r\nDate: ", date_of(top),
                   "\r\nServer: ", ap_get_server_version(), "\r\n"});
    const char *type = h->content_type;
    if (!type && h->status != 204 && h->status != 304) type = ap_table_get(h->headers_out, "Content-Type");
    int has_length = 0;
    put_table(b, h->headers_out, 1, h->status, &has_length);
    put_table(b, h->err_headers_out, 1, h->status);
    if (type && header_safe(type)) put_pieces(b, {"Content-Type: ", type, "\r\n"});
    int chunked = decide_framing(top, h, b, has_length);
    put_pieces(b, {"\r\n"});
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
    put_pieces(b, {"HTTP/1.1 101 Switching Protocols\r\nDate: ", date_of(top),
                   "\r\nServer: ", ap_get_server_version(), "\r\n"});
    put_table(b, top->headers_out, 1, 101);
    put_pieces(b, {"Upgrade: ", protocol, "\r\nConnection: Upgrade\r\n\r\n"});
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
