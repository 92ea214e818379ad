// The descriptor limit: a child holds a client connection and, while its
// request is forwarded, a runner connection besides.  So the host raises
// its soft limit to the hard one at start-up, as far as the system lets it,
// and caps each child's connections at what the limit leaves room for.
#include "host.h"

#include <limits.h>
#include <stdio.h>
#include <sys/resource.h>

namespace {

// Descriptors kept aside for listeners, logs, the event set and modules.
const long fd_reserve = 64;

int child_conns = HOST_CHILD_CONNS;
long fd_limit = -1; // the soft limit after the raise; -1 unknown

} // namespace

void host_raise_fd_limit(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) return;
    if (rl.rlim_cur != rl.rlim_max) {
        struct rlimit raised = {rl.rlim_max, rl.rlim_max};
        // An unlimited hard limit is refused (the kernel caps descriptors at
        // nr_open): the soft one stays, which still bounds the count.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = rl.rlim_max;
    }
    fd_limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > LONG_MAX ? LONG_MAX : (long)rl.rlim_cur;
    long room = (fd_limit - fd_reserve) / 2;
    child_conns = room >= HOST_CHILD_CONNS ? HOST_CHILD_CONNS : room < 16 ? 16 : (int)room;
}

int host_child_conns(void) {
    return child_conns;
}

void host_log_fd_limit(void) {
    if (child_conns >= HOST_CHILD_CONNS) return;
    char text[256];
    snprintf(text, sizeof text,
             "descriptor limit %ld: each child holds at most %d client connections, not %d; "
             "raise the hard limit (ulimit -Hn) to %ld for those",
             fd_limit, child_conns, HOST_CHILD_CONNS, 2L * HOST_CHILD_CONNS + fd_reserve);
    host_log_raw(APLOG_NOTICE, text);
}
