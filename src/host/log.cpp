// The error log (time and level per line) and the transfer log in Common
// Log Format.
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

// One Common Log Format line for r.
void host_log_transfer(request_rec *r) {
    if (g_host.transfer_fd < 0) return;
    char line[HUGE_STRING_LEN];
    const char *date = log_date(r->request_time);
    char req[2048];
    size_t j = 0;
    for (const char *s = r->the_request ? r->the_request : ""; *s && j + 4 < sizeof req; s++) {
        if (*s == '"' || *s == '\\') req[j++] = '\\';
        req[j++] = *s;
    }
    req[j] = '\0';
    char bytes[24] = "-";
    if (r->bytes_sent > 0) snprintf(bytes, sizeof bytes, "%ld", r->bytes_sent);
    conn_rec *c = r->connection;
    int n = snprintf(line, sizeof line, "%s - %s [%s] \"%s\" %d %s\n", c->remote_ip ? c->remote_ip : "-",
                     c->user ? c->user : "-", date, req, r->status, bytes);
    if (n > 0)
        write_all(g_host.transfer_fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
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
