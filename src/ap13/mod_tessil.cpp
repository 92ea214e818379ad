/*
 * mod_tessil.cpp: the module record, the one symbol the module exports, and
 * its hooks: start-up, routing, the two handlers and the child's life.
 */
#include <string.h>

#include <new>
#include <utility>

#include "ap13/ap13.h"
#include "stream/stream.h"

/* One hook per handler of the module: the host names none to it. */
template <size_t i>
static int handler_hook(request_rec *r) {
    view_of view(r);
    return module_handlers[i].handle(view);
}

template <size_t... i>
static bool make_handlers(std::index_sequence<i...>) {
    ((tessil_handlers[i] = {module_handlers[i].name, handler_hook<i>}), ...);
    return true;
}

/* Filled when the module is loaded; the last entry ends the table. */
handler_rec tessil_handlers[MODULE_HANDLER_COUNT + 1];
[[maybe_unused]] static const bool handlers_made =
    make_handlers(std::make_index_sequence<MODULE_HANDLER_COUNT>());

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
    decide_translate,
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

host_server *server_next(host_server *s) {
    return host_of(reinterpret_cast<server_rec *>(s)->next);
}

/* -t: the warnings on the console and, with -D DUMP_TESSIL, what each
 * server read; nothing is started. */
void module_init(server_rec *s, pool *) {
    ap_add_version_component(TESSIL_VERSION_TOKEN);
    if (ap_configtestonly) {
        module_test_config(s, ap_exists_config_define(DUMP_DEFINE), stdout);
        return;
    }
    module_post_config(host_of(s), 1);
}

void *create_server_config(pool *p, server_rec *s) {
    return module_create_server(host_of(p), host_of(s), s && !s->is_virtual);
}

/* Translation: the request's path becomes the one routing, the server's
 * <Location> sections and the runner all decide on, for every request:
 * this host reads its sections once, after translation, before it could
 * know which requests are the module's.  A refused path ends the request
 * with its status.  Allocates only a changed path. */
static int decide_into(request_rec *r, decided_path *path) {
    int decided = module_decide_path(r->unparsed_uri, path);
    if (decided < 0) {
        view_of view(r);
        return module_refuse_path(view, path);
    }
    if (decided > 0 && strcmp(r->uri, path->path) != 0)
        r->uri = ap_pstrndup(r->pool, path->path, (int)path->length);
    return DECLINED;
}

/* The path's work area is lent rather than on the stack: a fiber keeps
 * every page of stack a request ever touched. */
static_assert(sizeof(decided_path) <= STREAM_LENT_SIZE, "a decided path fits a lent buffer");

int decide_translate(request_rec *r) {
    char *area = stream_buffer_take();
    if (!area) {
        ap_log_error(APLOG_MARK, APLOG_ERR, r->server, "no memory to decide the path of %s", r->uri);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    decided_path *path = new (area) decided_path;
    int result = decide_into(r, path);
    path->~decided_path();
    stream_buffer_give(area);
    return result;
}

/* The type checker, on the decided path: OK with r->handler set to one of
 * the module's handlers, else DECLINED.  A request a <Location> gave one
 * of them is claimed too, so that the host gives it no type by its name:
 * a forwarded answer's headers are the runner's.  Allocates nothing. */
int select_handler(request_rec *r) {
    const char *handler = module_route(host_of(r), host_of(r->server), ap_get_server_name(r),
                                       (int)ap_get_server_port(r), r->uri);
    if (!handler) return module_handler_named(r->handler) ? OK : DECLINED;
    r->handler = handler;
    return OK;
}

/* The host runs the child hooks with the main server. */
void srun_child_init(server_rec *s, pool *) {
    module_child_init(host_of(s));
}

void srun_child_exit(server_rec *s, pool *) {
    module_child_exit(host_of(s));
}
