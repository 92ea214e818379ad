/*
 * server_config.cpp: the per-server record and the small helpers every
 * subsystem uses on it.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/backend.h"
#include "module/tessil.h"

#define INITIAL_SRUN_CAPACITY 16

const char *directive_error_page = nullptr;

/* Heap copy behind directive_error_page: it must outlive the configuration
 * pool of the reading that set it, since a re-read destroys that pool. */
static char *error_page_copy = nullptr;

/* Replaces the process-wide error page by a copy of url (null clears it). */
void replace_directive_error_page(const char *url)
{
    char *copy = url ? strdup(url) : nullptr;
    free(error_page_copy);
    error_page_copy = copy;
    directive_error_page = copy;
}

/* The host unloads the module at every re-read; the copy goes with it. */
__attribute__((destructor)) static void release_directive_error_page(void)
{
    replace_directive_error_page(nullptr);
}

/* A fresh record with the default runner (no host, port 6802) in slot 0. */
void *create_server_config(pool *p, server_rec *s)
{
    // The main server's record is made first at every reading of the
    // configuration: a page the new configuration no longer names must go.
    if (s && !s->is_virtual)
        replace_directive_error_page(nullptr);
    server_config *config = (server_config *)ap_pcalloc(p, sizeof(server_config));
    config->server = s;
    config->pool = p;
    config->sruns =
        (srun_entry *)ap_pcalloc(p, INITIAL_SRUN_CAPACITY * (int)sizeof(srun_entry));
    config->srun_capacity = INITIAL_SRUN_CAPACITY;
    config->srun_count = 1;
    config->sruns[0].port = TESSIL_DEFAULT_PORT;
    config->sruns[0].index = 0;
    config->sruns[0].max_idle = SRUN_MAX_IDLE;
    return config;
}

server_config *get_server_config(server_rec *s)
{
    if (!s || !s->module_config)
        return nullptr;
    return (server_config *)ap_get_module_config(s->module_config, &tessil_module);
}

/* The message is sized first so that a long one (a long path or host name)
 * is kept whole rather than cut at a fixed work area. */
void report_error(server_config *config, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        config->error = ap_pstrdup(config->pool, format);
        return;
    }
    char *text = (char *)ap_palloc(config->pool, length + 1);
    vsnprintf(text, (size_t)length + 1, format, args);
    va_end(args);
    config->error = text;
}

void *pool_alloc(server_config *config, size_t size)
{
    return ap_palloc(config->pool, (int)size);
}

char *pool_strdup(server_config *config, const char *text)
{
    return ap_pstrdup(config->pool, text);
}

/* Pool memory goes back only with the pool. */
void pool_free(server_config *, void *) {}

/* One request at a time per process: the idle stacks need no real lock. */
long create_config_lock(void)
{
    return 0;
}

int config_lock(long)
{
    return 1;
}

void config_unlock(long) {}

void note_socket_cleanup(int socket, pool *p)
{
    if (socket > 0)
        ap_note_cleanups_for_socket(p, socket);
}

void kill_socket_cleanup(int socket, pool *p)
{
    if (socket > 0)
        ap_kill_cleanups_for_socket(p, socket);
}
