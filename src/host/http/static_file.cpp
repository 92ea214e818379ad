// The default handler: files under DocumentRoot.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct mime_entry {
    const char *ext;
    const char *type;
};

const mime_entry mime_types[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "text/xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"jsp", "text/plain"},
};

// Status for a failed stat or open: 404 or 403.
int errno_status(int err) {
    return (err == EACCES || err == EPERM) ? HTTP_FORBIDDEN : HTTP_NOT_FOUND;
}

// Resolves r->filename to a regular file (index.html for a directory).
// 0 with st filled, HTTP_MOVED_PERMANENTLY for a directory named without
// its slash, or 403/404.
int resolve_file(request_rec *r, struct stat *st) {
    if (!r->filename) return HTTP_NOT_FOUND;
    if (stat(r->filename, st) < 0) return errno_status(errno);
    if (S_ISDIR(st->st_mode)) {
        size_t n = strlen(r->uri);
        if (n == 0 || r->uri[n - 1] != '/') return HTTP_MOVED_PERMANENTLY;
        r->filename = ap_pstrcat(r->pool, r->filename, "index.html", nullptr);
        if (stat(r->filename, st) < 0) return errno == ENOENT ? HTTP_FORBIDDEN : errno_status(errno);
        r->content_type = host_mime_type(r->filename);
    }
    return S_ISREG(st->st_mode) ? 0 : HTTP_FORBIDDEN;
}

int redirect_to_directory(request_rec *r) {
    const char *loc = ap_psprintf(r->pool, "http://%s:%u%s/%s%s", ap_get_server_name(r),
                                  ap_get_server_port(r), r->uri, r->args ? "?" : "", r->args ? r->args : "");
    if (strpbrk(loc, "\r\n")) return HTTP_BAD_REQUEST;
    ap_table_setn(r->err_headers_out, "Location", loc);
    return HTTP_MOVED_PERMANENTLY;
}

// Copies size bytes of fd to the client: small files through the output
// buffer (so they leave with the header), larger ones with sendfile.  0, or
// -1 on failure.
int send_body(request_rec *r, int fd, off_t size) {
    BUFF *b = r->connection->client;
    if (b->chunked || size <= HOST_OUT_SIZE - b->out_len) {
        long block_size = size < HOST_OUT_SIZE ? static_cast<long>(size) : HOST_OUT_SIZE;
        char *block = size > 0 ? static_cast<char *>(ap_palloc(r->pool, block_size)) : nullptr;
        for (off_t left = size; left > 0;) {
            long n = read(fd, block, left < block_size ? left : block_size);
            if (n <= 0) {
                // The header promised every byte: a short body must not pass for whole.
                ap_log_error(APLOG_MARK, APLOG_ERR, r->server, "read of %s failed", r->filename);
                r->connection->aborted = 1;
                return -1;
            }
            if (ap_rwrite(block, static_cast<int>(n), r) < 0) return -1;
            left -= n;
        }
        return 0;
    }
    if (ap_rflush(r) < 0) return -1;
    off_t off = 0;
    while (off < size) {
        ssize_t n = sendfile(b->fd, fd, &off, size - off);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && buff_wait_writable(b)) continue;
        r->connection->aborted = 1;
        return -1;
    }
    // Counted as ap_rwrite counts: a sub-request's bytes are its main request's too.
    r->bytes_sent += size;
    request_rec *top = host_top(r);
    if (top != r) top->bytes_sent += size;
    return 0;
}

} // namespace

const char *host_mime_type(const char *filename) {
    const char *dot = strrchr(filename, '.');
    const char *slash = strrchr(filename, '/');
    if (dot && (!slash || dot > slash)) {
        for (const mime_entry &m : mime_types)
            if (strcasecmp(dot + 1, m.ext) == 0) return m.type;
    }
    return "text/plain";
}

// What the default handler would answer: 0 when it can serve the file.
int host_lookup_status(request_rec *r) {
    if (host_find_handler(r)) return 0;
    if (r->handler) return HTTP_NOT_FOUND;
    struct stat st;
    int rc = resolve_file(r, &st);
    return rc == HTTP_MOVED_PERMANENTLY ? 0 : rc;
}

int host_default_handler(request_rec *r) {
    // A chunked body is read first, as Apache's handler reads any: only
    // reading it tells a badly framed one (400) from a good one.
    if (r->read_chunked) {
        int rc = ap_discard_request_body(r);
        if (rc) return rc;
    }
    if (strcmp(r->method, "OPTIONS") == 0) {
        ap_table_setn(r->headers_out, "Allow", "GET, HEAD, OPTIONS");
        ap_table_setn(r->headers_out, "Content-Length", "0");
        ap_send_http_header(r);
        return OK;
    }
    if (strcmp(r->method, "GET") != 0 && strcmp(r->method, "HEAD") != 0) return HTTP_METHOD_NOT_ALLOWED;
    struct stat st;
    int rc = resolve_file(r, &st);
    if (rc == HTTP_MOVED_PERMANENTLY) return redirect_to_directory(r);
    if (rc) return rc;
    int fd = open(r->filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_status(errno);
    r->mtime = st.st_mtime;
    ap_table_setn(r->headers_out, "Content-Length",
                  ap_psprintf(r->pool, "%lld", static_cast<long long>(st.st_size)));
    ap_table_setn(r->headers_out, "Last-Modified", host_http_date(r->pool, st.st_mtime));
    r->status = HTTP_OK;
    ap_send_http_header(r);
    if (!host_top(r)->header_only) send_body(r, fd, st.st_size);
    close(fd);
    return OK;
}
