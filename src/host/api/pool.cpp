// Pools, strings and cleanups on APR pools.
#include "host.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// A cleanup as the module registered it; APR only sees the trampolines.
struct cleanup_rec {
    void *data;
    void (*plain)(void *);
    void (*child)(void *);
    // Set by ap_kill_cleanup; the record stays in the list, but find_cleanup skips it and both
    // trampolines ignore it.
    int killed;
    cleanup_rec *next;
};

const char cleanup_key[] = "tessil.cleanups";

// Called by APR when the pool is cleared or destroyed. The module's callback returns nothing, so
// there is no failure to pass on.
apr_status_t run_plain(void *d) {
    cleanup_rec *c = static_cast<cleanup_rec *>(d);
    if (!c->killed && c->plain) c->plain(c->data);
    return APR_SUCCESS;
}

// Called by APR instead of run_plain when a process cleans up before an exec.
apr_status_t run_child(void *d) {
    cleanup_rec *c = static_cast<cleanup_rec *>(d);
    if (!c->killed && c->child) c->child(c->data);
    return APR_SUCCESS;
}

// Newest record first; null for a pool with nothing registered yet.
cleanup_rec *cleanup_list(pool *p) {
    void *head = nullptr;
    apr_pool_userdata_get(&head, cleanup_key, p);
    return static_cast<cleanup_rec *>(head);
}

// The live record matching (data, plain) in p, or null.
cleanup_rec *find_cleanup(pool *p, void *data, void (*plain)(void *)) {
    for (cleanup_rec *c = cleanup_list(p); c; c = c->next)
        if (!c->killed && c->data == data && c->plain == plain) return c;
    return nullptr;
}

void close_fd_cleanup(void *data) {
    close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}

// A socket's number may come back for a socket a module keeps in the
// child's event set: what the scheduler knew of the old one goes with it.
void close_socket_cleanup(void *data) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
    // Goes before close, while the number still belongs to this socket.
    host_forget_socket(fd);
    close(fd);
}

// Packs the descriptor into the pointer value itself, so the same fd gives an equal pointer each
// time and find_cleanup can match it without any allocation.
void *fd_data(int fd) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(fd));
}

// A descriptor's cleanups go to APR as they are: modules can't name them,
// so no record or lookup is needed to kill one, and a runner socket
// noted and killed on every request costs a list walk, not a hash.
apr_status_t close_fd_native(void *data) {
    close_fd_cleanup(data);
    return APR_SUCCESS;
}

apr_status_t close_socket_native(void *data) {
    close_socket_cleanup(data);
    return APR_SUCCESS;
}

} // namespace

void host_pool_init(void) {
    static int done = 0;
    if (done) return;
    apr_initialize();
    done = 1;
}

extern "C" {

// APR must be initialized before its first pool exists, hence the call here. Failure aborts, so
// callers never get a null pool.
pool *ap_make_sub_pool(pool *parent) {
    host_pool_init();
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, parent) != APR_SUCCESS) abort();
    return p;
}

void ap_clear_pool(pool *p) {
    apr_pool_clear(p);
}
void ap_destroy_pool(pool *p) {
    apr_pool_destroy(p);
}
void *ap_palloc(pool *p, int nbytes) {
    return apr_palloc(p, nbytes > 0 ? nbytes : 1);
}
void *ap_pcalloc(pool *p, int nbytes) {
    return apr_pcalloc(p, nbytes > 0 ? nbytes : 1);
}
char *ap_pstrdup(pool *p, const char *s) {
    return s ? apr_pstrdup(p, s) : nullptr;
}
// Copies at most n bytes and adds the terminator; a negative n counts as 0 and gives an empty
// string, while a null s gives null.
char *ap_pstrndup(pool *p, const char *s, int n) {
    return s ? apr_pstrndup(p, s, n > 0 ? n : 0) : nullptr;
}

// The arguments must end with a null pointer, which is the only end mark. The first pass adds up
// the lengths and the second copies: "ab", "c", null gives len 3 and a 4-byte block.
char *ap_pstrcat(pool *p, ...) {
    va_list ap;
    size_t len = 0;
    va_start(ap, p);
    for (const char *s; (s = va_arg(ap, const char *));) len += strlen(s);
    va_end(ap);
    char *out = static_cast<char *>(apr_palloc(p, len + 1));
    char *d = out;
    va_start(ap, p);
    for (const char *s; (s = va_arg(ap, const char *));) {
        size_t n = strlen(s);
        memcpy(d, s, n);
        d += n;
    }
    va_end(ap);
    *d = '\0';
    return out;
}

char *ap_psprintf(pool *p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = ap_pvsprintf(p, fmt, ap);
    va_end(ap);
    return s;
}

// C library formatting (modules pass printf formats), into the pool.
char *ap_pvsprintf(pool *p, const char *fmt, va_list ap) {
    char small[256];
    va_list copy;
    // The first vsnprintf uses up the copy, leaving ap intact for a second pass when the text is
    // too long for small.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return apr_pstrdup(p, "");
    char *out = static_cast<char *>(apr_palloc(p, static_cast<size_t>(n) + 1));
    // n leaves out the terminator: 255 characters still fit in small and are copied as 256 bytes,
    // while 256 are formatted again into a block of 257.
    if (static_cast<size_t>(n) < sizeof small)
        memcpy(out, small, static_cast<size_t>(n) + 1);
    else
        vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap);
    return out;
}

void ap_register_cleanup(pool *p, void *data, void (*plain_cleanup)(void *), void (*child_cleanup)(void *)) {
    cleanup_rec *c = static_cast<cleanup_rec *>(apr_palloc(p, sizeof(cleanup_rec)));
    c->data = data;
    c->plain = plain_cleanup;
    c->child = child_cleanup;
    c->killed = 0;
    c->next = cleanup_list(p);
    apr_pool_userdata_setn(c, cleanup_key, nullptr, p);
    // APR gets the record, not data, as its argument, so each registration is distinct even when
    // data and functions repeat.
    apr_pool_cleanup_register(p, c, run_plain, run_child);
}

// Cancels only the newest live match without running it; a pair registered twice needs two calls.
void ap_kill_cleanup(pool *p, void *data, void (*plain_cleanup)(void *)) {
    cleanup_rec *c = find_cleanup(p, data, plain_cleanup);
    if (!c) return;
    c->killed = 1;
    apr_pool_cleanup_kill(p, c, run_plain);
}

void ap_run_cleanup(pool *p, void *data, void (*cleanup)(void *)) {
    // Cancelled first, so that clearing the pool later does not run this registration again.
    ap_kill_cleanup(p, data, cleanup);
    if (cleanup) cleanup(data);
}

void ap_null_cleanup(void *) {}

void ap_note_cleanups_for_fd(pool *p, int fd) {
    if (fd >= 0) apr_pool_cleanup_register(p, fd_data(fd), close_fd_native, close_fd_native);
}

void ap_kill_cleanups_for_fd(pool *p, int fd) {
    if (fd >= 0) apr_pool_cleanup_kill(p, fd_data(fd), close_fd_native);
}

void ap_note_cleanups_for_socket(pool *p, int fd) {
    if (fd >= 0) apr_pool_cleanup_register(p, fd_data(fd), close_socket_native, close_socket_native);
}
void ap_kill_cleanups_for_socket(pool *p, int fd) {
    if (fd >= 0) apr_pool_cleanup_kill(p, fd_data(fd), close_socket_native);
}

} // extern "C"
