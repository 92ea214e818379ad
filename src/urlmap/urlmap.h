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
/* The one reading of a request's path that routing, the web server's
 * access rules and the runner all decide on: the path as a servlet
 * container maps it (each segment's ";parameters" dropped, one
 * percent-decoding, empty segments merged, "." and ".." resolved), or why
 * it is refused: a path whose forms could be read as different paths. */
struct decided_path {
    char path[TESSIL_PATH_SIZE]; /**< the path, terminated; "" when refused */
    size_t length;               /**< of path */
    const char *session;         /**< the last segment's session parameter in the raw path, or null */
    size_t session_length;
    int status;          /**< 0; for a refusal the HTTP status: 400, or 414 for a path too long */
    const char *refusal; /**< for a refusal, why: "holds a backslash" (the log line's); else null */
};

/* The raw path of length bytes as the client sent it (up to its query)
 * into out: 1 decided, 0 refused.  The empty path is "/". */
int decide_path(const char *raw, size_t length, decided_path *out);
/* The same for a request target: 1 decided, -1 refused, 0 when the target
 * has no path ("*"). */
int decide_target(const char *target, decided_path *out);

/* 1 when the request belongs to the servlet runner, else 0; uri is the
 * decided path. */
int match_request(server_config *config, const char *server_name, int port, const char *uri);
int match_pattern_list(const url_pattern *first, const char *server_name, int port, const char *uri);
int prefix_matches(const char *uri, const char *prefix);
int suffix_matches(const char *uri, const char *suffix);
/* The module's handler for a request (TESSIL_REQUEST_HANDLER or
 * TESSIL_STATUS_HANDLER) by its decided path, or null when it is not the
 * module's. */
const char *route_request(server_config *config, const char *server_name, int port, const char *uri);

#endif
