// The request head: request line, header fields, target and the checks that
// decide 400/411/414/417/501/505 before any module sees the request.
#include "host.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace {

// Byte classes of the head, looked up rather than searched for: every
// method, field name and host name goes through them.
struct byte_class {
    bool in[256] = {};
    constexpr byte_class(const char *extra) {
        for (int c = '0'; c <= '9'; c++) in[c] = true;
        for (int c = 'a'; c <= 'z'; c++) in[c] = in[c - 'a' + 'A'] = true;
        for (; *extra; extra++) in[static_cast<unsigned char>(*extra)] = true;
    }
};

constexpr byte_class token_bytes("!#$%&'*+-.^_`|~");
constexpr byte_class host_bytes("-._[]:");

int is_tchar(unsigned char c) {
    return token_bytes.in[c];
}

// Length of the token at s (0 when none).
int token_length(const char *s) {
    int n = 0;
    while (is_tchar(static_cast<unsigned char>(s[n]))) n++;
    return n;
}

// "HTTP/M.N" into proto_num; 0 or an HTTP status.
int parse_protocol(request_rec *r, const char *p) {
    if (strncmp(p, "HTTP/", 5) != 0) return HTTP_BAD_REQUEST;
    const char *d = p + 5;
    int major = 0, minor = 0, nd = 0;
    for (; isdigit(static_cast<unsigned char>(*d)) && nd < 3; d++, nd++) major = major * 10 + (*d - '0');
    if (nd == 0 || *d++ != '.') return HTTP_BAD_REQUEST;
    for (nd = 0; isdigit(static_cast<unsigned char>(*d)) && nd < 3; d++, nd++)
        minor = minor * 10 + (*d - '0');
    if (nd == 0 || *d) return HTTP_BAD_REQUEST;
    if (major != 1) return major == 0 ? HTTP_BAD_REQUEST : HTTP_VERSION_NOT_SUPPORTED;
    r->proto_num = 1000 + minor;
    r->protocol = const_cast<char *>(p);
    return 0;
}

int method_number(const char *m) {
    static const char *const names[] = {"GET",     "PUT",     "POST",  "DELETE",
                                        "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    for (int i = 0; i < 8; i++)
        if (strcmp(m, names[i]) == 0) return i;
    return 26;
}

// Host header into r->hostname: lower case, without port.  0 or 400.
int parse_host(request_rec *r, const char *host) {
    char *h = ap_pstrdup(r->pool, host);
    char *end = h;
    if (*end == '[') {
        end = strchr(h, ']');
        if (!end) return HTTP_BAD_REQUEST;
        end++;
    } else {
        while (*end && *end != ':') end++;
    }
    if (*end == ':') {
        for (const char *d = end + 1; *d; d++)
            if (!isdigit(static_cast<unsigned char>(*d))) return HTTP_BAD_REQUEST;
    } else if (*end) {
        return HTTP_BAD_REQUEST;
    }
    *end = '\0';
    for (char *c = h; *c; c++) {
        if (!host_bytes.in[static_cast<unsigned char>(*c)]) return HTTP_BAD_REQUEST;
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    }
    r->hostname = h;
    return 0;
}

// Content-Length: only digits, no overflow.  The value, or -1.
long parse_length(const char *v) {
    long n = 0;
    if (!*v) return -1;
    for (; *v; v++) {
        if (!isdigit(static_cast<unsigned char>(*v))) return -1;
        if (n > (0x7fffffffffffffffL - 9) / 10) return -1;
        n = n * 10 + (*v - '0');
    }
    return n;
}

int named(const char *key, size_t length, const char *literal) {
    return strncasecmp(key, literal, length) == 0;
}

// The fields the checks look at, with how often each came: one walk of
// the head instead of a lookup and a count for each.
struct head_fields {
    const char *host = nullptr, *transfer_encoding = nullptr, *content_length = nullptr, *expect = nullptr;
    int hosts = 0, transfer_encodings = 0, content_lengths = 0;
};

void note_field(const char **first, int *count, const char *value) {
    if (!*first) *first = value;
    if (count) ++*count;
}

head_fields find_head_fields(const table *t) {
    head_fields f;
    const array_header *a = ap_table_elts(t);
    const table_entry *e = reinterpret_cast<const table_entry *>(a->elts);
    for (int i = 0; i < a->nelts; i++) {
        const char *key = e[i].key;
        if (!key) continue;
        size_t n = strlen(key);
        if (n == 4 && named(key, n, "Host"))
            note_field(&f.host, &f.hosts, e[i].val);
        else if (n == 6 && named(key, n, "Expect"))
            note_field(&f.expect, nullptr, e[i].val);
        else if (n == 14 && named(key, n, "Content-Length"))
            note_field(&f.content_length, &f.content_lengths, e[i].val);
        else if (n == 17 && named(key, n, "Transfer-Encoding"))
            note_field(&f.transfer_encoding, &f.transfer_encodings, e[i].val);
    }
    return f;
}

// Request body framing; 0 or an HTTP status.
int check_body(request_rec *r, const head_fields &f) {
    const char *te = f.transfer_encoding, *cl = f.content_length;
    if (te && cl) return HTTP_BAD_REQUEST;
    if (te) {
        if (f.transfer_encodings > 1 || strcasecmp(te, "chunked") != 0) return HTTP_NOT_IMPLEMENTED;
        r->read_chunked = 1;
    }
    if (cl) {
        long n = parse_length(cl);
        if (n < 0 || f.content_lengths > 1) return HTTP_BAD_REQUEST;
        r->remaining = n;
    }
    return 0;
}

} // namespace

// A request record on c's server, allocated in p.
request_rec *host_new_request(conn_rec *c, pool *p) {
    request_rec *r = static_cast<request_rec *>(ap_pcalloc(p, sizeof(request_rec)));
    r->host_private = ap_pcalloc(p, sizeof(host_request));
    r->pool = p;
    r->connection = c;
    r->server = c->server;
    r->status = HTTP_OK;
    r->headers_in = ap_make_table(p, 16);
    r->headers_out = ap_make_table(p, 8);
    r->err_headers_out = ap_make_table(p, 2);
    r->notes = ap_make_table(p, 8); // a forwarded request leaves up to five for the log
    r->subprocess_env = nullptr;
    r->request_config = host_make_conf_vector(p);
    r->per_dir_config = r->server->lookup_defaults;
    r->path_info = const_cast<char *>(""); // no extra path unless a module sets one
    r->protocol = const_cast<char *>("HTTP/1.0");
    r->proto_num = 1000;
    return r;
}

// Splits the request line (owned by r's pool).  0, or 400/505.
int host_parse_request_line(request_rec *r, char *line) {
    r->the_request = ap_pstrdup(r->pool, line);
    r->request_time = time(nullptr);
    int n = token_length(line);
    if (n == 0 || line[n] != ' ') return HTTP_BAD_REQUEST;
    line[n] = '\0';
    r->method = line;
    r->method_number = method_number(line);
    r->header_only = strcmp(line, "HEAD") == 0;
    char *target = line + n + 1;
    char *sp = strchr(target, ' ');
    if (!sp || sp == target) return HTTP_BAD_REQUEST;
    *sp = '\0';
    int rc = parse_protocol(r, sp + 1);
    if (rc) return rc;
    for (const char *c = target; *c; c++)
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7f) return HTTP_BAD_REQUEST;
    return host_parse_uri(r, target);
}

// One "Name: value" line into headers_in.  0, or 400.
int host_parse_header_line(request_rec *r, char *line, int *fields) {
    if (++*fields > r->server->limit_req_fields) return HTTP_BAD_REQUEST;
    int n = token_length(line);
    if (n == 0 || line[n] != ':') return HTTP_BAD_REQUEST;
    line[n] = '\0';
    char *v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    char *end = v + strlen(v);
    while (end > v && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
    for (const char *c = v; *c; c++)
        if ((static_cast<unsigned char>(*c) < 0x20 && *c != '\t') || *c == 0x7f) return HTTP_BAD_REQUEST;
    ap_table_addn(r->headers_in, line, v);
    return 0;
}

// Checks after the last header line.  0, or an HTTP status.
int host_check_request(request_rec *r) {
    head_fields f = find_head_fields(r->headers_in);
    const char *host = f.host;
    if (f.hosts > 1) return HTTP_BAD_REQUEST;
    if (r->proto_num >= 1001 && !host) return HTTP_BAD_REQUEST;
    if (host && !r->hostname) {
        int rc = parse_host(r, host);
        if (rc) return rc;
    }
    int rc = check_body(r, f);
    if (rc) return rc;
    const char *expect = f.expect;
    if (expect && r->proto_num >= 1001) {
        if (strcasecmp(expect, "100-continue") != 0) return HTTP_EXPECTATION_FAILED;
        r->expecting_100 = 1;
    }
    return 0;
}

// The value of hex digit c, or -1.
int host_hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = tolower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// %-decodes s in place.  0, or 400 for a bad escape or an encoded NUL.
int host_decode_path(char *s) {
    char *d = s;
    for (; *s; s++) {
        if (*s != '%') {
            *d++ = *s;
            continue;
        }
        int hi = host_hex_value(static_cast<unsigned char>(s[1]));
        int lo = hi < 0 ? -1 : host_hex_value(static_cast<unsigned char>(s[2]));
        if (lo < 0 || (hi == 0 && lo == 0)) return HTTP_BAD_REQUEST;
        *d++ = static_cast<char>(hi * 16 + lo);
        s += 2;
    }
    *d = '\0';
    return 0;
}

// Resolves "." and ".." segments of an absolute path and merges repeated
// slashes, in place.  0, or -1
// when ".." would climb above the root.
int host_normalize_path(char *s) {
    char *d = s; // s[0] is '/'
    const char *p = s;
    while (*p) {
        // p is at a '/'; look at the segment after it
        const char *seg = p + 1;
        const char *next = strchr(seg, '/');
        size_t len = next ? static_cast<size_t>(next - seg) : strlen(seg);
        if (len == 0) {
            // Empty segments merge: "/app//WEB-INF/x" must meet the same URL
            // mappings as "/app/WEB-INF/x", or it would be served as a file.
            if (!next) *d++ = '/';
        } else if (len == 1 && seg[0] == '.') {
            if (!next) *d++ = '/';
        } else if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            if (d == s) return -1;
            while (d > s && *--d != '/') {}
            if (!next) *d++ = '/';
        } else {
            *d++ = '/';
            memmove(d, seg, len);
            d += len;
        }
        if (!next) break;
        p = next;
    }
    if (d == s) *d++ = '/';
    *d = '\0';
    return 0;
}

// unparsed_uri, uri (decoded, normalized), args and, for an absolute
// target, hostname.  0, or 400.
int host_parse_uri(request_rec *r, const char *target) {
    r->unparsed_uri = ap_pstrdup(r->pool, target);
    if (strcmp(target, "*") == 0) {
        r->uri = r->unparsed_uri;
        return strcmp(r->method, "OPTIONS") == 0 ? 0 : HTTP_BAD_REQUEST;
    }
    const char *path = target;
    if (strncasecmp(target, "http://", 7) == 0 || strncasecmp(target, "https://", 8) == 0) {
        const char *h = strchr(target, ':') + 3;
        path = h + strcspn(h, "/?");
        if (path == h || parse_host(r, ap_pstrndup(r->pool, h, static_cast<int>(path - h))))
            return HTTP_BAD_REQUEST;
        if (*path != '/') path = *path ? ap_pstrcat(r->pool, "/", path, nullptr) : "/";
    }
    if (*path != '/') return HTTP_BAD_REQUEST;
    const char *q = strchr(path, '?');
    r->args = q ? ap_pstrdup(r->pool, q + 1) : nullptr;
    char *uri = q ? ap_pstrndup(r->pool, path, static_cast<int>(q - path)) : ap_pstrdup(r->pool, path);
    if (host_decode_path(uri) || host_normalize_path(uri)) return HTTP_BAD_REQUEST;
    r->uri = uri;
    return 0;
}
