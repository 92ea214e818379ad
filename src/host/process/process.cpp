// Processes: listeners and the parent that keeps StartServers children and
// handles stop and restart.  A child's loop is in child.cpp.
#include "host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Opens the listening sockets and runs the parent loop that forks, reaps and signals the children.
// Listeners and the child table outlive a generation: a restart reuses sockets whose address is
// still configured, and children of the old generation keep their slots until they exit.
// host_open_listeners has to run before host_parent_main, since children inherit the sockets
// through fork. The loop sleeps in sigsuspend and acts on the flags g_stop, g_restart and
// g_child_died, then refills the slots.
host_listener *g_listeners = nullptr;
// Returns nonzero when a restart may go ahead; while null, restarts are not checked.
int (*g_restart_check)(void) = nullptr;

namespace {

// The index of a slot is also the number under which the balance functions know the child.
struct child_slot {
    pid_t pid;      /**< 0: free */
    int generation; /**< configuration generation that forked it */
    time_t started;
};

const int max_children = HOST_MAX_CHILDREN;
child_slot children[max_children];
int generation = 0;

int open_one(const struct sockaddr_in *sa) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(sa), sizeof *sa) < 0 || listen(fd, 511) < 0) {
        // close may change errno, which the caller still needs for its message.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Returns only in the parent, with the pid or -1; the child leaves through _exit. The child undoes
// the inherited handling and blocking of SIGCHLD, while the other signals blocked by the parent
// stay blocked at this point.
pid_t spawn_child(int slot) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    balance_enter(slot);
    signal(SIGCHLD, SIG_DFL);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    _exit(host_child_main());
}

void fill_slots(void) {
    int want = g_host.start_servers < max_children ? g_host.start_servers : max_children;
    int have = 0;
    // Only the current generation counts towards the target. With four servers wanted and four old
    // children still finishing, have is 0 and four other slots are filled. If the table is full,
    // the rest wait until reap frees slots and the loop calls this again.
    for (child_slot &c : children)
        if (c.pid && c.generation == generation) have++;
    for (child_slot &c : children) {
        if (have >= want) break;
        if (c.pid) continue;
        int slot = static_cast<int>(&c - children);
        balance_assign(slot);
        pid_t pid = spawn_child(slot);
        if (pid < 0) {
            ap_log_error(APLOG_MARK, APLOG_ERR, g_host.main_server, "fork: unable to start a child");
            break;
        }
        c = {pid, generation, time(nullptr)};
        have++;
    }
}

// Reaps exited children.  1 when one of the current generation died
// within a second of its start (so respawning should wait).
int reap(void) {
    int quick = 0;
    for (;;) {
        int status;
        // Several exits can merge into one SIGCHLD, so this goes on until waitpid has no more to
        // report.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return quick;
        for (child_slot &c : children) {
            if (c.pid != pid) continue;
            // time counts whole seconds: a child started at 100 is quick only if it is reaped
            // while the clock still reads 100.
            if (c.generation == generation && time(nullptr) - c.started < 1) quick = 1;
            if (WIFSIGNALED(status))
                ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, g_host.main_server,
                             "child pid %d exit signal %d", pid, WTERMSIG(status));
            c.pid = 0;
            balance_leave(static_cast<int>(&c - children));
        }
    }
}

int live_children(void) {
    int n = 0;
    for (child_slot &c : children)
        if (c.pid) n++;
    return n;
}

void signal_children(int sig) {
    for (child_slot &c : children)
        if (c.pid) kill(c.pid, sig);
}

} // namespace

// Opens the configured listeners, keeping sockets that a previous
// generation already opened for the same address.  0, or -1 (reported).
int host_open_listeners(void) {
    // Mark and sweep: configured addresses mark their listener or open a new one, and the unmarked
    // are closed at the end. Going from ports 80 and 81 to 80 and 8080 keeps the first socket,
    // opens 8080 and closes 81. An address listed twice finds the listener made for its first
    // mention.
    for (host_listener *l = g_listeners; l; l = l->next) l->wanted = 0;
    const struct sockaddr_in *want = reinterpret_cast<const struct sockaddr_in *>(g_host.listens->elts);
    for (int i = 0; i < g_host.listens->nelts; i++) {
        host_listener *l = g_listeners;
        while (l &&
               (l->addr.sin_port != want[i].sin_port || l->addr.sin_addr.s_addr != want[i].sin_addr.s_addr))
            l = l->next;
        if (l) {
            l->wanted = 1;
            continue;
        }
        int fd = open_one(&want[i]);
        if (fd < 0) {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &want[i].sin_addr, ip, sizeof ip);
            fprintf(stderr, "tessil-httpd: could not bind to address %s port %d: %s\n", ip,
                    ntohs(want[i].sin_port), strerror(errno));
            return -1;
        }
        l = static_cast<host_listener *>(calloc(1, sizeof(host_listener)));
        if (!l) abort();
        *l = {fd, want[i], 1, g_listeners};
        g_listeners = l;
    }
    // lp points at the link to the current entry, so unlinking the head needs no special case; it
    // moves on only past entries that stay.
    for (host_listener **lp = &g_listeners; *lp;) {
        host_listener *l = *lp;
        if (l->wanted) {
            lp = &l->next;
            continue;
        }
        close(l->fd);
        *lp = l->next;
        free(l);
    }
    return 0;
}

// The parent of one generation: keeps the children going.  0 to stop,
// 1 to restart (children of this generation have been told to finish).
int host_parent_main(void) {
    // Raised before fill_slots, so children left from earlier generations no longer count.
    generation++;
    balance_init();
    fill_slots();
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);
    sigdelset(&wait_mask, SIGCHLD);
    for (;;) {
        // sigsuspend opens the mask and waits in one step, so a signal already pending ends the
        // wait at once. One wait can set several flags, hence the separate tests below.
        if (!g_stop && !g_restart && !g_child_died) sigsuspend(&wait_mask);
        if (g_child_died) {
            g_child_died = 0;
            if (reap() && !g_stop && !g_restart) sleep(1); // a child that dies at once: do not spin
        }
        if (g_stop) {
            host_log_raw(APLOG_NOTICE, "caught SIGTERM, shutting down");
            signal_children(SIGTERM);
            // A stop waits for every child in the table, older generations included. A restart
            // returns without waiting, and the next generation's loop reaps those still finishing.
            while (live_children() > 0) {
                if (!g_child_died) sigsuspend(&wait_mask);
                g_child_died = 0;
                reap();
            }
            return 0;
        }
        // A refused restart clears the flag and falls through to fill_slots, with the running
        // children untouched.
        if (g_restart && g_restart_check && !g_restart_check()) {
            host_log_raw(APLOG_ERR, "SIGHUP received, but the configuration has errors: "
                                    "going on with the running one");
            g_restart = 0;
        }
        if (g_restart) {
            host_log_raw(APLOG_NOTICE, "SIGHUP received.  Attempting to restart");
            signal_children(SIGTERM);
            return 1;
        }
        fill_slots();
    }
}
