/*
 * url_match.cpp: deciding whether a request path falls under a pattern.
 */
#include <string.h>

#include "urlmap.h"

#define SECURITY_CHECK "/j_security_check"

int prefix_matches(const char *uri, const char *prefix) {
    size_t length = strlen(prefix);
    if (strncmp(uri, prefix, length) != 0) return 0;
    return uri[length] == '\0' || uri[length] == '/';
}

int suffix_matches(const char *uri, const char *suffix) {
    size_t length = strlen(suffix);
    const char *from = uri;
    for (;;) {
        const char *found = strstr(from, suffix);
        if (!found) return 0;
        char after = found[length];
        if (after == '\0' || after == '/') return 1;
        if (*found == '\0') return 0; /* the empty suffix at the end: nothing further to find */
        from = found + 1;
    }
}

int match_pattern_list(const url_pattern *first, const char *server_name, int port, const char *uri) {
    if (!server_name) server_name = "";
    for (const url_pattern *node = first; node; node = node->next) {
        if (node->host && node->host[0] && !strstr(node->host, server_name)) continue;
        if (port && node->port && port != node->port) continue;
        if (node->is_exact) {
            if (strcmp(uri, node->prefix) == 0) return 1;
            continue;
        }
        if (!prefix_matches(uri, node->prefix)) continue;
        if (!node->suffix || suffix_matches(uri, node->suffix)) return 1;
    }
    return 0;
}

/* The path is the decided one: no parameter is left in it to be cut
 * away, and a ';' it holds is part of a name. */
int match_request(server_config *config, const char *server_name, int port, const char *uri) {
    if (!uri) return 0;
    if (match_pattern_list(config->patterns, server_name, port, uri)) return 1;
    return strstr(uri, SECURITY_CHECK) != nullptr;
}
