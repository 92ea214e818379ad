/*
 * wait.cpp: where the module waits for a socket.  A host with a scheduler
 * offers ap_wait_socket, which parks the request and lets the process serve
 * others; any other host of this API gets a plain poll.
 */
#include "ap13/ap13.h"
#include "core/poll_wait.h"

extern "C" int ap_wait_socket(int socket, int for_write, long timeout_ms) __attribute__((weak));

int wait_socket(int socket, int for_write, long timeout_ms) {
    if (ap_wait_socket) return ap_wait_socket(socket, for_write, timeout_ms);
    return poll_socket(socket, for_write, timeout_ms);
}
