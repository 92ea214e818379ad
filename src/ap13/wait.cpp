/*
 * wait.cpp: what the module asks of a host beyond the classic API, where
 * the host offers it: waiting for a socket (a host with a scheduler parks
 * the request and serves others; else a plain poll), keeping a runner
 * socket in the host's event set, and memory shared by its processes.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "ap13/ap13.h"
#include "core/poll_wait.h"

extern "C" int ap_wait_socket(int socket, int for_write, long timeout_ms) __attribute__((weak));
extern "C" int ap_keep_socket(int socket) __attribute__((weak));
extern "C" int ap_close_socket(int socket) __attribute__((weak));
extern "C" void *ap_shared_memory(const char *key, size_t size) __attribute__((weak));

int wait_socket(int socket, int for_write, long timeout_ms) {
    if (ap_wait_socket) return ap_wait_socket(socket, for_write, timeout_ms);
    return poll_socket(socket, for_write, timeout_ms);
}

void keep_socket(int socket) {
    if (ap_keep_socket && ap_close_socket) (void)ap_keep_socket(socket);
}

void close_socket(int socket) {
    if (ap_close_socket)
        (void)ap_close_socket(socket);
    else
        close(socket);
}

/* The host's shared memory, which outlives a reload of the module; a host
 * without it gets a mapping of its own, which lasts as long as this copy
 * of the module. */
void *shared_memory(const char *key, size_t size) {
    if (ap_shared_memory) return ap_shared_memory(key, size);
    static void *own;
    if (!own) {
        own = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (own == MAP_FAILED) own = nullptr;
    }
    return own;
}
