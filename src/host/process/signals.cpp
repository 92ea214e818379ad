// Signals: stop, restart and child deaths only.  Time-outs are the
// deadlines of each wait (scheduler.cpp), so no alarm interrupts a request.
#include "host.h"

#include <string.h>
#include <time.h>

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_restart = 0;
volatile sig_atomic_t g_child_died = 0;

namespace {

void on_term(int) {
    g_stop = 1;
}
void on_hup(int) {
    g_restart = 1;
}
void on_chld(int) {
    g_child_died = 1;
}

void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

} // namespace

// A monotonic clock in milliseconds, cheap enough for every wait.
long host_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts); // a few ms coarse: deadlines are in seconds
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

void host_install_signals(void) {
    set_handler(SIGTERM, on_term);
    set_handler(SIGINT, on_term);
    set_handler(SIGHUP, on_hup);
    set_handler(SIGCHLD, on_chld);
    signal(SIGPIPE, SIG_IGN);
}

extern "C" {

// Every wait of a request is bounded by the server's Timeout on its own, so
// these only mark where a module talks to a peer.
void ap_soft_timeout(const char *, request_rec *) {}
void ap_hard_timeout(const char *, request_rec *) {}
void ap_reset_timeout(request_rec *) {}
void ap_kill_timeout(request_rec *) {}

} // extern "C"
