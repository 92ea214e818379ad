/*
 * http_side.cpp: HTTP/1.1 keep-alive requests in, the fixed answer out.
 * Request bodies announced with Content-Length are read and discarded.
 */
#include <string.h>
#include <strings.h>

#include "backend.h"

namespace {

const char bad_request[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char head_too_large[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char not_implemented[] =
    "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/* What the head of one request asks for. */
struct request_head {
    int is_head;     /**< 1: method HEAD, no body in the answer */
    int minor;       /**< HTTP/1.x minor version */
    int wants_close; /**< 1: Connection names close */
    int wants_keep;  /**< 1: Connection names keep-alive */
    int is_chunked;  /**< 1: a Transfer-Encoding was sent */
    uint64_t length; /**< Content-Length, bytes */
};

void refuse(connection &c, const char *text, size_t n) {
    queue_output(c, text, n);
    c.close_after = 1;
}

int has_token(const char *value, size_t n, const char *token) {
    size_t t = strlen(token);
    for (size_t i = 0; i + t <= n; i++)
        if (strncasecmp(value + i, token, t) == 0) return 1;
    return 0;
}

/* Parses a decimal Content-Length: 1, or 0 when it is not a number. */
int parse_length(const char *value, size_t n, uint64_t *out) {
    while (n > 0 && (*value == ' ' || *value == '\t')) value++, n--;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) n--;
    if (n == 0 || n > 18) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (value[i] < '0' || value[i] > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    *out = v;
    return 1;
}

/* Applies one header line; 0 when the line is malformed. */
int read_header_line(const char *line, size_t n, request_head &h) {
    const char *colon = static_cast<const char *>(memchr(line, ':', n));
    if (!colon || colon == line) return 0;
    size_t name = static_cast<size_t>(colon - line);
    const char *value = colon + 1;
    size_t vn = n - name - 1;
    if (name == 14 && strncasecmp(line, "content-length", 14) == 0) return parse_length(value, vn, &h.length);
    if (name == 17 && strncasecmp(line, "transfer-encoding", 17) == 0) h.is_chunked = 1;
    if (name == 10 && strncasecmp(line, "connection", 10) == 0) {
        h.wants_close |= has_token(value, vn, "close");
        h.wants_keep |= has_token(value, vn, "keep-alive");
    }
    return 1;
}

/* Parses a request head ending in CRLF CRLF; 0 when it is malformed. */
int parse_head(const char *p, size_t n, request_head &h) {
    const char *eol = static_cast<const char *>(memmem(p, n, "\r\n", 2));
    const char *sp1 = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(eol - p)));
    if (!sp1) return 0;
    const char *version = static_cast<const char *>(memrchr(p, ' ', static_cast<size_t>(eol - p)));
    if (version == sp1 || eol - version != 9 || strncmp(version + 1, "HTTP/1.", 7) != 0 || version[8] < '0' ||
        version[8] > '9')
        return 0;
    h.minor = version[8] - '0';
    h.is_head = sp1 - p == 4 && memcmp(p, "HEAD", 4) == 0;
    const char *end = p + n - 2; // the final empty line
    for (const char *line = eol + 2; line < end;) {
        const char *next =
            static_cast<const char *>(memmem(line, static_cast<size_t>(end + 2 - line), "\r\n", 2));
        if (!read_header_line(line, static_cast<size_t>(next - line), h)) return 0;
        line = next + 2;
    }
    return 1;
}

/* Answers one complete request head. */
void answer_request(connection &c, const answers &a, const char *p, size_t n) {
    request_head h = {};
    if (!parse_head(p, n, h)) return refuse(c, bad_request, sizeof bad_request - 1);
    if (h.is_chunked) return refuse(c, not_implemented, sizeof not_implemented - 1);
    int keep = h.minor >= 1 ? !h.wants_close : h.wants_keep && !h.wants_close;
    const answer &chosen = !keep ? a.http_close : h.minor >= 1 ? a.http_keep : a.http_keep10;
    queue_output(c, chosen.bytes.data(), h.is_head ? chosen.head_length : chosen.bytes.size());
    c.body_left = h.length;
    c.close_after = !keep;
}

/* Answers every complete request in p; *used tells how much was consumed. */
void parse_requests(connection &c, const answers &a, const char *p, size_t n, size_t *used) {
    size_t at = 0;
    while (at < n && !c.close_after) {
        if (c.body_left > 0) {
            size_t k = c.body_left < n - at ? static_cast<size_t>(c.body_left) : n - at;
            at += k;
            c.body_left -= k;
            continue;
        }
        const char *end = static_cast<const char *>(memmem(p + at, n - at, "\r\n\r\n", 4));
        if (!end) break;
        size_t head = static_cast<size_t>(end + 4 - (p + at));
        answer_request(c, a, p + at, head);
        at += head;
    }
    *used = c.close_after ? n : at;
}

} // namespace

/* Consumes n received bytes; the answers are queued, not sent.  0 always:
 * a bad request is answered with an error and close_after. */
int feed_http(connection &c, const answers &a, const char *data, size_t n) {
    size_t used = 0;
    if (c.input.empty()) {
        parse_requests(c, a, data, n, &used);
        if (used < n) c.input.assign(data + used, n - used);
    } else {
        c.input.append(data, n);
        parse_requests(c, a, c.input.data(), c.input.size(), &used);
        c.input.erase(0, used);
    }
    if (c.input.size() > HTTP_HEAD_LIMIT && !c.close_after) {
        c.input.clear();
        refuse(c, head_too_large, sizeof head_too_large - 1);
    }
    return 0;
}
