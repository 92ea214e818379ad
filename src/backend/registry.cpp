/*
 * registry.cpp: the list of servlet runners of a server, built while the
 * configuration is read and fixed afterwards.
 */
#include <netdb.h>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "backend/backend.h"

#define INITIAL_SRUN_CAPACITY 16

/* A lone placeholder (fresh record or loader fallback) yields its slot. */
static void drop_lone_default(server_config *config) {
    if (config->srun_count == 1 && (config->sruns[0].is_default || !config->sruns[0].address))
        config->srun_count = 0;
}

/* capacity fresh entries in config's pool. */
static srun_entry *new_sruns(server_config *config, int capacity) {
    srun_entry *sruns = (srun_entry *)pool_alloc(config, (size_t)capacity * sizeof(srun_entry));
    for (int i = 0; i < capacity; i++) new (&sruns[i]) srun_entry();
    return sruns;
}

/* Doubles the array (8 slots from none); old entries keep their contents. */
static void grow_sruns(server_config *config) {
    int capacity = config->srun_capacity > 0 ? 2 * config->srun_capacity : 8;
    srun_entry *sruns = new_sruns(config, capacity);
    for (int i = 0; i < config->srun_count; i++) sruns[i] = config->sruns[i];
    config->srun_capacity = capacity;
    pool_free(config, config->sruns);
    config->sruns = sruns;
}

/* First IPv4 address of host in pool memory, or null when it has none. */
static in_addr *resolve_host(server_config *config, const char *host) {
    hostent *found = gethostbyname(host);
    if (!found || found->h_addrtype != AF_INET || found->h_length != sizeof(in_addr) || !found->h_addr_list ||
        !found->h_addr_list[0])
        return nullptr;
    in_addr *address = (in_addr *)pool_alloc(config, sizeof(in_addr));
    memcpy(address, found->h_addr_list[0], sizeof(in_addr));
    return address;
}

/* The new entry, or null with "ZEP cannot find host ..." in config->error.
 * The drop and the growth happen even when the host does not resolve. */
srun_entry *add_srun(server_config *config, const char *host, int port, int is_backup, int is_default) {
    drop_lone_default(config);
    if (config->srun_count >= config->srun_capacity) grow_sruns(config);
    in_addr *address = resolve_host(config, host);
    if (!address) {
        report_error(config, "ZEP cannot find host %s", host);
        return nullptr;
    }
    srun_entry *entry = new (&config->sruns[config->srun_count]) srun_entry();
    entry->host = pool_strdup(config, host);
    entry->address = address;
    entry->port = port;
    entry->is_backup = is_backup;
    entry->is_default = is_default && config->srun_count == 0;
    entry->connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    entry->live_time = DEFAULT_LIVE_TIME;
    entry->dead_time = DEFAULT_DEAD_TIME;
    entry->index = config->srun_count;
    config->srun_count++;
    return entry;
}

srun_entry *add_primary_srun(server_config *config, const char *host, int port) {
    return add_srun(config, host, port, 0, 0);
}

srun_entry *add_backup_srun(server_config *config, const char *host, int port) {
    return add_srun(config, host, port, 1, 0);
}

/* A fresh record for server s with the default runner (no host, port 6802)
 * in slot 0. */
server_config *new_server_config(host_pool *p, host_server *s, int is_main) {
    // The main server's record is made first at every reading of the
    // configuration: a page the new configuration no longer names must go.
    if (is_main) replace_directive_error_page(nullptr);
    server_config *config = (server_config *)mem_calloc(p, sizeof(server_config));
    config->server = s;
    config->pool = p;
    config->sruns = new_sruns(config, INITIAL_SRUN_CAPACITY);
    config->srun_capacity = INITIAL_SRUN_CAPACITY;
    config->srun_count = 1; // the default runner: no host, port 6802, blocking connects
    config->sruns[0].port = TESSIL_DEFAULT_PORT;
    config->idle_lock = create_idle_lock(config);
    return config;
}

/* A port that is not a number of 1 to 65535 is refused: read as 0 it would
 * quietly become another runner's port. */
const char *runner_directive(server_config *config, const char *directive, const char *host, const char *port,
                             int is_backup) {
    int number = TESSIL_DEFAULT_PORT;
    if (port && !parse_number(port, 1, 65535, &number)) {
        report_error(config, "%s port must be a number between 1 and 65535, not '%s'", directive, port);
        return config->error;
    }
    if (is_backup)
        add_backup_srun(config, host, number);
    else
        add_primary_srun(config, host, number);
    note_weights(config); // a file read before may have set others
    if (!config->error) check_runner_indexes(config);
    return config->error;
}

/* Where a message finds entry: its file and line, else the directive. */
static const char *defined_at(server_config *config, const srun_entry *entry) {
    if (!entry->defined_file) return "a directive";
    return mem_printf(config->pool, "%s:%d", entry->defined_file, entry->defined_line);
}

/* A session names its runner by index in every process and web server, so
 * one index is one runner; a runner without an index="N" has its
 * position, which another's index may take. */
int check_runner_indexes(server_config *config) {
    for (int i = 1; i < config->srun_count; i++) {
        const srun_entry *later = &config->sruns[i];
        for (int j = 0; j < i; j++) {
            const srun_entry *earlier = &config->sruns[j];
            if (earlier->index != later->index) continue;
            report_error(config,
                         "%s: runner %s:%d has index %d, as runner %s:%d (%s) has: give each runner an index "
                         "of its own",
                         defined_at(config, later), srun_host(later), later->port, later->index,
                         srun_host(earlier), earlier->port, defined_at(config, earlier));
            return 0;
        }
    }
    return 1;
}

void note_weights(server_config *config) {
    config->weighted = 0;
    for (int i = 1; i < config->srun_count; i++)
        if (config->sruns[i].weight != config->sruns[0].weight) config->weighted = 1;
}

void log_request_runner(request_view *r, const srun_entry *entry, int level, const char *format, ...) {
    char text[TESSIL_WORK_SIZE];
    int n = snprintf(text, sizeof text, "runner %s:%d: ", srun_host(entry), srun_port(entry));
    if (n < 0 || (size_t)n >= sizeof text) n = 0;
    va_list args;
    va_start(args, format);
    vsnprintf(text + n, sizeof text - (size_t)n, format, args);
    va_end(args);
    request_log(r, level, text);
}

void log_runner(const server_config *config, const srun_entry *entry, int level, const char *format, ...) {
    char text[TESSIL_WORK_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    server_log(config ? config->server : nullptr, level, "runner %s:%d: %s", srun_host(entry),
               srun_port(entry), text);
}
