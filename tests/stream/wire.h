/*
 * wire.h: the runner's end of a socket pair, for tests of the module's end.
 */
#ifndef TESSIL_TESTS_FORWARD_WIRE_H
#define TESSIL_TESTS_FORWARD_WIRE_H

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ap13/ap13.h"
#include "forward/forward.h"
#include "host_test.h"

/* One packet as it crossed the wire. */
struct wire_packet {
    char code;
    std::string payload;
    bool operator==(const wire_packet &o) const { return code == o.code && payload == o.payload; }
};

inline std::string frame(char code, const std::string &payload) {
    size_t n = payload.size();
    std::string out;
    out += code;
    out += (char)((n >> 16) & 0xFF);
    out += (char)((n >> 8) & 0xFF);
    out += (char)(n & 0xFF);
    return out + payload;
}

/* Splits bytes into packets; a trailing partial packet is returned as
 * code '?' with the leftover bytes. */
inline std::vector<wire_packet> split_packets(const std::string &bytes) {
    std::vector<wire_packet> packets;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            packets.push_back({'?', bytes.substr(at)});
            break;
        }
        const unsigned char *h = (const unsigned char *)bytes.data() + at;
        size_t n = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
        if (bytes.size() - at - 4 < n) {
            packets.push_back({'?', bytes.substr(at)});
            break;
        }
        packets.push_back({(char)h[0], bytes.substr(at + 4, n)});
        at += 4 + n;
    }
    return packets;
}

/* A socket pair: `module` goes into a srun_stream, `runner` stays with the
 * test.  The runner end never blocks on reads. */
struct wire {
    int module = -1;
    int runner = -1;

    wire() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            module = fds[0];
            runner = fds[1];
            fcntl(runner, F_SETFL, fcntl(runner, F_GETFL) | O_NONBLOCK);
        }
    }
    ~wire() {
        if (runner >= 0) close(runner);
    }
    wire(const wire &) = delete;
    wire &operator=(const wire &) = delete;

    /* Everything the module has sent so far. */
    std::string received() {
        std::string bytes;
        char buffer[65536];
        for (int i = 0; i < 100000; i++) {
            ssize_t got = recv(runner, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            bytes.append(buffer, (size_t)got);
        }
        return bytes;
    }

    void send_bytes(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = send(runner, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) break;
            done += (size_t)sent;
        }
    }

    void close_runner() {
        close(runner);
        runner = -1;
    }
};

/* Binds a stream to the module end, as a connect would. */
inline void attach(srun_stream &stream, wire &w, pool *p) {
    stream_attach(&stream, w.module, host_of(p), TESSIL_DEFAULT_TIMEOUT_MS);
    note_socket_cleanup(w.module, host_of(p));
}

#endif
