/*
 * answer.cpp: the fixed answers and the output queue.  Both sides send the
 * same body bytes from the same memory with the same writev path, so the
 * backend costs the same whichever protocol reaches it.
 */
#include <errno.h>
#include <limits.h>
#include <sys/socket.h>

#include "backend.h"

namespace {

answers built;

std::string http_answer(const std::string &body, const char *connection_line, size_t *head) {
    std::string s = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
    s += std::to_string(body.size());
    s += "\r\n";
    s += connection_line;
    s += "\r\n";
    *head = s.size();
    return s + body;
}

void put_packet(std::string &s, int code, const char *payload, size_t n) {
    char header[4];
    frame_packet_header(header, code, n);
    s.append(header, 4);
    s.append(payload, n);
}

void put_string(std::string &s, int code, const std::string &text) {
    put_packet(s, code, text.data(), text.size());
}

std::string srun_answer(const std::string &body, size_t *head) {
    std::string s;
    put_string(s, CODE_STATUS, "HTTP/1.0 200 OK");
    put_string(s, CODE_HEADER, "Content-Type");
    put_string(s, CODE_VALUE, "text/plain");
    put_string(s, CODE_HEADER, "Content-Length");
    put_string(s, CODE_VALUE, std::to_string(body.size()));
    put_packet(s, CODE_SEND_HEADER, "", 0);
    *head = s.size();
    for (size_t at = 0; at < body.size(); at += SRUN_BLOCK_SIZE) {
        size_t n = body.size() - at < SRUN_BLOCK_SIZE ? body.size() - at : SRUN_BLOCK_SIZE;
        put_packet(s, CODE_DATA, body.data() + at, n);
    }
    put_packet(s, CODE_END, "", 0);
    return s;
}

} // namespace

/* Builds the answers once; later calls return the same ones. */
const answers &build_answers(size_t body_size) {
    if (!built.srun.bytes.empty()) return built;
    // A repeating alphabet lets a reader spot a shifted or cut body.
    built.body.resize(body_size);
    for (size_t i = 0; i < body_size; i++) built.body[i] = static_cast<char>('a' + i % 26);
    built.http_keep.bytes = http_answer(built.body, "", &built.http_keep.head_length);
    built.http_keep10.bytes =
        http_answer(built.body, "Connection: keep-alive\r\n", &built.http_keep10.head_length);
    built.http_close.bytes = http_answer(built.body, "Connection: close\r\n", &built.http_close.head_length);
    built.srun.bytes = srun_answer(built.body, &built.srun.head_length);
    return built;
}

void queue_output(connection &c, const char *data, size_t n) {
    if (n == 0) return;
    iovec piece = {const_cast<char *>(data), n};
    c.pending.push_back(piece);
    c.pending_bytes += n;
}

/* Sends pending pieces with writev until done or EAGAIN.  0 when all was
 * sent or the socket would block (pending_bytes tells which), -1 on a
 * send error. */
int flush_output(connection &c) {
    while (c.pending_bytes > 0) {
        size_t count = c.pending.size() - c.pending_first;
        if (count > IOV_MAX) count = IOV_MAX;
        msghdr m = {};
        m.msg_iov = &c.pending[c.pending_first];
        m.msg_iovlen = count;
        ssize_t sent = sendmsg(c.fd, &m, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.pending.erase(c.pending.begin(), c.pending.begin() + c.pending_first);
            c.pending_first = 0;
            return 0;
        }
        if (sent < 0) return -1;
        c.pending_bytes -= static_cast<size_t>(sent);
        while (sent > 0) {
            iovec &v = c.pending[c.pending_first];
            if (static_cast<size_t>(sent) < v.iov_len) {
                v.iov_base = static_cast<char *>(v.iov_base) + sent;
                v.iov_len -= static_cast<size_t>(sent);
                sent = 0;
            } else {
                sent -= static_cast<ssize_t>(v.iov_len);
                c.pending_first++;
            }
        }
    }
    c.pending.clear();
    c.pending_first = 0;
    return 0;
}
