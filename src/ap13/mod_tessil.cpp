/*
 * mod_tessil.cpp: the module record, the one symbol the module exports, and
 * its hooks: start-up, routing, the two handlers and the child's life.
 */
#include "ap13/ap13.h"
#include "backend/backend.h"
#include "config/config.h"
#include "forward/forward.h"
#include "status/status.h"
#include "urlmap/urlmap.h"

static int request_hook(request_rec *r) {
    view_of view(r);
    return forward_handler(view);
}

static int status_hook(request_rec *r) {
    view_of view(r);
    return status_handler(view);
}

const handler_rec tessil_handlers[] = {
    {TESSIL_STATUS_HANDLER, status_hook},
    {TESSIL_REQUEST_HANDLER, request_hook},
    {nullptr, nullptr},
};

MODULE_VAR_EXPORT module tessil_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_tessil",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    module_init,
    nullptr, /* no per-directory configuration */
    nullptr,
    create_server_config,
    nullptr, /* nothing is combined: a virtual host's own record, or the main one */
    tessil_commands,
    tessil_handlers,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    select_handler,
    nullptr,
    nullptr,
    nullptr,
    srun_child_init,
    srun_child_exit,
    nullptr,
};

/* The host runs the child hooks with the main server: every record once.
 * A virtual host with the module's directives has its own, one without
 * them shares the main server's. */
static void for_each_config(server_rec *s, void (*fn)(server_config *)) {
    server_config *main_config = get_server_config(s);
    for (server_rec *server = s; server; server = server->next) {
        server_config *config = get_server_config(server);
        if (config && (server == s || config != main_config)) fn(config);
    }
}

/* -t: the warnings on the console and, with -D DUMP_TESSIL, what each
 * server read; nothing is started. */
static void report_test(server_rec *s) {
    report_configuration_tests(s, [](server_rec *server) { return get_server_config(server); },
                               ap_exists_config_define(DUMP_DEFINE), stdout);
}

void module_init(server_rec *s, pool *) {
    ap_add_version_component(TESSIL_VERSION_TOKEN);
    if (ap_configtestonly) {
        report_test(s);
        return;
    }
    for_each_config(s, counters_attach);
    for_each_config(s, log_configuration);
}

void *create_server_config(pool *p, server_rec *s) {
    return new_server_config(host_of(p), host_of(s), s && !s->is_virtual);
}

/* The type checker: OK with r->handler set to one of the module's
 * handlers, else DECLINED.  Allocates nothing. */
int select_handler(request_rec *r) {
    server_config *config = get_server_config(r->server);
    const char *handler = route_request(config, ap_get_server_name(r), (int)ap_get_server_port(r), r->uri);
    if (!handler) return DECLINED;
    ap_set_module_config(r->request_config, &tessil_module, nullptr);
    r->handler = handler;
    return OK;
}

void srun_child_init(server_rec *s, pool *) {
    counters_enter_process();
    for_each_config(s, init_srun_pools);
}

void srun_child_exit(server_rec *s, pool *) {
    for_each_config(s, close_srun_pools);
    counters_leave_process();
}
