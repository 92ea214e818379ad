// Signals and the request time-out.  Handlers are installed without
// SA_RESTART so a blocked call in a module returns EINTR when they fire.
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
int g_alarm_armed = 0;

namespace {

void on_alarm(int) {
    g_timed_out = 1;
    if (g_current_conn) g_current_conn->aborted = 1;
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
    alarm(r->server->timeout > 0 ? r->server->timeout : 300);
    g_alarm_armed = 1;
}

void ap_hard_timeout(const char *name, request_rec *r) { ap_soft_timeout(name, r); }

// Re-arms at most once per second: a relay resets per packet, and the
// time-out then ends at most a second early (never for Timeout 1).
void ap_reset_timeout(request_rec *r) {
    static time_t armed_at = 0;
    if (g_timed_out) return;
    int seconds = r->server->timeout > 0 ? r->server->timeout : 300;
    time_t now = time(nullptr);
    if (g_alarm_armed && seconds > 1 && now == armed_at) return;
    alarm(seconds);
    armed_at = now;
    g_alarm_armed = 1;
}

void ap_kill_timeout(request_rec *r) {
    alarm(0);
    g_alarm_armed = 0;
    if (g_timed_out) r->connection->aborted = 1;
    g_timed_out = 0;
}

}  // extern "C"
