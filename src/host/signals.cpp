// Signals and the request time-out.  Handlers are installed without
// SA_RESTART so a blocked call in a module returns EINTR when they fire.
// Cancelling a time-out leaves the alarm pending (no system call); when it
// fires with nothing armed the handler ignores it, and the host's own waits
// retry after EINTR.
#include "host.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

volatile sig_atomic_t g_timed_out = 0;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_restart = 0;
volatile sig_atomic_t g_child_died = 0;
conn_rec *g_current_conn = nullptr;
volatile sig_atomic_t g_alarm_armed = 0;

namespace {

volatile sig_atomic_t alarm_pending = 0;  // the kernel alarm has not fired yet
long alarm_due_ms = 0;                    // when it fires; valid while alarm_pending

void on_alarm(int) {
    alarm_pending = 0;
    if (!g_alarm_armed) return;  // left over from a time-out already cancelled
    g_timed_out = 1;
    if (g_current_conn) g_current_conn->aborted = 1;
}

// Makes the alarm fire within the last second before now + seconds (exactly
// then for a time-out of one second), reusing a pending one that does.
void arm(int seconds) {
    long due = host_now_ms() + 1000L * seconds;
    if (!alarm_pending || seconds <= 1 || alarm_due_ms > due || alarm_due_ms <= due - 1000) {
        alarm_pending = 0;
        alarm_due_ms = due;
        alarm(seconds);  // replaces a stale one, which so cannot fire armed
        alarm_pending = 1;
    }
    g_alarm_armed = 1;
}

void on_term(int) { g_stop = 1; }
void on_hup(int) { g_restart = 1; }
void on_chld(int) { g_child_died = 1; }

void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void install_alarm(void) {
    static int done = 0;
    if (done) return;
    set_handler(SIGALRM, on_alarm);
    done = 1;
}

}  // namespace

// A monotonic clock in milliseconds, cheap enough for every request.
long host_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // a few ms coarse: deadlines are in seconds
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

void host_install_signals(void) {
    install_alarm();
    set_handler(SIGTERM, on_term);
    set_handler(SIGINT, on_term);
    set_handler(SIGHUP, on_hup);
    set_handler(SIGCHLD, on_chld);
    signal(SIGPIPE, SIG_IGN);
}

// 1 when the armed time-out has fired (the connection is then aborted), else 0.
int host_check_timeout(conn_rec *c) {
    if (!g_timed_out) return 0;
    if (c) c->aborted = 1;
    return 1;
}

extern "C" {

void ap_soft_timeout(const char *, request_rec *r) {
    install_alarm();
    g_timed_out = 0;
    g_current_conn = r->connection;
    arm(r->server->timeout > 0 ? r->server->timeout : 300);
}

void ap_hard_timeout(const char *name, request_rec *r) { ap_soft_timeout(name, r); }

// A relay resets per packet; the pending alarm serves while it falls in the
// time-out's last second, so this costs a system call about once a second.
void ap_reset_timeout(request_rec *r) {
    if (g_timed_out) return;
    arm(r->server->timeout > 0 ? r->server->timeout : 300);
}

void ap_kill_timeout(request_rec *r) {
    g_alarm_armed = 0;
    if (g_timed_out) r->connection->aborted = 1;
    g_timed_out = 0;
}

}  // extern "C"
