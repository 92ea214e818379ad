/*
 * poll_wait.cpp: a bounded wait for one socket with poll, which (unlike
 * select) takes descriptors of any number.
 */
#include "core/poll_wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

#include "core/tessil.h"

int poll_socket(int socket, int for_write, long timeout_ms) {
    return poll_socket_or_wake(socket, for_write, timeout_ms, -1);
}

int poll_socket_or_wake(int socket, int for_write, long timeout_ms, int wake) {
    // A single poll waits at most INT_MAX ms: so does the whole wait.
    int ms = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : (int)timeout_ms;
    // The time before a stray signal counts too: the deadline is fixed now.
    uint64_t until = ms > 0 ? monotonic_now_us() + 1000u * (uint64_t)ms : 0;
    struct pollfd watched[2] = {{socket, (short)(for_write ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    for (;;) {
        int ready = poll(watched, wake >= 0 ? 2 : 1, ms);
        if (ready > 0) return watched[0].revents ? 1 : 0;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
        if (ms > 0) {
            uint64_t now = monotonic_now_us();
            ms = now >= until ? 0 : (int)((until - now + 999) / 1000);
        }
    }
}
