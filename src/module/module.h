/*
 * module.h: the module as every host sees it, the one place a binding
 * calls: the directive table, the steps of the module's life over the
 * host's chain of servers, the route step and the handlers.  A binding
 * turns these into its host's records and hooks; what it adds is only
 * what its host needs besides.
 */
#ifndef TESSIL_MODULE_H
#define TESSIL_MODULE_H

#include <stdio.h>

#include "config/config.h"
#include "core/tessil.h"
#include "urlmap/urlmap.h"

/* How a directive's arguments are given; all stand at server scope. */
enum directive_kind {
    DIRECTIVE_PATH,   /**< one file path, taken from the server root when relative */
    DIRECTIVE_TAKE1,  /**< one word */
    DIRECTIVE_TAKE12, /**< one or two words, the second null when absent */
    DIRECTIVE_FLAG,   /**< On (1) or Off (0) */
    DIRECTIVE_ITERATE /**< one or more words, the handler run once for each */
};

/* A directive's arguments as its kind promises them. */
struct directive_args {
    const char *first;          /**< the path (absolute), the word (each in turn) or the first of two */
    const char *second;         /**< the second of two, or null */
    int flag;                   /**< On: 1, Off: 0 */
    const char *name = nullptr; /**< the directive's name, as the module's table gives it */
};

/* One directive: the record of the server it stands in, its arguments;
 * null on success, else the error text. */
struct module_directive {
    const char *name;
    directive_kind kind;
    const char *help;
    const char *(*set)(server_config *config, const directive_args *args);
};

#define MODULE_DIRECTIVE_COUNT 7
extern const module_directive module_directives[MODULE_DIRECTIVE_COUNT];

/* One handler: a request a route step gave the handler's name. */
struct module_handler {
    const char *name;
    int (*handle)(request_view *r);
};

#define MODULE_HANDLER_COUNT 2
extern const module_handler module_handlers[MODULE_HANDLER_COUNT];

/* The module's handler named name, or null: the request is not ours. */
const module_handler *module_handler_named(const char *name);

/* A server's record, made when the host asks for one; the main server's
 * starts a new reading of the configuration. */
server_config *module_create_server(host_pool *p, host_server *s, int is_main);

/* The steps below walk the host's chain of servers from first, the main
 * server, and take every record once: a virtual host with the module's
 * directives has its own, one without them shares the main server's. */

/* Once the configuration is read: the shared counters, then, with log,
 * what each server read in the error log. */
void module_post_config(host_server *first, int log);
/* A serving process starts / ends: its runner state and idle pools, and
 * the background job of the active checks. */
void module_child_init(host_server *first);
void module_child_exit(host_server *first);

/* -t: each server's warnings and, with dump (-D DUMP_TESSIL), what it
 * read, on out.  A host's server record names the same fields in both
 * hosts; see report_configuration_tests. */
template <typename record>
void module_test_config(record *first, int dump, FILE *out) {
    report_configuration_tests(
        first, [](record *server) { return get_server_config(reinterpret_cast<host_server *>(server)); },
        dump, out);
}

/* The path of a request target (the request as received) that routing,
 * the host's access rules and the runner all decide on: 1 with path
 * filled, 0 when the target has no path ("*": nothing to decide), -1 when
 * it is refused.  A binding makes it the request's path before any rule of
 * its host reads that.  Allocates nothing. */
int module_decide_path(const char *target, decided_path *path);
/* A refused path: one line in the error log naming what it holds; the
 * status to answer with. */
int module_refuse_path(request_view *r, const decided_path *path);

/* The handler's name for a request to the decided path uri at
 * server_name:port on s, or null; r's note starts empty for the handler.
 * Allocates nothing. */
const char *module_route(host_request *r, host_server *s, const char *server_name, int port, const char *uri);

#endif
