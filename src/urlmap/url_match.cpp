/*
 * url_match.cpp: deciding whether a request path falls under a pattern.
 */
#include <string.h>

#include "urlmap.h"

#define SESSION_MARKER ";jsessionid="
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

/* 1 when the request belongs to the runner.  The path is cut before a
 * session parameter in a stack work area; a part too long for it is not
 * routed (0), as nothing may be written past the area. */
int match_request(server_config *config, const char *server_name, int port, const char *uri) {
    char work[TESSIL_PATH_SIZE];
    if (!uri) return 0;
    const char *marker = strstr(uri, SESSION_MARKER);
    if (marker) {
        size_t length = (size_t)(marker - uri);
        if (length >= sizeof(work)) return 0;
        memcpy(work, uri, length);
        work[length] = '\0';
        uri = work;
    }
    if (match_pattern_list(config->patterns, server_name, port, uri)) return 1;
    return strstr(uri, SECURITY_CHECK) != nullptr;
}
