/*
 * connection.cpp: connections to a runner, and each runner's stack of idle
 * connections kept for the next request of this process.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend/backend.h"

/* The TLS session of the idle socket at slot i, or null. */
static ssl_st *idle_tls(const srun_entry *entry, int i) {
    return entry->idle_tls ? entry->idle_tls[i] : nullptr;
}

/* The quit packet on the idle socket at slot i, best effort (the runner
 * may be gone), then the close. */
static void quit_and_close(srun_entry *entry, int i) {
    link_quit(entry->idle_sockets[i], idle_tls(entry, i));
    close_socket(entry->idle_sockets[i]);
}

/* Empties entry's idle stack, each socket with the quit packet. */
static void close_idle_sockets(srun_entry *entry) {
    int closed = entry->idle_count > 0 ? entry->idle_count : 0;
    while (entry->idle_count > 0) {
        entry->idle_count--;
        quit_and_close(entry, entry->idle_count);
    }
    entry->idle_low = 0;
    if (runner_counts *figures = runner_figures(entry)) count_gauge(&figures->idle, -closed);
}

/* Closes the n sockets at the bottom of entry's stack, the oldest, each
 * with the quit packet; the others move down in their order. */
static void close_oldest_idle_sockets(srun_entry *entry, int n) {
    if (n <= 0) return;
    for (int i = 0; i < n; i++) quit_and_close(entry, i);
    entry->idle_count -= n;
    memmove(entry->idle_sockets, entry->idle_sockets + n, (size_t)entry->idle_count * sizeof(int));
    if (entry->idle_tls)
        memmove(entry->idle_tls, entry->idle_tls + n, (size_t)entry->idle_count * sizeof(ssl_st *));
    if (runner_counts *figures = runner_figures(entry)) count_gauge(&figures->idle, -n);
}

/* The stack is last in, first out, so the sockets below the lowest point
 * it reached since the last trim are exactly those that no request took
 * meanwhile: as many as the process had in flight beyond its recent peak.
 * They go once a whole live_time has passed, so an unused connection lives
 * between one and two live_times, and the stack follows the requests in
 * flight down again after a burst. */
void trim_idle_connections(srun_entry *entry, uint32_t now) {
    if (entry->trim_time > now) entry->trim_time = now; // the clock went back
    uint32_t period = entry->live_time > 0 ? (uint32_t)entry->live_time : 1;
    if (now - entry->trim_time < period) return;
    int unused = entry->idle_low < entry->idle_count ? entry->idle_low : entry->idle_count;
    close_oldest_idle_sockets(entry, unused);
    entry->trim_time = now;
    entry->idle_low = entry->idle_count;
}

/* Only a runner with TLS pays for a slot beside each idle socket. */
void set_runner_link(server_config *config, srun_entry *entry, link_security *link) {
    entry->link = link;
    if (link && link->tls && !entry->idle_tls)
        entry->idle_tls = (ssl_st **)mem_calloc(config->pool, SRUN_IDLE_SLOTS * sizeof(ssl_st *));
}

/* entry's address; a port of 0 or less becomes 6802 in the entry itself,
 * the one setting written after start (atomically: requests of other
 * threads read it). */
sockaddr_in runner_address(srun_entry *entry) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (entry->address)
        address.sin_addr = *entry->address;
    else
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = __atomic_load_n(&entry->port, __ATOMIC_RELAXED);
    if (port <= 0) {
        port = TESSIL_DEFAULT_PORT;
        __atomic_store_n(&entry->port, port, __ATOMIC_RELAXED);
    }
    address.sin_port = htons((uint16_t)(port & 0xFFFF));
    return address;
}

/* What is left of the connect's bound for the handshake that follows it:
 * the connect time-out counts from the connect's start. */
static long handshake_bound(const srun_entry *entry, long wait_ms, int blocking, uint64_t started_us) {
    if (blocking || entry->connect_timeout <= 0) return wait_ms;
    long long spent_ms = (long long)((monotonic_now_us() - started_us) / 1000);
    long long left = (long long)entry->connect_timeout * 1000 - spent_ms;
    return left > 0 ? (long)(left < wait_ms ? left : wait_ms) : 0;
}

/* Connects stream to entry, with the link's handshake and secret; 1 with
 * the socket attached, else 0 with it -1 and the cause in stream->failure.
 * The stream keeps its pool: the caller registers the socket with it.
 * Counted nowhere. */
static int connect_link(srun_stream *stream, srun_entry *entry, long wait_ms, int blocking) {
    sockaddr_in address = runner_address(entry);
    uint64_t started = entry->link ? monotonic_now_us() : 0;
    int fd = blocking || entry->connect_timeout <= 0 ? connect_blocking(&address, wait_ms)
                                                     : connect_with_timeout(&address, entry);
    int error = errno;
    stream_attach(stream, fd, stream->pool, wait_ms);
    if (fd >= 0) {
        if (!link_begin(stream, entry->link, handshake_bound(entry, wait_ms, blocking, started))) {
            stream_close(stream, "handshake");
            return 0;
        }
        return 1;
    }
    stream_fail(stream,
                error == ETIMEDOUT      ? STREAM_CONNECT_TIMEOUT
                : error == ECONNREFUSED ? STREAM_REFUSED
                                        : STREAM_CONNECT_FAILED,
                error);
    return 0;
}

int open_connection(srun_stream *stream, srun_entry *entry, long wait_ms, int blocking) {
    if (!connect_link(stream, entry, wait_ms, blocking)) return 0;
    if (runner_counts *figures = runner_figures(entry)) count(&figures->connections_opened, 1);
    return 1;
}

/* A runner with a secret or TLS is up when a connection to it gets as far
 * as a request would: the handshake passes, and the secret goes before
 * the quit packet, so that the runner has nothing to log. */
static int probe_link(server_config *config, srun_entry *entry) {
    srun_stream probe;
    probe.pool = nullptr; // nothing to register: it closes here
    long wait_ms = runner_wait_ms(config);
    if (!connect_link(&probe, entry, wait_ms, 0)) return 0;
    write_packet(&probe, CODE_QUIT, "", 0);
    int sent = stream_flush(&probe) == 0;
    stream_close(&probe, "probe");
    return sent;
}

/* 1 when entry accepts a connection now (within its connect time-out).
 * The connection is closed at once with the quit packet and counted
 * nowhere, nor does it change the runner's state: looking at a runner
 * must not change what is measured of it. */
int probe_connection(server_config *config, srun_entry *entry) {
    if (entry->link) return probe_link(config, entry);
    sockaddr_in address = runner_address(entry);
    int fd = entry->connect_timeout <= 0 ? connect_blocking(&address, runner_wait_ms(config))
                                         : connect_with_timeout(&address, entry);
    if (fd < 0) return 0;
    link_quit(fd, nullptr);
    close_socket(fd);
    return 1;
}

/* Request packets and body blocks go out as separate small sends while the
 * runner's answer is awaited; Nagle's algorithm would hold the second one
 * back until the runner's delayed acknowledgement. */
static int disable_nagle(int fd) {
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

/* A connected socket, or -1 (refused, or not connected within wait_ms);
 * no socket is left open on failure.  The socket stays non-blocking: every
 * later wait on it goes through wait_socket, so a waiting request never
 * holds up the others of its process. */
static int connect_within(const struct sockaddr_in *address, long wait_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    keep_socket(fd);
    if (connect(fd, (const sockaddr *)address, sizeof(*address)) == 0) return disable_nagle(fd);
    int error = errno;
    if (error == EINPROGRESS || error == EAGAIN) {
        int ready = wait_socket(fd, 1, wait_ms);
        socklen_t length = sizeof(error);
        if (ready == 0)
            error = ETIMEDOUT;
        else if (ready < 0)
            error = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            error = errno;
        if (error == 0) return disable_nagle(fd);
    }
    close_socket(fd);
    errno = error; // the caller tells a refusal from a host that does not answer
    return -1;
}

/* A connect with no time-out of its own, bounded only as every wait of the
 * request is (wait_ms, the server's Timeout): a connected socket, or -1
 * with errno ETIMEDOUT when it did not complete in time. */
int connect_blocking(const struct sockaddr_in *address, long wait_ms) {
    return connect_within(address, wait_ms);
}

/* A connected socket, or -1 with errno (ECONNREFUSED, or ETIMEDOUT when not
 * connected within entry->connect_timeout seconds). */
int connect_with_timeout(const struct sockaddr_in *address, srun_entry *entry) {
    long seconds = entry->connect_timeout;
    return connect_within(address, seconds > LONG_MAX / 1000 ? LONG_MAX : seconds * 1000);
}

/* 1 when the runner has closed the idle connection fd (or sent something a
 * runner has no reason to send between requests): one receive that does
 * not wait and takes nothing. */
int idle_connection_closed(int fd) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

int idle_link_closed(srun_stream *link) {
    return link->tls ? link_tls_idle_closed(link) : idle_connection_closed(link->socket);
}

/* Attaches stream to the most recently stacked idle socket; under the
 * lock, idle_count > 0. */
static void take_idle_connection(srun_stream *stream, srun_entry *entry, uint32_t now) {
    entry->idle_count--;
    if (entry->idle_count < entry->idle_low) entry->idle_low = entry->idle_count;
    stream_attach_tls(stream, entry->idle_sockets[entry->idle_count], idle_tls(entry, entry->idle_count),
                      stream->pool, stream->wait_ms);
    entry->last_used = now;
    if (runner_counts *figures = runner_figures(entry)) {
        count(&figures->reuses, 1);
        count_gauge(&figures->idle, -1);
    }
}

/* 1 when stream now holds an idle socket of entry; 0 when it has none or
 * they aged past live_time (then each gets the quit packet and is closed).
 * Whether the runner closed the one taken is the handler's to find out:
 * it sends a request without a body again, and checks first for one with. */
int reuse_idle_connection(srun_stream *stream, server_config *config, srun_entry *entry, uint32_t now) {
    idle_lock(config);
    if (entry->last_used > now) entry->last_used = now; // the clock went back
    if ((uint32_t)(entry->last_used + (uint32_t)entry->live_time) < now) {
        close_idle_sockets(entry);
        idle_unlock(config);
        return 0;
    }
    trim_idle_connections(entry, now);
    int taken = entry->idle_count > 0;
    if (taken) take_idle_connection(stream, entry, now);
    idle_unlock(config);
    return taken;
}

/* The idle stack's age counts from the last connection obtained, idle or
 * new; it is read and written under the lock only. */
void note_connection_used(server_config *config, srun_entry *entry, uint32_t now) {
    idle_lock(config);
    entry->last_used = now;
    idle_unlock(config);
}

/* Closes every idle connection of entry, each with the quit packet: when
 * the runner closed one at the moment it was reused, the older ones on the
 * stack are as likely gone. */
void drop_idle_connections(server_config *config, srun_entry *entry) {
    idle_lock(config);
    close_idle_sockets(entry);
    idle_unlock(config);
}

/* Stacks the connection for reuse when its runner has room, else sends the
 * quit packet and closes it. */
void recycle(srun_stream *stream, server_config *config, srun_entry *entry) {
    int fd = stream->socket;
    if (fd >= 0 && config && entry) {
        idle_lock(config);
        // A TLS session needs its slot: a runner without one keeps none.
        int kept = entry->idle_count < entry->max_idle && (!stream->tls || entry->idle_tls);
        if (kept) {
            stream->socket = -1;
            kill_socket_cleanup(fd, stream->pool);
            if (entry->idle_tls) entry->idle_tls[entry->idle_count] = stream->tls;
            entry->idle_sockets[entry->idle_count++] = fd;
            stream->tls = nullptr; // the stack holds it now
        }
        idle_unlock(config);
        if (kept) {
            if (runner_counts *figures = runner_figures(entry)) count_gauge(&figures->idle, 1);
            return;
        }
    }
    if (fd >= 0) link_quit(fd, stream->tls);
    stream->tls = nullptr; // ended by the quit
    stream_close(stream, "recycle");
}

/* A process starts with empty stacks; max_idle is the runner's setting
 * and stays. */
static void reset_srun(srun_entry *entry) {
    entry->idle_count = 0;
    entry->idle_low = 0;
    entry->trim_time = 0;
    entry->last_used = 0;
    reset_runner_state(entry);
}

void init_srun_pools(server_config *config) {
    for (int i = 0; i < srun_slots(config); i++) reset_srun(&config->sruns[i]);
    for (srun_group *group = config->groups; group; group = group->next)
        for (int i = 0; i < group->capacity; i++) reset_srun(&group->entries[i]);
    refresh_view(config);
}

void close_srun_pools(server_config *config) {
    for (int i = 0; i < srun_slots(config); i++) close_idle_sockets(&config->sruns[i]);
    for (srun_group *group = config->groups; group; group = group->next)
        for (int i = 0; i < group->capacity; i++) close_idle_sockets(&group->entries[i]);
}
