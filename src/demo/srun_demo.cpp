/*
 * srun-demo: a demo and test servlet runner.  It speaks the runner end of
 * the srun protocol and answers every request with an echo page or a file;
 * it runs no applications.  One process, one poll() loop, many connections,
 * each kept open for the next request.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "demo/answer.h"
#include "demo/options.h"

namespace {

const size_t MAX_PAYLOAD = 0xFFFFFF;
const size_t OUTPUT_HIGH_WATER = 256 * 1024;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum conn_phase {
    READING,   /* taking request packets */
    DELAYED,   /* answer computed, waiting for its delay */
    ANSWERING, /* answer going out */
    DRAINING,  /* write side shut: reading until the module closes */
};

struct connection {
    int fd = -1;
    conn_phase phase = READING;
    std::string in;
    size_t in_offset = 0;
    std::string out;
    size_t out_offset = 0;
    demo_request request;
    std::unique_ptr<demo_answer> answer;
    long long answer_at = 0;
    int write_shut = 0;
};

struct runner {
    int listen_fd = -1;
    demo_options options;
    std::vector<std::unique_ptr<connection>> conns;
};

/* Applies one module packet.  Returns 0 to go on, -1 to close at once
 * ('X', or a frame nobody could send). */
int take_packet(runner &rn, connection &c, int code, const char *payload, size_t length) {
    switch (code) {
    case CODE_DATA:
        request_add_body(c.request, payload, length);
        put_packet(c.out, CODE_ACK, "", 0);
        return 0;
    case CODE_END: {
        c.answer = make_answer(c.request, rn.options);
        c.request = demo_request();
        c.answer_at = now_ms() + c.answer->delay_ms;
        c.phase = c.answer->delay_ms > 0 ? DELAYED : ANSWERING;
        return 0;
    }
    case CODE_QUIT: return -1;
    default: request_add_packet(c.request, code, std::string(payload, length)); return 0;
    }
}

/* True when the packet at the start of the unread input has wholly arrived;
 * length is then its payload length. */
bool whole_packet_at(const connection &c, size_t &length) {
    if (c.in.size() - c.in_offset < 4) return false;
    const unsigned char *h = (const unsigned char *)c.in.data() + c.in_offset;
    length = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
    return c.in.size() - c.in_offset >= 4 + length;
}

/* Takes the whole packets that have arrived; stops at an answer so that
 * packets of the next request wait for it.  -1: close the connection. */
int take_input(runner &rn, connection &c) {
    size_t length;
    while (c.phase == READING && whole_packet_at(c, length)) {
        int code = (unsigned char)c.in[c.in_offset];
        const char *payload = c.in.data() + c.in_offset + 4;
        c.in_offset += 4 + length;
        if (take_packet(rn, c, code, payload, length) < 0) return -1;
    }
    if (c.in_offset > 0 && c.in_offset == c.in.size()) {
        c.in.clear();
        c.in_offset = 0;
    } else if (c.in_offset > 65536) {
        c.in.erase(0, c.in_offset);
        c.in_offset = 0;
    }
    return 0;
}

/* Moves answer packets into the output while it is short; at the answer's
 * end either waits for the next request, or shuts the write side. */
void pump_answer(connection &c) {
    if (c.phase != ANSWERING) return;
    while (c.out.size() - c.out_offset < OUTPUT_HIGH_WATER && !c.answer->paused &&
           answer_next(*c.answer, c.out)) {}
    if (c.answer->paused) { // the piece goes out now, the next after the gap
        c.answer->paused = 0;
        c.answer_at = now_ms() + c.answer->gap_ms;
        c.phase = DELAYED;
        return;
    }
    if (!answer_done(*c.answer)) return;
    if (c.answer->close_after) {
        c.phase = DRAINING;
    } else {
        c.answer.reset();
        c.phase = READING;
    }
}

/* Sends what it can.  -1 when the module is gone. */
int flush_output(connection &c) {
    while (c.out_offset < c.out.size()) {
        ssize_t sent = send(c.fd, c.out.data() + c.out_offset, c.out.size() - c.out_offset, MSG_NOSIGNAL);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        c.out_offset += (size_t)sent;
    }
    c.out.clear();
    c.out_offset = 0;
    return 0;
}

/* Reads what has arrived.  -1 when the module closed or failed. */
int read_input(connection &c) {
    char buffer[65536];
    for (int i = 0; i < 16; i++) {
        ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
        if (got == 0) return -1;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        if (c.phase != DRAINING) c.in.append(buffer, (size_t)got);
        if (c.in.size() - c.in_offset > MAX_PAYLOAD + 4 + 65536) return -1;
    }
    return 0;
}

/* One round of work on a connection after poll.  -1: close it. */
int serve(runner &rn, connection &c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (read_input(c) < 0) return -1;
    }
    if (c.phase == DELAYED && now_ms() >= c.answer_at) c.phase = ANSWERING;
    for (int round = 0; round < 64; round++) {
        if (c.phase == READING && take_input(rn, c) < 0) return -1;
        pump_answer(c);
        if (flush_output(c) < 0) return -1;
        if (c.phase != READING || c.in.size() == c.in_offset || c.out_offset < c.out.size()) break;
    }
    if (c.phase == DRAINING && c.out_offset >= c.out.size() && !c.write_shut) {
        shutdown(c.fd, SHUT_WR);
        c.write_shut = 1;
    }
    return 0;
}

void accept_all(runner &rn) {
    for (int i = 0; i < 64; i++) {
        int fd = accept4(rn.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1; // answers go out in several small writes
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto c = std::make_unique<connection>();
        c->fd = fd;
        rn.conns.push_back(std::move(c));
    }
}

bool has_whole_packet(const connection &c) {
    size_t length;
    return whole_packet_at(c, length);
}

/* POLLOUT also stands for "more work queued": packets already received
 * that one round did not get to. */
short wanted_events(const connection &c) {
    short events = POLLIN;
    if (c.out_offset < c.out.size() || c.phase == ANSWERING || (c.phase == READING && has_whole_packet(c)))
        events |= POLLOUT;
    return events;
}

/* Milliseconds until the nearest delayed answer, or -1 for none. */
int poll_timeout(const runner &rn) {
    long long soonest = -1;
    long long now = now_ms();
    for (const auto &c : rn.conns) {
        if (c->phase != DELAYED) continue;
        long long wait = c->answer_at > now ? c->answer_at - now : 0;
        if (soonest < 0 || wait < soonest) soonest = wait;
    }
    return soonest < 0 ? -1 : (int)(soonest > 60000 ? 60000 : soonest);
}

void run_loop(runner &rn, const sigset_t *unblocked) {
    std::vector<struct pollfd> fds;
    while (!stop_requested) {
        fds.assign(1, {rn.listen_fd, POLLIN, 0});
        for (const auto &c : rn.conns) fds.push_back({c->fd, wanted_events(*c), 0});
        int timeout = poll_timeout(rn);
        struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
        int ready = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &ts, unblocked);
        if (ready < 0 && errno != EINTR) break;
        if (ready < 0) continue;
        size_t count = rn.conns.size();
        for (size_t i = count; i-- > 0;) {
            connection &c = *rn.conns[i];
            if (serve(rn, c, fds[i + 1].revents) < 0) {
                close(c.fd);
                rn.conns.erase(rn.conns.begin() + (long)i);
            }
        }
        if (fds[0].revents & POLLIN) accept_all(rn);
    }
}

int open_listener(const demo_options &options) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr = options.address;
    address.sin_port = htons((uint16_t)options.port);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0 || listen(fd, 128) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listening_port(int fd) {
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    if (getsockname(fd, (struct sockaddr *)&address, &length) < 0) return -1;
    return ntohs(address.sin_port);
}

/* Blocks the stop signals everywhere except inside ppoll, so a stop that
 * arrives between two polls is not lost. */
void install_signals(sigset_t *unblocked) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, unblocked);
    sigdelset(unblocked, SIGTERM);
    sigdelset(unblocked, SIGINT);
}

} // namespace

int main(int argc, char **argv) {
    runner rn;
    int parsed = parse_options(argc, argv, rn.options);
    if (parsed <= 0) return parsed == 0 ? 0 : 2;
    sigset_t unblocked;
    install_signals(&unblocked);
    rn.listen_fd = open_listener(rn.options);
    if (rn.listen_fd < 0) {
        fprintf(stderr, "srun-demo: cannot listen on port %d: %s\n", rn.options.port, strerror(errno));
        return 1;
    }
    rn.options.listen_port = listening_port(rn.listen_fd);
    fprintf(stderr, "srun-demo: listening on port %d\n", rn.options.listen_port);
    run_loop(rn, &unblocked);
    for (const auto &c : rn.conns) close(c->fd);
    close(rn.listen_fd);
    return 0;
}
