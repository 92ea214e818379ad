/*
 * main.cpp: options, listening sockets and the epoll loop of the benchmark
 * backend.  One thread, level-triggered, loopback only.
 *
 *   bench-backend [--http PORT] [--srun PORT] [--size BYTES] [--lifetime SECONDS]
 *
 * Port 0 picks a free port.  Once listening it prints "http PORT" and
 * "srun PORT" lines on standard output; it ends on SIGTERM, SIGINT or when
 * the lifetime is over.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "backend.h"

namespace {

struct options {
    int http_port = -1; /**< -1: no HTTP side */
    int srun_port = -1; /**< -1: no runner side */
    long size = 100;    /**< body bytes */
    long lifetime = 0;  /**< seconds before exit; 0 runs until signalled */
};

volatile sig_atomic_t stopping = 0;
const uint64_t LISTENER = 1ull << 40;

void on_signal(int) {
    stopping = 1;
}

/* Reads a decimal option value in [low, high]; exits with usage on error. */
long number_arg(const char *flag, const char *text, long low, long high) {
    char *end = nullptr;
    long v = text ? strtol(text, &end, 10) : 0;
    if (!text || *text == 0 || *end != 0 || v < low || v > high) {
        fprintf(stderr, "bench-backend: bad value for %s (%ld to %ld)\n", flag, low, high);
        exit(2);
    }
    return v;
}

options parse_options(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; i += 2) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--http") == 0)
            o.http_port = static_cast<int>(number_arg(argv[i], value, 0, 65535));
        else if (strcmp(argv[i], "--srun") == 0)
            o.srun_port = static_cast<int>(number_arg(argv[i], value, 0, 65535));
        else if (strcmp(argv[i], "--size") == 0)
            o.size = number_arg(argv[i], value, 0, 64L << 20);
        else if (strcmp(argv[i], "--lifetime") == 0)
            o.lifetime = number_arg(argv[i], value, 0, 1L << 30);
        else {
            fprintf(stderr, "usage: bench-backend [--http PORT] [--srun PORT] [--size BYTES] "
                            "[--lifetime SECONDS]\n");
            exit(2);
        }
    }
    if (o.http_port < 0 && o.srun_port < 0) {
        fprintf(stderr, "bench-backend: give --http, --srun or both\n");
        exit(2);
    }
    return o;
}

/* A non-blocking socket listening on 127.0.0.1:port; *bound gets the port. */
int listen_on(int port, int *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 1024) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        fprintf(stderr, "bench-backend: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        exit(1);
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

/* The event loop's state. */
struct loop {
    int epoll_fd;                                   /**< the epoll instance */
    const answers *prepared;                        /**< answers for this body size */
    std::vector<std::unique_ptr<connection>> by_fd; /**< open connections by descriptor */
};

void close_connection(loop &l, connection &c) {
    int fd = c.fd;
    epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    l.by_fd[static_cast<size_t>(fd)].reset();
}

void accept_all(loop &l, int listener, int side) {
    for (int n = 0; n < 256; n++) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (l.by_fd.size() <= static_cast<size_t>(fd)) l.by_fd.resize(static_cast<size_t>(fd) + 1);
        auto c = std::make_unique<connection>();
        c->fd = fd;
        c->side = side;
        c->events = EPOLLIN;
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u64 = static_cast<uint64_t>(fd);
        if (epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &e) < 0) {
            close(fd);
            continue;
        }
        l.by_fd[static_cast<size_t>(fd)] = std::move(c);
    }
}

/* One read into a shared buffer; -1 when the connection must close. */
int read_once(loop &l, connection &c) {
    static char buffer[65536];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    size_t got = static_cast<size_t>(n);
    return c.side == SIDE_HTTP ? feed_http(c, *l.prepared, buffer, got)
                               : feed_srun(c, *l.prepared, buffer, got);
}

/* Handles readiness of a connection: read, send, then adjust the mask so a
 * peer that does not read its answers cannot make output grow unbounded. */
void serve(loop &l, connection &c, uint32_t ready) {
    if ((ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.close_after && read_once(l, c) < 0)
        return close_connection(l, c);
    if (flush_output(c) < 0 || (c.close_after && c.pending_bytes == 0)) return close_connection(l, c);
    uint32_t want = 0;
    if (c.pending_bytes < OUTPUT_LIMIT && !c.close_after) want |= EPOLLIN;
    if (c.pending_bytes > 0) want |= EPOLLOUT;
    if (want == c.events) return;
    epoll_event e = {};
    e.events = want;
    e.data.u64 = static_cast<uint64_t>(c.fd);
    epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
    c.events = want;
}

void add_listener(loop &l, int fd, int side) {
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = LISTENER | static_cast<uint64_t>(side) << 32 | static_cast<uint64_t>(fd);
    epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &e);
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void run_loop(loop &l, long lifetime) {
    double deadline = lifetime > 0 ? now_seconds() + static_cast<double>(lifetime) : 0;
    epoll_event events[256];
    while (!stopping && (deadline == 0 || now_seconds() < deadline)) {
        int n = epoll_wait(l.epoll_fd, events, 256, 1000);
        for (int i = 0; i < n; i++) {
            uint64_t tag = events[i].data.u64;
            int fd = static_cast<int>(tag & 0xFFFFFFFF);
            if (tag & LISTENER)
                accept_all(l, fd, static_cast<int>((tag >> 32) & 0xFF));
            else if (static_cast<size_t>(fd) < l.by_fd.size() && l.by_fd[static_cast<size_t>(fd)])
                serve(l, *l.by_fd[static_cast<size_t>(fd)], events[i].events);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    options o = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction s = {};
    s.sa_handler = on_signal;
    sigaction(SIGTERM, &s, nullptr);
    sigaction(SIGINT, &s, nullptr);
    loop l;
    l.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    l.prepared = &build_answers(static_cast<size_t>(o.size));
    int bound = 0;
    if (o.http_port >= 0) {
        add_listener(l, listen_on(o.http_port, &bound), SIDE_HTTP);
        printf("http %d\n", bound);
    }
    if (o.srun_port >= 0) {
        add_listener(l, listen_on(o.srun_port, &bound), SIDE_SRUN);
        printf("srun %d\n", bound);
    }
    fflush(stdout);
    run_loop(l, o.lifetime);
    for (auto &c : l.by_fd)
        if (c) close_connection(l, *c);
    return 0;
}
