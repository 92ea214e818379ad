/*
 * select_handler.cpp: the type checker that hands requests to the runner or
 * to the status page.
 */
#include <string.h>

#include "urlmap.h"

/* OK with r->handler set to one of the module's handlers, else DECLINED.
 * Allocates nothing: it runs for every request the server sees. */
int select_handler(request_rec *r)
{
    server_config *config = get_server_config(r->server);
    if (!config)
        return DECLINED;
    const char *server_name = ap_get_server_name(r);
    int port = (int)ap_get_server_port(r);
    if (match_request(config, server_name, port, r->uri)) {
        ap_set_module_config(r->request_config, &tessil_module, nullptr);
        r->handler = TESSIL_REQUEST_HANDLER;
        return OK;
    }
    if (config->status_disabled)
        return DECLINED;
    if (r->uri && strcmp(r->uri, TESSIL_STATUS_URI) == 0) {
        ap_set_module_config(r->request_config, &tessil_module, nullptr);
        r->handler = TESSIL_STATUS_HANDLER;
        return OK;
    }
    return DECLINED;
}
