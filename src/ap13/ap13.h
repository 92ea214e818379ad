/*
 * ap13.h: the module as a module of the classic 1.3 API (httpd.h): its
 * record, hooks and directives, and the view of a request the core reads.
 */
#ifndef TESSIL_AP13_H
#define TESSIL_AP13_H

#include "httpd.h"
#include "module/module.h"

/* The module record: the one symbol the module exports. */
extern "C" MODULE_VAR_EXPORT module tessil_module;

/* Fills v with r's facts for the core. */
void ap13_view(request_rec *r, request_view *v);
/* Sends a head the core asked for and no byte has carried yet. */
void ap13_end_response(request_view *v);

/* The core's handles for this API's records. */
inline host_pool *host_of(pool *p) {
    return reinterpret_cast<host_pool *>(p);
}

inline host_server *host_of(server_rec *s) {
    return reinterpret_cast<host_server *>(s);
}

inline host_request *host_of(request_rec *r) {
    return reinterpret_cast<host_request *>(r);
}

/* The module's record of s, or null. */
inline server_config *get_server_config(server_rec *s) {
    return get_server_config(reinterpret_cast<host_server *>(s));
}

/* A view of r for the length of one call into the core (tests, hooks). */
struct view_of {
    request_view view;
    explicit view_of(request_rec *r) { ap13_view(r, &view); }
    ~view_of() { ap13_end_response(&view); }
    operator request_view *() { return &view; }
};

/* Hooks. */
void module_init(server_rec *s, pool *p);
void *create_server_config(pool *p, server_rec *s);
int decide_translate(request_rec *r);
int select_handler(request_rec *r);
void srun_child_init(server_rec *s, pool *p);
void srun_child_exit(server_rec *s, pool *p);

/* The module's directive and handler tables as this API spells them. */
extern command_rec tessil_commands[MODULE_DIRECTIVE_COUNT + 1];
extern handler_rec tessil_handlers[MODULE_HANDLER_COUNT + 1];

#endif
