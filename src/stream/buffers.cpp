/*
 * buffers.cpp: the buffers a link holds only while bytes wait in them.  A
 * request spends most of its life waiting for its runner or its client,
 * with both buffers empty; lent, they serve whichever request has bytes
 * now, and thousands of requests in flight cost no more than the few that
 * move bytes at once.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "stream/stream.h"

/* Spares a thread keeps; more go back to malloc.  Fewer of the larger
 * read buffers: a thread rarely has many answers half relayed at once. */
#define STREAM_SPARES_KEPT      256
#define STREAM_READ_SPARES_KEPT 64

namespace {

// Per thread: Apache's threads each run requests, tessil-httpd's child
// one scheduler; no lock either way.  Linked through the buffers' first
// bytes.  Plain data, so that taking and giving touch no guard of the C++
// runtime; what a thread kept is freed at its end by `reaper` below.
struct spare_buffers {
    int kept = STREAM_SPARES_KEPT;
    char *head = nullptr;
    int count = 0;
};

struct thread_spares {
    spare_buffers lent;                                      // of STREAM_LENT_SIZE
    spare_buffers read{STREAM_READ_SPARES_KEPT, nullptr, 0}; // of STREAM_READ_SIZE
    bool reaped_at_exit = false;
};

// Initial-exec: a load off the thread pointer rather than a call into the
// dynamic linker at every take and give; the module is loaded at start,
// and these few bytes fit the static room the C library keeps for that.
thread_local thread_spares spares __attribute__((tls_model("initial-exec")));

void free_all(spare_buffers *list) {
    while (list->head) {
        char *next;
        memcpy(&next, list->head, sizeof next);
        free(list->head);
        list->head = next;
    }
    list->count = 0;
}

struct spares_reaper {
    ~spares_reaper() {
        free_all(&spares.lent);
        free_all(&spares.read);
    }
};

/* Once a thread: its first touch of the reaper has the runtime run its
 * destructor when the thread ends (and keeps the module loaded till then). */
void reap_at_exit() {
    if (spares.reaped_at_exit) return;
    spares.reaped_at_exit = true;
    static thread_local spares_reaper reaper;
    (void)reaper;
}

char *take_from(spare_buffers *list, size_t size) {
    char *buffer = list->head;
    if (!buffer) {
        reap_at_exit();
        return static_cast<char *>(malloc(size));
    }
    memcpy(&list->head, buffer, sizeof list->head);
    list->count--;
    return buffer;
}

void give_to(spare_buffers *list, char *buffer) {
    if (!buffer) return;
    if (list->count >= list->kept) {
        free(buffer);
        return;
    }
    memcpy(buffer, &list->head, sizeof list->head);
    list->head = buffer;
    list->count++;
}

} // namespace

char *stream_buffer_take(void) {
    return take_from(&spares.lent, STREAM_LENT_SIZE);
}
void stream_buffer_give(char *buffer) {
    give_to(&spares.lent, buffer);
}
char *stream_read_buffer_take(void) {
    return take_from(&spares.read, STREAM_READ_SIZE);
}
void stream_read_buffer_give(char *buffer) {
    give_to(&spares.read, buffer);
}

void stream_return_buffers(srun_stream *stream, int force) {
    if (stream->read_buffer && (force || stream->read_offset >= stream->read_length)) {
        stream_read_buffer_give(stream->read_buffer);
        stream->read_buffer = nullptr;
        stream->read_offset = stream->read_length = 0;
    }
    if (stream->write_buffer && (force || stream->write_length == 0)) {
        stream_buffer_give(stream->write_buffer);
        stream->write_buffer = nullptr;
        stream->write_length = 0;
    }
}

int stream_lend_read(srun_stream *stream) {
    if (stream->read_buffer) return 1;
    stream->read_buffer = stream_read_buffer_take();
    stream->read_offset = stream->read_length = 0;
    if (stream->read_buffer) return 1;
    stream_fail(stream, STREAM_RESET, ENOMEM);
    return 0;
}

char *stream_lend_area(srun_stream *stream) {
    char *area = stream_buffer_take();
    if (!area) stream_fail(stream, STREAM_RESET, ENOMEM);
    return area;
}

srun_stream &srun_stream::operator=(srun_stream &&other) noexcept {
    if (this == &other) return *this;
    stream_return_buffers(this, 1);
    socket = other.socket;
    tls = other.tls;
    pool = other.pool;
    wait_ms = other.wait_ms;
    deadline_us = other.deadline_us;
    read_buffer = other.read_buffer;
    read_offset = other.read_offset;
    read_length = other.read_length;
    write_buffer = other.write_buffer;
    write_length = other.write_length;
    failure = other.failure;
    failure_errno = other.failure_errno;
    sent = other.sent;
    received = other.received;
    waiter = other.waiter;
    waiter_ctx = other.waiter_ctx;
    other.read_buffer = other.write_buffer = nullptr;
    other.read_offset = other.read_length = other.write_length = 0;
    return *this;
}
