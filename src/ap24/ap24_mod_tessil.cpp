/*
 * ap24_mod_tessil.cpp: the module record for Apache httpd 2.4, its directives
 * and hooks: routing, the two handlers, and the child's life.
 */
#include "ap24/ap24.h"

#include <string.h>

#include "apr_strings.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"

/* ---- directives ---- */

static const char *run(cmd_parms *cmd, const directive_args &args) {
    const module_directive *directive = static_cast<const module_directive *>(cmd->info);
    directive_args named = args;
    named.name = directive->name; // the name stands in the module's table alone
    return directive->set(get_server_config(cmd->server), &named);
}

/* A relative path is taken from the server root. */
static const char *take_path(cmd_parms *cmd, void *, const char *path) {
    return run(cmd, {ap_server_root_relative(cmd->pool, path), nullptr, 0});
}

static const char *take_word(cmd_parms *cmd, void *, const char *word) {
    return run(cmd, {word, nullptr, 0});
}

static const char *take_words(cmd_parms *cmd, void *, const char *first, const char *second) {
    return run(cmd, {first, second, 0});
}

static const char *take_flag(cmd_parms *cmd, void *, int flag) {
    return run(cmd, {nullptr, nullptr, flag});
}

/* The table holds every function under one untyped pointer type; the host
 * calls each with the arguments its kind promises. */
template <typename Handler>
static cmd_func untyped(Handler handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

static command_rec command_of(const module_directive &directive) {
    void *entry = const_cast<module_directive *>(&directive);
    switch (directive.kind) {
    case DIRECTIVE_PATH:
        return AP_INIT_TAKE1(directive.name, untyped(take_path), entry, RSRC_CONF, directive.help);
    case DIRECTIVE_TAKE1:
        return AP_INIT_TAKE1(directive.name, untyped(take_word), entry, RSRC_CONF, directive.help);
    case DIRECTIVE_TAKE12:
        return AP_INIT_TAKE12(directive.name, untyped(take_words), entry, RSRC_CONF, directive.help);
    case DIRECTIVE_FLAG:
        return AP_INIT_FLAG(directive.name, untyped(take_flag), entry, RSRC_CONF, directive.help);
    case DIRECTIVE_ITERATE:
        return AP_INIT_ITERATE(directive.name, untyped(take_word), entry, RSRC_CONF, directive.help);
    }
    return {};
}

/* Filled when the module is loaded, before Apache reads the record; the
 * last entry stays empty and ends the table. */
static command_rec tessil_commands[MODULE_DIRECTIVE_COUNT + 1];

[[maybe_unused]] static const bool commands_made = [] {
    for (int i = 0; i < MODULE_DIRECTIVE_COUNT; i++) tessil_commands[i] = command_of(module_directives[i]);
    return true;
}();

/* ---- hooks ---- */

host_server *server_next(host_server *s) {
    return host_of(reinterpret_cast<server_rec *>(s)->next);
}

static void *create_server_config(apr_pool_t *p, server_rec *s) {
    return module_create_server(host_of(p), host_of(s), !s->is_virtual);
}

static int module_init(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *s) {
    ap_add_version_component(pconf, TESSIL_VERSION_TOKEN);
    // Apache reads its configuration twice at start: say it once.
    module_post_config(host_of(s), ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG);
    return OK;
}

/* apache2 -t: the warnings on the console and, with -D DUMP_TESSIL, what
 * each server read, as -S shows the virtual hosts. */
static void test_config(apr_pool_t *, server_rec *s) {
    module_test_config(s, ap_exists_config_define(DUMP_DEFINE), stdout);
}

static int is_ours(const char *handler) {
    return module_handler_named(handler) != nullptr;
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

/* The note of a request a <Location>'s SetHandler routed, until fixups. */
static const char location_routed[] = "location";

static int refuse_path(request_rec *r, const decided_path *path) {
    request_view view;
    ap24_view(r, &view);
    return module_refuse_path(&view, path);
}

static int refuse_request(request_rec *r, const char *why) {
    request_view view;
    ap24_view(r, &view);
    request_log(&view, LOG_LEVEL_ERROR, why);
    return HTTP_BAD_REQUEST;
}

/* Routes the request by its decided path as the classic module's type
 * checker does, or by SetHandler in a <Location>, before the server maps
 * it to a file: a forwarded path need not exist on disk, nor pass the
 * file system's access rules, and looking for it there costs system calls.
 * A request the module serves gets the decided path as r->uri here, so
 * that the second walk of the <Location> sections, after translation,
 * applies its rules to the path the runner will map.  Any other request
 * keeps the server's own reading: there only parameters differ, and they
 * name another file. */
static int route_translate(request_rec *r) {
    decided_path path;
    int decided = module_decide_path(r->unparsed_uri, &path);
    if (decided < 0) return refuse_path(r, &path);
    const char *handler = decided > 0 ? module_route(host_of(r), host_of(r->server), ap_get_server_name(r),
                                                     (int)ap_get_server_port(r), path.path)
                                      : nullptr;
    const char *assigned = nullptr;
    if (!handler) {
        assigned = location_handler(r);
        if (is_ours(assigned)) handler = assigned;
    }
    if (!handler) return DECLINED;
    if (decided == 0) return refuse_request(r, "path refused: the target has none for the module to forward");
    if (strcmp(r->uri, path.path) != 0) r->uri = apr_pstrmemdup(r->pool, path.path, path.length);
    r->handler = handler;
    // The note keeps a pattern's decision until fixups, where the core's own
    // fixup has applied a <Location>'s SetHandler over it.
    ap_set_module_config(r->request_config, &tessil_module,
                         (void *)(handler != assigned ? handler : location_routed));
    return DECLINED;
}

/* A request a pattern routed is the pattern's, whatever SetHandler says:
 * runs after the core's fixup, and frees the note for the handler.  One a
 * <Location> routed by the server's reading of its path must still be the
 * module's by the decided path, or the two readings name different
 * places. */
static int keep_routed(request_rec *r) {
    const char *routed = (const char *)ap_get_module_config(r->request_config, &tessil_module);
    if (!routed) return DECLINED;
    ap_set_module_config(r->request_config, &tessil_module, nullptr);
    if (routed != location_routed) {
        r->handler = routed;
    } else if (!is_ours(location_handler(r))) {
        return refuse_request(r,
                              "path refused: the path decided on is outside the <Location> that routed it");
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
    const module_handler *handler = module_handler_named(r->handler);
    if (!handler) return DECLINED;
    request_view view;
    ap24_view(r, &view);
    int result = handler->handle(&view);
    ap24_end_response(&view);
    return result;
}

static apr_status_t srun_child_exit(void *s) {
    module_child_exit(host_of((server_rec *)s));
    return APR_SUCCESS;
}

static void srun_child_init(apr_pool_t *pchild, server_rec *s) {
    module_child_init(host_of(s));
    apr_pool_cleanup_register(pchild, s, srun_child_exit, apr_pool_cleanup_null);
}

static void register_hooks(apr_pool_t *) {
    ap_hook_post_config(module_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_test_config(test_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_translate_name(route_translate, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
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
