/*
 * wait.cpp: what the module asks of a host beyond the classic API, where
 * the host offers it: waiting for a socket (a host with a scheduler parks
 * the request and serves others; else a plain poll), keeping a runner
 * socket in the host's event set, memory shared by its processes, and a
 * background job on a fiber of its own.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "ap13/ap13.h"
#include "core/poll_wait.h"

extern "C" int ap_wait_socket(int socket, int for_write, long timeout_ms) __attribute__((weak));
extern "C" int ap_keep_socket(int socket) __attribute__((weak));
extern "C" int ap_close_socket(int socket) __attribute__((weak));
extern "C" void *ap_shared_memory(const char *key, size_t size) __attribute__((weak));
extern "C" int ap_start_background(long (*job)(void *), void *arg) __attribute__((weak));
extern "C" void ap_stop_background(void) __attribute__((weak));
extern "C" int ap_background_stopping(void) __attribute__((weak));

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

/* Only a host with a scheduler runs one: a job on the request path of a
 * host that blocks would hold up its requests. */
int background_start(background_job job, void *arg) {
    if (ap_start_background && ap_stop_background && ap_background_stopping &&
        ap_start_background(job, arg) == 0)
        return 0;
    server_log(nullptr, LOG_LEVEL_ERROR, "the server runs no background job: active runner checks are off");
    return -1;
}

void background_stop(void) {
    if (ap_stop_background) ap_stop_background();
}

int background_stopping(void) {
    return ap_background_stopping ? ap_background_stopping() : 1;
}
