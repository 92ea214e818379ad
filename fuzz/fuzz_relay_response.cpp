// Arbitrary runner bytes fed to relay_response, as a runner could send them
// after a request: whatever comes, the relay must neither overrun a buffer
// nor block.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ap13/ap13.h"
#include "forward/forward.h"
#include "host_test.h"

namespace {

// Keeps each iteration's runner bytes inside the runner socket's buffer.
const size_t LONGEST_INPUT = 64 * 1024;

struct fixture {
    pool *root;
    server_rec *server;
    int client[2]; /**< [0] the request's client socket, [1] read by the drain thread */
};

// The client's end is read for good by a thread of its own: an answer of
// many small flushes fills a socket's buffer with far fewer bytes than its
// size, and writing to a client nobody reads would block.
void drain_forever(int fd) {
    char buffer[65536];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {}
}

fixture &setup() {
    static fixture f = [] {
        fixture made;
        made.root = host_test_pool();
        made.server = host_test_server(made.root, nullptr);
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, made.client) != 0) abort();
        std::thread(drain_forever, made.client[1]).detach();
        return made;
    }();
    return f;
}

void write_all(int fd, const uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += (size_t)n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > LONGEST_INPUT) return 0;
    fixture &f = setup();
    int runner[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, runner) != 0) return 0;
    pool *p = ap_make_sub_pool(f.root);
    request_rec *r = host_test_request(p, f.server, f.client[0], "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    if (r != nullptr) {
        static srun_exchange x;
        x = srun_exchange();
        stream_attach(&x.link, runner[0], host_of(p), TESSIL_DEFAULT_TIMEOUT_MS);
        x.sink = &client_sink;
        x.counted = 0;
        note_socket_cleanup(runner[0], host_of(p));
        write_all(runner[1], data, size);
        shutdown(runner[1], SHUT_WR);
        view_of view(r);
        x.sink_ctx = (request_view *)view;
        // as an exchange does: the answer may hold more than one loop's worth
        for (int i = 0; i < 8 && relay_response(&x, CODE_END) >= 0; i++) {}
        host_test_finish(r);
        stream_close(&x.link, "fuzz");
    } else {
        close(runner[0]);
    }
    ap_destroy_pool(p);
    close(runner[1]);
    return 0;
}
