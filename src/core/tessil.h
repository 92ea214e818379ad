/*
 * tessil.h: the module frame: the per-server configuration record, the
 * shared helpers every subsystem uses, the directive handlers and the module
 * record itself.
 */
#ifndef TESSIL_MODULE_H
#define TESSIL_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "httpd.h"

#define TESSIL_VERSION_TOKEN "Orlex/1.1.5"
#define TESSIL_DEFAULT_PORT 6802
#define TESSIL_WORK_SIZE 8192 /* stream buffers, body blocks, relayed strings, messages */
#define TESSIL_PATH_SIZE 4096 /* file paths and path work areas */

struct srun_entry;
struct url_pattern;
struct config_node;

/* One per host server record; configuration-time data in `pool`. */
struct server_config {
    server_rec *server;            /**< the server this record belongs to */
    ::pool *pool;                  /**< configuration pool: all module memory of this server */
    long lock;                     /**< from create_config_lock at the end of load_config */
    const char *error;             /**< last report_error text, or null; never cleared */
    int status_disabled;           /**< 1: "/tessil-status" is not routed */
    const char *config_path;       /**< absolute path of the configuration file */
    const char *root_dir;          /**< base of relative application directories */
    const char *error_page;        /**< connection-failure page from the file, or null */
    struct config_node *config_root; /**< parsed configuration file, or null */
    struct url_pattern *patterns;  /**< newest pattern first */
    struct srun_entry *sruns;      /**< runners, srun_count of srun_capacity used */
    int srun_capacity;             /**< slots allocated; 16 at creation */
    int srun_count;                /**< slots in use; 1 at creation, may drop to 0 */
    int generation;                /**< 0; idle connections of another generation are not kept */
};

/* The process-wide page of the TessilErrorPage directive, or null. */
extern const char *directive_error_page;
/* Points directive_error_page at a copy of url that survives a configuration
 * re-read (the previous copy is freed); null clears it. */
void replace_directive_error_page(const char *url);

/* The module record: the one symbol the module exports. */
extern "C" MODULE_VAR_EXPORT module tessil_module;

/* Hooks. */
void module_init(server_rec *s, pool *p);
void *create_server_config(pool *p, server_rec *s);

/* The server's record, or null when it has none. */
server_config *get_server_config(server_rec *s);

/* Formats a message into config->error, replacing the previous one. */
void report_error(server_config *config, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void *pool_alloc(server_config *config, size_t size);
char *pool_strdup(server_config *config, const char *text);
void pool_free(server_config *config, void *block);

/* Waits until socket is readable (or, with for_write, writable) for at most
 * timeout_ms: 1 ready, 0 timed out, -1 failed.  Through the host's scheduler
 * when it has one, so other requests of the process go on meanwhile; with
 * poll otherwise.  Runner sockets are non-blocking and every wait on them
 * comes here. */
int wait_socket(int socket, int for_write, long timeout_ms);
/* Milliseconds one wait for a runner may take: the server's Timeout. */
long runner_wait_ms(const server_config *config);

long create_config_lock(void);
int config_lock(long lock);
void config_unlock(long lock);

/* Register / withdraw a socket (> 0) with a pool for closing. */
void note_socket_cleanup(int socket, pool *p);
void kill_socket_cleanup(int socket, pool *p);

/* Directive handlers: null on success, else the error text. */
const char *set_config_file(cmd_parms *cmd, void *dir_config, const char *path);
const char *add_primary_host(cmd_parms *cmd, void *dir_config, const char *host,
                             const char *port);
const char *add_backup_host(cmd_parms *cmd, void *dir_config, const char *host,
                            const char *port);
const char *set_keepalive(cmd_parms *cmd, void *dir_config, int flag);
const char *set_error_page(cmd_parms *cmd, void *dir_config, const char *url);

extern const command_rec tessil_commands[];
extern const handler_rec tessil_handlers[];

#endif
