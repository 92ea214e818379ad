/*
 * mod_tessil.cpp: the module record for Apache httpd 2.4, its directives
 * and hooks: routing, the two handlers, and the child's life.
 */
#include <string.h>

#include "ap24/ap24.h"
#include "backend/backend.h"
#include "config/config.h"
#include "forward/forward.h"
#include "status/status.h"
#include "urlmap/urlmap.h"

#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"

/* ---- directives ---- */

static server_config *config_of(cmd_parms *cmd) {
    return get_server_config(cmd->server);
}

/* A relative path is taken from the server root. */
static const char *set_config_file(cmd_parms *cmd, void *, const char *path) {
    return config_file_directive(config_of(cmd), ap_server_root_relative(cmd->pool, path));
}

static const char *add_primary_host(cmd_parms *cmd, void *, const char *host, const char *port) {
    return runner_directive(config_of(cmd), host, port, 0);
}

static const char *add_backup_host(cmd_parms *cmd, void *, const char *host, const char *port) {
    return runner_directive(config_of(cmd), host, port, 1);
}

/* Accepted for compatibility: idle connections are reused either way. */
static const char *set_keepalive(cmd_parms *, void *, int) {
    return nullptr;
}

static const char *set_spool_body(cmd_parms *cmd, void *, int flag) {
    return spool_directive(config_of(cmd), flag);
}

static const char *set_error_page(cmd_parms *, void *, const char *url) {
    replace_directive_error_page(url);
    return nullptr;
}

/* The table holds every handler under one untyped pointer type; the host
 * calls each with the arguments its kind promises. */
template <typename Handler>
static cmd_func directive(Handler handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

static const command_rec tessil_commands[] = {
    AP_INIT_TAKE1("TessilConfigFile", directive(set_config_file), nullptr, RSRC_CONF,
                  "Pointer to the Tessil configuration file."),
    AP_INIT_TAKE12("TessilHost", directive(add_primary_host), nullptr, RSRC_CONF, "Servlet runner host."),
    AP_INIT_TAKE12("TessilBackup", directive(add_backup_host), nullptr, RSRC_CONF, "Servlet runner backup."),
    AP_INIT_FLAG("TessilKeepalive", directive(set_keepalive), nullptr, RSRC_CONF,
                 "keeps srun connections alive."),
    AP_INIT_TAKE1("TessilErrorPage", directive(set_error_page), nullptr, RSRC_CONF,
                  "Error page when connections fail."),
    AP_INIT_FLAG("TessilSpoolBody", directive(set_spool_body), nullptr, RSRC_CONF,
                 "spools a request body without a length and sends it with its length."),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

/* ---- hooks ---- */

host_server *server_next(host_server *s) {
    return reinterpret_cast<host_server *>(reinterpret_cast<server_rec *>(s)->next);
}

static void *create_server_config(apr_pool_t *p, server_rec *s) {
    return new_server_config(reinterpret_cast<host_pool *>(p), reinterpret_cast<host_server *>(s),
                             !s->is_virtual);
}

/* Every record once: a virtual host with the module's directives has its
 * own, one without them shares the main server's (Apache's decision for a
 * module that does not merge). */
static void for_each_config(server_rec *s, void (*fn)(server_config *)) {
    server_config *main_config = get_server_config(s);
    for (server_rec *server = s; server; server = server->next) {
        server_config *config = get_server_config(server);
        if (config && (server == s || config != main_config)) fn(config);
    }
}

static int module_init(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *s) {
    ap_add_version_component(pconf, TESSIL_VERSION_TOKEN);
    // Apache reads its configuration twice at start: say it once.
    for_each_config(s, counters_attach);
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG) for_each_config(s, log_configuration);
    return OK;
}

/* apache2 -t: the warnings on the console and, with -D DUMP_TESSIL, what
 * each server read, as -S shows the virtual hosts. */
static void test_config(apr_pool_t *, server_rec *s) {
    report_configuration_tests(s, [](server_rec *server) { return get_server_config(server); },
                               ap_exists_config_define(DUMP_DEFINE), stdout);
}

static int is_ours(const char *handler) {
    return handler &&
           (strcmp(handler, TESSIL_REQUEST_HANDLER) == 0 || strcmp(handler, TESSIL_STATUS_HANDLER) == 0);
}

/* The handler SetHandler names for r in the <Location> sections that cover
 * it (the server has walked them before translation), or null. */
static const char *location_handler(request_rec *r) {
    core_dir_config *d = (core_dir_config *)ap_get_core_module_config(r->per_dir_config);
    if (!d || !d->expr_handler) return nullptr;
    const char *error = nullptr;
    const char *handler = ap_expr_str_exec(r, d->expr_handler, &error);
    return error ? nullptr : handler;
}

/* Routes the request by its path as the classic module's type checker
 * does, or by SetHandler in a <Location>, before the server maps it to a
 * file: a forwarded path need not exist on disk, nor pass the file
 * system's access rules, and looking for it there costs system calls. */
static int route_translate(request_rec *r) {
    const char *handler = route_request(get_server_config(r->server), ap_get_server_name(r),
                                        (int)ap_get_server_port(r), r->uri);
    const char *assigned = nullptr;
    if (!handler) {
        assigned = location_handler(r);
        if (is_ours(assigned)) handler = assigned;
    }
    // The note keeps a pattern's decision until fixups: the core's own
    // fixup applies a <Location>'s SetHandler over it.
    ap_set_module_config(r->request_config, &tessil_module, nullptr);
    if (handler) {
        r->handler = handler;
        if (handler != assigned) ap_set_module_config(r->request_config, &tessil_module, (void *)handler);
    }
    return DECLINED;
}

/* A request a pattern routed is the pattern's, whatever SetHandler says:
 * runs after the core's fixup, and frees the note for the handler. */
static int keep_routed(request_rec *r) {
    if (const char *routed = (const char *)ap_get_module_config(r->request_config, &tessil_module)) {
        r->handler = routed;
        ap_set_module_config(r->request_config, &tessil_module, nullptr);
    }
    return DECLINED;
}

/* For storage mapping and the type checker: a request the module serves
 * has no file behind it (no directory walk), and keeps the handler chosen
 * at translation against type guesses by name. */
static int claim_ours(request_rec *r) {
    return is_ours(r->handler) ? OK : DECLINED;
}

static int request_hook(request_rec *r) {
    if (!r->handler) return DECLINED;
    request_view view;
    if (strcmp(r->handler, TESSIL_REQUEST_HANDLER) == 0) {
        ap24_view(r, &view);
        int result = forward_handler(&view);
        ap24_end_response(&view);
        return result;
    }
    if (strcmp(r->handler, TESSIL_STATUS_HANDLER) == 0) {
        ap24_view(r, &view);
        int result = status_handler(&view);
        ap24_end_response(&view);
        return result;
    }
    return DECLINED;
}

static apr_status_t srun_child_exit(void *s) {
    for_each_config((server_rec *)s, close_srun_pools);
    counters_leave_process();
    return APR_SUCCESS;
}

static void srun_child_init(apr_pool_t *pchild, server_rec *s) {
    counters_enter_process();
    for_each_config(s, init_srun_pools);
    apr_pool_cleanup_register(pchild, s, srun_child_exit, apr_pool_cleanup_null);
}

static void register_hooks(apr_pool_t *) {
    ap_hook_post_config(module_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_test_config(test_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_translate_name(route_translate, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_map_to_storage(claim_ours, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_type_checker(claim_ours, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_fixups(keep_routed, nullptr, nullptr, APR_HOOK_REALLY_LAST);
    ap_hook_handler(request_hook, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(srun_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
}

// Spelled ::module: at the start of a line, C++20 reads "module" as a keyword.
::module AP_MODULE_DECLARE_DATA tessil_module = {
    STANDARD20_MODULE_STUFF,
    nullptr, /* no per-directory configuration */
    nullptr,
    create_server_config,
    nullptr, /* nothing is combined: a virtual host's own record, or the main one */
    tessil_commands,
    register_hooks,
    AP_MODULE_FLAG_NONE,
};
