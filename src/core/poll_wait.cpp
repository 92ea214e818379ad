/*
 * poll_wait.cpp: a bounded wait for one socket with poll, which (unlike
 * select) takes descriptors of any number.
 */
#include "core/poll_wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <time.h>

static long monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

int poll_socket(int socket, int for_write, long timeout_ms) {
    long until = monotonic_ms() + timeout_ms;
    for (;;) {
        struct pollfd watched = {socket, (short)(for_write ? POLLOUT : POLLIN), 0};
        long left = timeout_ms < 0 ? -1 : until - monotonic_ms();
        int ms = left < 0 ? (timeout_ms < 0 ? -1 : 0) : left > INT_MAX ? INT_MAX : (int)left;
        int ready = poll(&watched, 1, ms);
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}
