// Spreading connections over the children.  A child serves many
// connections at once, so whichever child wakes first could take a whole
// burst of new connections (a load balancer opening its pool) and leave
// the others idle.  Each child publishes how many connections it holds in
// a board shared by all of them, and listens only while it holds no more
// than the least loaded child that may accept, give or take a little.  A
// child that stops listening, for whatever reason, nudges the others
// through an event descriptor they all wait on, so the least loaded one is
// listening again at once: a new connection never waits for a timer.
#include "host.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

struct board_slot {
    int open;  /**< flag: the child may accept now; written by the child, cleared by the parent at its exit */
    int conns; /**< connections the child holds; written by the child */
};

struct balance_board {
    int slots; /**< slots ever given to a child (the highest + 1); written by the parent */
    board_slot slot[HOST_MAX_CHILDREN];
};

balance_board *board; // shared with every child
int nudge_fd = -1;    // the event descriptor every child waits on
int own_slot = -1;    // this child's slot; -1 in the parent

int load(const int *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// Stores only a change: the loop publishes at every pass, and an unchanged
// line should stay clean in the other children's caches.
void store(int *field, int value) {
    if (load(field) != value) __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

} // namespace

// Made once by the parent, before the first child: the board and the event
// descriptor live as long as the server.  Without them every child listens
// all the time, as a single child does.
void balance_init(void) {
    if (board) return;
    nudge_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (nudge_fd < 0) return;
    board = static_cast<balance_board *>(ap_shared_memory("tessil-httpd.balance", sizeof(balance_board)));
}

// The parent, before it forks the child of slot.
void balance_assign(int slot) {
    if (board && slot >= 0 && slot < HOST_MAX_CHILDREN && slot >= load(&board->slots))
        store(&board->slots, slot + 1);
}

// The child of slot, at its start.
void balance_enter(int slot) {
    if (!board || slot < 0 || slot >= HOST_MAX_CHILDREN) return;
    own_slot = slot;
    store(&board->slot[slot].conns, 0);
    store(&board->slot[slot].open, 0);
}

// The parent, when a child has exited: its slot no longer counts, and a
// child that stepped back in its favour listens again.
void balance_leave(int slot) {
    if (!board || slot < 0 || slot >= HOST_MAX_CHILDREN) return;
    store(&board->slot[slot].open, 0);
    balance_nudge();
}

void balance_publish(int conns, int open) {
    if (own_slot < 0) return;
    store(&board->slot[own_slot].conns, conns);
    store(&board->slot[own_slot].open, open);
}

// 1 when a child holding conns connections should listen: no other child
// that may accept holds fewer by more than the slack.  The slack grows with
// the load so that children do not take turns at every connection.
int balance_fair(int conns) {
    if (own_slot < 0) return 1;
    int slots = load(&board->slots);
    for (int i = 0; i < slots; i++) {
        if (i == own_slot || !load(&board->slot[i].open)) continue;
        int other = load(&board->slot[i].conns);
        if (other + 2 + other / 16 < conns) return 0;
    }
    return 1;
}

// Wakes every child to look at the board again.
void balance_nudge(void) {
    if (nudge_fd < 0) return;
    uint64_t one = 1;
    (void)!write(nudge_fd, &one, sizeof one);
}

int balance_fd(void) {
    return own_slot < 0 ? -1 : nudge_fd;
}
