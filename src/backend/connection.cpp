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

/* 'X' with an empty payload: tells the runner the connection is done. */
static const char quit_packet[4] = {CODE_QUIT, 0, 0, 0};

/* Best effort: the runner may be gone, and a dead peer must not raise
 * SIGPIPE in the serving process. */
void send_quit(int socket) {
    (void)send(socket, quit_packet, sizeof(quit_packet), MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void send_quit_and_close(int socket) {
    send_quit(socket);
    close_socket(socket);
}

/* Empties entry's idle stack, each socket with the quit packet. */
static void close_idle_sockets(srun_entry *entry) {
    int closed = entry->idle_count > 0 ? entry->idle_count : 0;
    while (entry->idle_count > 0) {
        entry->idle_count--;
        send_quit_and_close(entry->idle_sockets[entry->idle_count]);
    }
    entry->idle_low = 0;
    if (runner_counts *figures = runner_figures(entry)) count_gauge(&figures->idle, -closed);
}

/* Closes the n sockets at the bottom of entry's stack, the oldest, each
 * with the quit packet; the others move down in their order. */
static void close_oldest_idle_sockets(srun_entry *entry, int n) {
    if (n <= 0) return;
    for (int i = 0; i < n; i++) send_quit_and_close(entry->idle_sockets[i]);
    entry->idle_count -= n;
    memmove(entry->idle_sockets, entry->idle_sockets + n, (size_t)entry->idle_count * sizeof(int));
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

/* Unbinds the stream from any connection and prepares it for entry. */
void reset_stream(srun_stream *stream, server_config *config, srun_entry *entry, host_pool *p) {
    stream->config = config;
    stream->socket = -1;
    stream->generation = 0;
    stream->pool = p;
    stream->write_length = 0;
    stream->read_length = 0;
    stream->read_offset = 0;
    stream->srun = entry;
    stream_reset_exchange(stream);
    stream->received = 0;
    stream->reused = 0;
    stream->sent = 0;
    stream->started_us = 0;
    stream->first_byte_us = 0;
}

/* entry's address; a port of 0 or less becomes 6802 in the entry itself. */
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

/* Binds stream to entry and connects; 1 with stream->socket set, else 0 with
 * it -1 and the cause in stream->failure. */
int open_connection(srun_stream *stream, server_config *config, srun_entry *entry, host_pool *p,
                    int blocking) {
    reset_stream(stream, config, entry, p);
    sockaddr_in address = runner_address(entry);
    if (blocking || entry->connect_timeout <= 0)
        stream->socket = connect_blocking(&address, runner_wait_ms(config));
    else
        stream->socket = connect_with_timeout(&address, entry);
    if (stream->socket >= 0) {
        if (runner_counts *figures = runner_figures(entry)) count(&figures->connections_opened, 1);
        return 1;
    }
    int error = errno;
    stream_fail(stream,
                error == ETIMEDOUT      ? STREAM_CONNECT_TIMEOUT
                : error == ECONNREFUSED ? STREAM_REFUSED
                                        : STREAM_CONNECT_FAILED,
                error);
    return 0;
}

/* 1 when entry accepts a connection now (within its connect time-out).
 * The connection is closed at once with the quit packet and counted
 * nowhere, nor does it change the runner's state: looking at a runner
 * must not change what is measured of it. */
int probe_connection(server_config *config, srun_entry *entry) {
    sockaddr_in address = runner_address(entry);
    int fd = entry->connect_timeout <= 0 ? connect_blocking(&address, runner_wait_ms(config))
                                         : connect_with_timeout(&address, entry);
    if (fd < 0) return 0;
    send_quit_and_close(fd);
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

/* 1 when stream now holds an idle socket of entry; 0 when it has none or
 * they aged past live_time (then each gets the quit packet and is closed).
 * Whether the runner closed the one taken is the handler's to find out:
 * it sends a request without a body again, and checks first for one with. */
int reuse_idle_connection(srun_stream *stream, server_config *config, srun_entry *entry, uint32_t now,
                          host_pool *p) {
    config_lock(config->lock);
    if (entry->last_used > now) entry->last_used = now; // the clock went back
    if ((uint32_t)(entry->last_used + (uint32_t)entry->live_time) < now) {
        close_idle_sockets(entry);
        config_unlock(config->lock);
        return 0;
    }
    trim_idle_connections(entry, now);
    if (entry->idle_count <= 0) {
        config_unlock(config->lock);
        return 0;
    }
    take_idle_connection(stream, config, entry, now, p);
    config_unlock(config->lock);
    return 1;
}

/* Binds stream to the most recently stacked idle socket; idle_count > 0. */
void take_idle_connection(srun_stream *stream, server_config *config, srun_entry *entry, uint32_t now,
                          host_pool *p) {
    reset_stream(stream, config, entry, p);
    entry->idle_count--;
    if (entry->idle_count < entry->idle_low) entry->idle_low = entry->idle_count;
    stream->socket = entry->idle_sockets[entry->idle_count];
    stream->generation = config->generation;
    stream->reused = 1;
    if (runner_counts *figures = runner_figures(entry)) {
        count(&figures->reuses, 1);
        count_gauge(&figures->idle, -1);
    }
    mark_srun_alive(stream, entry, now);
}

/* Binds stream to entry and marks entry alive as of now: a connection to it
 * was just obtained.  Only the request that finds it dead, in whichever
 * process, logs its return and begins its slow start; the others leave
 * the shared words alone when nothing changes, so that they stay in every
 * process's cache. */
void mark_srun_alive(srun_stream *stream, srun_entry *entry, uint32_t now) {
    stream->srun = entry;
    entry->last_used = now;
    runner_state *state = srun_state(entry);
    if (state_load(&state->last_time) != now) state_store(&state->last_time, now);
    if (!state_load(&state->is_dead) || !__atomic_exchange_n(&state->is_dead, 0, __ATOMIC_RELAXED)) return;
    log_runner(stream->config, entry, LOG_LEVEL_NOTICE, "alive again");
    count_time(entry, 0, now);
    begin_slow_start(entry);
}

/* Marks entry dead as of now, for every process: pass 2 leaves it alone
 * for its dead time.  Logged by the one request that finds it alive. */
void mark_srun_dead(server_config *config, srun_entry *entry, uint32_t now) {
    runner_state *state = srun_state(entry);
    state_store(&state->last_time, now);
    int was_dead = __atomic_exchange_n(&state->is_dead, 1, __ATOMIC_RELAXED);
    count_time(entry, 1, now);
    if (!was_dead) log_runner(config, entry, LOG_LEVEL_ERROR, "marked dead for %d s", entry->dead_time);
}

/* Closes every idle connection of entry, each with the quit packet: when
 * the runner closed one at the moment it was reused, the older ones on the
 * stack are as likely gone. */
void drop_idle_connections(server_config *config, srun_entry *entry) {
    config_lock(config->lock);
    close_idle_sockets(entry);
    config_unlock(config->lock);
}

/* Stacks the connection for reuse when its runner has room, else sends the
 * quit packet and closes it. */
void recycle(srun_stream *stream) {
    int fd = stream->socket;
    srun_entry *entry = stream->srun;
    server_config *config = stream->config;
    long lock = config ? config->lock : 0;
    config_lock(lock);
    if (fd >= 0 && config && stream->generation == config->generation && entry &&
        entry->idle_count < entry->max_idle) {
        stream->socket = -1;
        kill_socket_cleanup(fd, stream->pool);
        entry->idle_sockets[entry->idle_count] = fd;
        entry->idle_count++;
        config_unlock(lock);
        if (runner_counts *figures = runner_figures(entry)) count_gauge(&figures->idle, 1);
        return;
    }
    config_unlock(lock);
    if (fd >= 0) send_quit(fd);
    stream_close(stream, "recycle");
}

/* max_idle is the runner's setting and stays.  A runner's state in the
 * shared segment holds for the whole server and stays too; only a state of
 * the process's own starts afresh. */
static void reset_srun(srun_entry *entry) {
    entry->idle_count = 0;
    entry->idle_low = 0;
    entry->trim_time = 0;
    entry->last_used = 0;
    if (!entry->shared) {
        entry->local.is_dead = 0;
        entry->local.last_time = 0;
    }
}

void init_srun_pools(server_config *config) {
    for (int i = 0; i < srun_slots(config); i++) reset_srun(&config->sruns[i]);
}

void close_srun_pools(server_config *config) {
    for (int i = 0; i < srun_slots(config); i++) close_idle_sockets(&config->sruns[i]);
}
