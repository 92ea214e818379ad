/*
 * urlmap.h: the URL pattern list and the routing of requests to the runner
 * or to the status page.
 */
#ifndef TESSIL_URLMAP_H
#define TESSIL_URLMAP_H

#include "core/tessil.h"

/* One mapped servlet URL pattern; configuration pool, read-only at request time. */
struct url_pattern {
    url_pattern *next;  /**< older pattern, or null */
    const char *host;   /**< virtual host without port; "" every host */
    int port;           /**< 0 every port */
    const char *prefix; /**< path prefix; the whole path when is_exact */
    const char *suffix; /**< text after a leading '*', or null */
    int is_exact;       /**< 1: the path must equal prefix */
};

void add_url_pattern(server_config *config, const char *host, const char *app_prefix, const char *pattern);
void insert_url_pattern(server_config *config, const char *host, int port, const char *prefix,
                        const char *suffix, int is_exact);
/* 1 when the request belongs to the servlet runner, else 0. */
int match_request(server_config *config, const char *server_name, int port, const char *uri);
int match_pattern_list(const url_pattern *first, const char *server_name, int port, const char *uri);
int prefix_matches(const char *uri, const char *prefix);
int suffix_matches(const char *uri, const char *suffix);
/* The module's handler for a request (TESSIL_REQUEST_HANDLER or
 * TESSIL_STATUS_HANDLER), or null when it is not the module's. */
const char *route_request(server_config *config, const char *server_name, int port, const char *uri);

#endif
