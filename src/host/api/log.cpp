// The error log (time and level per line) and the transfer log, in Common
// Log Format or as LogFormat says.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *const level_names[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};

void write_all(int fd, const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

int open_log(pool *p, const char *name) {
    const char *path = ap_server_root_relative(p, name);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ap_note_cleanups_for_fd(p, fd);
    return fd;
}

// The transfer log's date for second t; formatted once per second, as most
// requests in a row fall in the same one.
const char *log_date(time_t t) {
    static time_t cached = -1;
    static char buf[40];
    if (t != cached) {
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S %z", &tm);
        cached = t;
    }
    return buf;
}

} // namespace

// Opens ErrorLog and TransferLog for the configuration in p; a log that
// can't be opened is reported on stderr and left out.
void host_log_open(pool *p) {
    g_host.error_fd = 2;
    if (g_host.error_log) {
        int fd = open_log(p, g_host.error_log);
        if (fd >= 0)
            g_host.error_fd = fd;
        else
            fprintf(stderr, "tessil-httpd: could not open error log file %s: %s\n", g_host.error_log,
                    strerror(errno));
    }
    g_host.transfer_fd = -1;
    if (g_host.transfer_log) {
        g_host.transfer_fd = open_log(p, g_host.transfer_log);
        if (g_host.transfer_fd < 0)
            fprintf(stderr, "tessil-httpd: could not open transfer log file %s: %s\n", g_host.transfer_log,
                    strerror(errno));
    }
}

void host_log_raw(int level, const char *msg) {
    char line[HUGE_STRING_LEN];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm);
    int n = snprintf(line, sizeof line, "[%s] [%s] %s\n", date, level_names[level & 7], msg);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    write_all(g_host.error_fd ? g_host.error_fd : 2, line, static_cast<size_t>(n));
}

namespace {

// The Common Log Format: the transfer log's line without a LogFormat.
const char *const common_log_format = "%h %l %u %t \"%r\" %>s %b";

// A line of the transfer log being put together, cut where it would not fit.
struct log_line {
    char text[HUGE_STRING_LEN];
    size_t length;
};

void put_raw(log_line *l, const char *s, size_t n) {
    size_t room = sizeof l->text - 1 - l->length;
    if (n > room) n = room;
    memcpy(l->text + l->length, s, n);
    l->length += n;
}

// A value from the request or the client, escaped so that it can neither
// end the line nor a quoted field; none is "-".
void put_value(log_line *l, const char *s) {
    if (!s || !*s) return put_raw(l, "-", 1);
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        char escaped[8];
        if (c == '"' || c == '\\')
            snprintf(escaped, sizeof escaped, "\\%c", c);
        else if (c < 0x20 || c == 0x7F)
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
        else
            escaped[0] = static_cast<char>(c), escaped[1] = '\0';
        put_raw(l, escaped, strlen(escaped));
    }
}

void put_number(log_line *l, long v) {
    char digits[24];
    put_raw(l, digits, static_cast<size_t>(snprintf(digits, sizeof digits, "%ld", v)));
}

// One item of the format after its '%' (and its {argument}, when given).
void put_item(log_line *l, request_rec *r, char item, const char *arg) {
    conn_rec *c = r->connection;
    switch (item) {
    case 'h': return put_value(l, c->remote_ip);
    case 'l': return put_raw(l, "-", 1);
    case 'u': return put_value(l, c->user);
    case 't':
        put_raw(l, "[", 1);
        put_value(l, log_date(r->request_time));
        return put_raw(l, "]", 1);
    case 'r': return put_value(l, r->the_request);
    case 's': return put_number(l, r->status);
    case 'b': return r->bytes_sent > 0 ? put_number(l, r->bytes_sent) : put_raw(l, "-", 1);
    case 'm': return put_value(l, r->method);
    case 'U': return put_value(l, r->uri);
    case 'q':
        if (r->args) put_raw(l, "?", 1);
        return r->args ? put_value(l, r->args) : (void)0;
    case 'T': return put_number(l, static_cast<long>(time(nullptr) - r->request_time));
    case 'n': return put_value(l, arg ? ap_table_get(r->notes, arg) : nullptr);
    case 'i': return put_value(l, arg ? ap_table_get(r->headers_in, arg) : nullptr);
    case 'o': return put_value(l, arg ? ap_table_get(r->headers_out, arg) : nullptr);
    case '%': return put_raw(l, "%", 1);
    default: return put_raw(l, "-", 1);
    }
}

} // namespace

// One transfer log line for r, as LogFormat says (else Common Log Format).
void host_log_transfer(request_rec *r) {
    if (g_host.transfer_fd < 0) return;
    log_line l;
    l.length = 0;
    char arg[256];
    for (const char *f = g_host.log_format ? g_host.log_format : common_log_format; *f; f++) {
        if (*f != '%' || !f[1]) {
            put_raw(&l, f, 1);
            continue;
        }
        f++;
        const char *name = nullptr;
        if (*f == '{') {
            const char *end = strchr(f, '}');
            if (!end) break;
            size_t n = static_cast<size_t>(end - f - 1);
            if (n >= sizeof arg) n = sizeof arg - 1;
            memcpy(arg, f + 1, n);
            arg[n] = '\0';
            name = arg;
            f = end + 1;
        }
        if (*f == '>' && f[1]) f++; // %>s: the final status, the only one here
        put_item(&l, r, *f, name);
    }
    l.text[l.length++] = '\n';
    write_all(g_host.transfer_fd, l.text, l.length);
}

extern "C" void ap_log_error(const char *file, int line, int level, const server_rec *s, const char *fmt,
                             ...) {
    (void)file;
    (void)line;
    int saved = errno;
    int limit = s && s->loglevel >= 0 ? s->loglevel
                : g_host.main_server  ? g_host.main_server->loglevel
                                      : APLOG_WARNING;
    // Notices (start, stop, configuration read) are always kept, as in the
    // servers this one follows; LogLevel bounds the others.
    if ((level & 7) > limit && (level & 7) != APLOG_NOTICE) return;
    char msg[HUGE_STRING_LEN];
    int off = 0;
    if (!(level & APLOG_NOERRNO) && saved)
        off = snprintf(msg, sizeof msg, "(%d)%s: ", saved, strerror(saved));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg + off, sizeof msg - off, fmt, ap);
    va_end(ap);
    host_log_raw(level, msg);
    errno = saved;
}
