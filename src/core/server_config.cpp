/*
 * server_config.cpp: the small helpers every subsystem uses on the
 * per-server record, and the process-wide error page.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "core/tessil.h"

const char *directive_error_page = nullptr;

/* Heap copy behind directive_error_page: it must outlive the configuration
 * pool of the reading that set it, since a re-read destroys that pool. */
static char *error_page_copy = nullptr;

/* Replaces the process-wide error page by a copy of url (null clears it). */
void replace_directive_error_page(const char *url) {
    char *copy = url ? strdup(url) : nullptr;
    free(error_page_copy);
    error_page_copy = copy;
    directive_error_page = copy;
}

/* The host unloads the module at every re-read; the copy goes with it. */
__attribute__((destructor)) static void release_directive_error_page(void) {
    replace_directive_error_page(nullptr);
}

/* The message is sized first so that a long one (a long path or host name)
 * is kept whole rather than cut at a fixed work area. */
static char *format_text(host_pool *p, const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return mem_strdup(p, format);
    char *text = (char *)mem_alloc(p, (size_t)length + 1);
    vsnprintf(text, (size_t)length + 1, format, args);
    return text;
}

void report_error(server_config *config, const char *format, ...) {
    va_list args;
    va_start(args, format);
    config->error = format_text(config->pool, format, args);
    va_end(args);
}

void report_warning(server_config *config, const char *format, ...) {
    config_warning *warning = (config_warning *)mem_calloc(config->pool, sizeof(config_warning));
    va_list args;
    va_start(args, format);
    warning->text = format_text(config->pool, format, args);
    va_end(args);
    config_warning **tail = &config->warnings;
    while (*tail) tail = &(*tail)->next;
    *tail = warning;
}

void log_warnings(server_config *config) {
    for (const config_warning *warning = config->warnings; warning; warning = warning->next)
        server_log(config->server, LOG_LEVEL_WARNING, "%s", warning->text);
    config->warnings = nullptr;
}

static int is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int parse_number(const char *text, long low, long high, int *out) {
    while (is_blank(*text)) text++;
    if (*text < '0' || *text > '9') return 0;
    long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        if (value > high) return 0;
    }
    while (is_blank(*text)) text++;
    if (*text || value < low) return 0;
    *out = (int)value;
    return 1;
}

void *pool_alloc(server_config *config, size_t size) {
    return mem_alloc(config->pool, size);
}

char *pool_strdup(server_config *config, const char *text) {
    return mem_strdup(config->pool, text);
}

/* Pool memory goes back only with the pool. */
void pool_free(server_config *, void *) {}

/* Guards the idle stacks of the record's runners: a real lock where the
 * host runs requests on threads, a mark where it does not. */
long create_idle_lock(server_config *config) {
    return lock_create(config->pool);
}

void idle_lock(const server_config *config) {
    lock_acquire(config->idle_lock);
}

void idle_unlock(const server_config *config) {
    lock_release(config->idle_lock);
}

/* A socket no pool holds (a check's, an idle one) has nothing to withdraw. */
void note_socket_cleanup(int socket, host_pool *p) {
    if (socket > 0 && p) mem_note_socket(p, socket);
}

void kill_socket_cleanup(int socket, host_pool *p) {
    if (socket > 0 && p) mem_kill_socket(p, socket);
}

long runner_wait_ms(const server_config *config) {
    return config && config->server ? server_timeout_ms(config->server) : TESSIL_DEFAULT_TIMEOUT_MS;
}

const char *error_text(int error, char *buffer, size_t size) {
    if (error == 0) return "no error number";
    return strerror_r(error, buffer, size); // the GNU form: thread-safe, may not use buffer
}

/* Each thread's own generator, seeded from the kernel at its first draw:
 * the C library's random() took a lock on every call, and, never seeded,
 * gave every process of a server the same sequence, so their choices
 * were not independent.  Initial-exec, as the lent buffers' lists: a load
 * off the thread pointer.  A forked child seeds its own again. */
static thread_local uint64_t draw_state __attribute__((tls_model("initial-exec"))) = 0;

static void draw_forked(void) {
    draw_state = 0;
}

static uint64_t draw_seed(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, draw_forked); });
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed)
        seed = monotonic_now_us() ^ ((uint64_t)getpid() << 32) ^ (uint64_t)(uintptr_t)&seed;
    return seed ? seed : 0x9E3779B97F4A7C15ull;
}

int32_t request_draw(void) {
    uint64_t x = draw_state ? draw_state : draw_seed();
    x ^= x >> 12; // xorshift64*
    x ^= x << 25;
    x ^= x >> 27;
    draw_state = x;
    return (int32_t)((x * 0x2545F4914F6CDD1Dull) >> 33); // 31 bits, as random() gave
}

uint64_t monotonic_now_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now); // the vDSO
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* TessilSpoolBody: whether a body without a length is spooled (else 411). */
const char *spool_directive(server_config *config, int flag) {
    config->spool_body = flag ? 1 : 0;
    return nullptr;
}
