/*
 * route.cpp: which of the module's handlers, if any, serves a request.
 */
#include <string.h>

#include "urlmap.h"

/* TESSIL_REQUEST_HANDLER, TESSIL_STATUS_HANDLER, or null when the request
 * is not the module's.  Allocates nothing: it runs for every request the
 * server sees. */
const char *route_request(server_config *config, const char *server_name, int port, const char *uri) {
    if (!config) return nullptr;
    if (match_request(config, server_name, port, uri)) return TESSIL_REQUEST_HANDLER;
    if (config->status_disabled) return nullptr;
    if (uri && strcmp(uri, TESSIL_STATUS_URI) == 0) return TESSIL_STATUS_HANDLER;
    return nullptr;
}
