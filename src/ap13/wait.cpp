/*
 * wait.cpp: the one place where the module waits for a socket.  A host with
 * a scheduler offers ap_wait_socket, which parks the request and lets the
 * process serve others; any other host gets a plain poll.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <time.h>

#include "module/tessil.h"

extern "C" int ap_wait_socket(int socket, int for_write, long timeout_ms) __attribute__((weak));

static long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

static int poll_socket(int socket, int for_write, long timeout_ms)
{
    long until = monotonic_ms() + timeout_ms;
    for (;;) {
        struct pollfd watched = {socket, (short)(for_write ? POLLOUT : POLLIN), 0};
        long left = until - monotonic_ms();
        int ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        int ready = poll(&watched, 1, ms);
        if (ready > 0)
            return 1;
        if (ready == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int wait_socket(int socket, int for_write, long timeout_ms)
{
    if (ap_wait_socket)
        return ap_wait_socket(socket, for_write, timeout_ms);
    return poll_socket(socket, for_write, timeout_ms);
}

long runner_wait_ms(const server_config *config)
{
    int seconds = config && config->server && config->server->timeout > 0 ? config->server->timeout : 300;
    return 1000L * seconds;
}
