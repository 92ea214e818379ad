/*
 * module.cpp: the module's directives, life and handlers, the same for
 * every host.
 */
#include <string.h>

#include "backend/backend.h"
#include "directory/directory.h"
#include "forward/forward.h"
#include "health/health.h"
#include "module/module.h"
#include "status/status.h"
#include "urlmap/urlmap.h"

/* ---- directives ---- */

static const char *set_config_file(server_config *config, const directive_args *args) {
    // The returned string is the directive's error message, null when it was accepted; the other
    // setters here follow the same convention.
    return config_file_directive(config, args->first);
}

// Primary and backup runners share one parser and differ only in the last argument, 0 here and 1
// for a backup. The directive takes one or two arguments, so the second may be absent.
static const char *add_primary_host(server_config *config, const directive_args *args) {
    return runner_directive(config, args->name, args->first, args->second, 0);
}

static const char *add_backup_host(server_config *config, const directive_args *args) {
    return runner_directive(config, args->name, args->first, args->second, 1);
}

/* Accepted for compatibility: idle connections are reused either way. */
static const char *set_keepalive(server_config *, const directive_args *) {
    return nullptr;
}

static const char *set_error_page(server_config *, const directive_args *args) {
    // Only the text is passed on, not the config of the server the directive stands in.
    replace_directive_error_page(args->first);
    return nullptr;
}

static const char *set_spool_body(server_config *config, const directive_args *args) {
    return spool_directive(config, args->flag);
}

// An iterating directive calls this once per listed address, each time with that address as the
// first argument.
static const char *add_manage_address(server_config *config, const directive_args *args) {
    return manage_directive(config, args->first);
}

const module_directive module_directives[] = {
    {"TessilConfigFile", DIRECTIVE_PATH, "Pointer to the Tessil configuration file.", set_config_file},
    {"TessilHost", DIRECTIVE_TAKE12, "Servlet runner host.", add_primary_host},
    {"TessilBackup", DIRECTIVE_TAKE12, "Servlet runner backup.", add_backup_host},
    {"TessilKeepalive", DIRECTIVE_FLAG, "keeps srun connections alive.", set_keepalive},
    {"TessilErrorPage", DIRECTIVE_TAKE1, "Error page when connections fail.", set_error_page},
    {"TessilSpoolBody", DIRECTIVE_FLAG,
     "spools a request body without a length and sends it with its length.", set_spool_body},
    {"TessilManage", DIRECTIVE_ITERATE,
     "client addresses or prefixes (127.0.0.1, ::1, 10.0.0.0/8) allowed to set runners enabled, draining "
     "or disabled.",
     add_manage_address},
};

/* ---- handlers ---- */

const module_handler module_handlers[] = {
    {TESSIL_STATUS_HANDLER, status_handler},
    {TESSIL_REQUEST_HANDLER, forward_handler},
};

// Matches the exact, case-sensitive name; null for a null or unknown one. The result points into
// the static table, so the caller must not free it.
const module_handler *module_handler_named(const char *name) {
    if (!name) return nullptr;
    for (const module_handler &handler : module_handlers)
        if (strcmp(handler.name, name) == 0) return &handler;
    return nullptr;
}

/* ---- life ---- */

server_config *module_create_server(host_pool *p, host_server *s, int is_main) {
    return new_server_config(p, s, is_main);
}

static void for_each_config(host_server *first, void (*step)(server_config *)) {
    server_config *main_config = get_server_config(first);
    for (host_server *server = first; server; server = server_next(server)) {
        server_config *config = get_server_config(server);
        // A server without a config of its own may share the first one's, which must be stepped
        // only once. With configs M, M, C the step runs on M and C; a null config is skipped.
        if (config && (server == first || config != main_config)) step(config);
    }
}

void module_post_config(host_server *first, int log) {
    // Each pass covers all servers before the next begins, so the log is written from configs that
    // are already attached and settled.
    for_each_config(first, counters_attach);
    for_each_config(first, settle_checks);
    if (log) for_each_config(first, log_configuration);
}

/* The background job: the checks, and the upkeep of the groups of runners
 * that join; the shorter of their pauses. */
static long run_upkeep(void *) {
    // 60000 stands in for a half with nothing to watch: checks asking for 5000 with no groups give
    // a pause of 5000.
    long checks = checks_watched() ? run_checks(nullptr) : 60000;
    // A stop may arrive while the checks run; the group upkeep is then skipped and the shortest
    // pause returned, so the job soon reaches its end.
    if (background_stopping()) return 1;
    long groups = groups_watched() ? run_groups(nullptr) : 60000;
    return checks < groups ? checks : groups;
}

/* The background job runs only where some runner has checks or a server
 * has groups; it ends before the pools close under it. */
void module_child_init(host_server *first) {
    counters_enter_process();
    for_each_config(first, init_srun_pools);
    for_each_config(first, watch_checks);
    for_each_config(first, watch_groups);
    // The watch passes must come first, since these tests depend on what they registered. If the
    // job can't start, both watches are dropped, as module_child_exit uses the same tests to
    // decide whether there is a job to stop.
    if ((checks_watched() || groups_watched()) && background_start(run_upkeep, nullptr) < 0) {
        forget_checks();
        forget_groups();
    }
}

void module_child_exit(host_server *first) {
    // Tested before the watches are forgotten, and stopped before the pools it uses are closed.
    // The counters, entered first at child start, are left last.
    if (checks_watched() || groups_watched()) background_stop();
    forget_checks();
    forget_groups();
    for_each_config(first, close_srun_pools);
    counters_leave_process();
}

/* ---- routing ---- */

int module_decide_path(const char *target, decided_path *path) {
    return decide_target(target, path);
}

int module_refuse_path(request_view *r, const decided_path *path) {
    char text[160];
    // The refusal must be a phrase that completes the sentence, and not null; a long one is cut to
    // fit the buffer.
    snprintf(text, sizeof text, "path refused: it %s", path->refusal);
    request_log(r, LOG_LEVEL_ERROR, text);
    return path->status;
}

const char *module_route(host_request *r, host_server *s, const char *server_name, int port,
                         const char *uri) {
    // Clears any earlier note first, so that what remains afterwards belongs to this routing.
    request_set_note(r, nullptr);
    return route_request(get_server_config(s), server_name, port, uri);
}
