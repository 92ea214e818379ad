/*
 * loopback.h: runner stand-ins for the backend tests: listening sockets on
 * 127.0.0.1 that accept (their backlog does), and ports that refuse.
 */
#ifndef TESSIL_TESTS_LOOPBACK_H
#define TESSIL_TESTS_LOOPBACK_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "backend/backend.h"

/* A listening socket on 127.0.0.1; its port in *port. */
inline int loopback_listener(int *port, int backlog = 64) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof(address)) < 0 || listen(fd, backlog) < 0) return -1;
    socklen_t length = sizeof(address);
    getsockname(fd, (sockaddr *)&address, &length);
    *port = ntohs(address.sin_port);
    return fd;
}

/* A port on 127.0.0.1 that nothing listens on: connects are refused.  Its
 * socket stays bound, never listening, until the test process ends: else
 * another test's listener, or a connect's own source port (which connects
 * to itself), could take the port meanwhile. */
inline int refusing_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof(address)) < 0 ||
        getsockname(fd, (sockaddr *)&address, &length) < 0)
        return -1;
    return ntohs(address.sin_port);
}

/* The next connection waiting on listener, or -1 when none comes within
 * a few seconds. */
inline int accept_peer(int listener) {
    pollfd watched = {listener, POLLIN, 0};
    if (poll(&watched, 1, 5000) <= 0) return -1;
    return accept(listener, nullptr, nullptr);
}

/* Everything peer receives until the other end closes (bounded wait). */
inline std::string read_until_closed(int peer) {
    std::string received;
    char buffer[256];
    for (int rounds = 0; rounds < 1000; rounds++) {
        pollfd watched = {peer, POLLIN, 0};
        if (poll(&watched, 1, 5000) <= 0) return received + "<timeout>";
        ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0) return received;
        received.append(buffer, (size_t)n);
    }
    return received;
}

inline bool descriptor_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

/* What a request at now with session (or -1) and draw asks of config's
 * runners; its connection is registered with p. */
inline runner_request request_for(server_config *config, int session, host_pool *p, uint32_t now = 100,
                                  int32_t draw = 0, const char *client = "127.0.0.1") {
    runner_request ask;
    ask.config = config;
    ask.session = session;
    ask.client = client;
    ask.now = now;
    ask.draw = draw;
    ask.pool = p;
    ask.wait_ms = 5000;
    return ask;
}

#endif
