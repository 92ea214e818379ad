/*
 * url_pattern.cpp: building the URL pattern list from servlet mappings.
 */
#include <stdlib.h>
#include <string.h>

#include "urlmap.h"

/* Both absent, or equal byte for byte. */
static int same_text(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

void insert_url_pattern(server_config *config, const char *host, int port, const char *prefix,
                        const char *suffix, int is_exact) {
    for (url_pattern *node = config->patterns; node; node = node->next) {
        if (same_text(node->host, host) && node->port == port && node->is_exact == is_exact &&
            same_text(node->prefix, prefix) && same_text(node->suffix, suffix))
            return;
    }
    url_pattern *node = (url_pattern *)pool_alloc(config, sizeof(url_pattern));
    memset(node, 0, sizeof(*node));
    node->host = host;
    node->port = port;
    node->prefix = prefix;
    node->suffix = suffix;
    node->is_exact = is_exact;
    node->next = config->patterns;
    config->patterns = node;
}

/* The application prefix as a path base: leading '/', no trailing '/';
 * "" and "/" both give "".  Pool memory. */
static char *app_base(server_config *config, const char *app_prefix) {
    size_t length = strlen(app_prefix);
    int lead = length > 0 && app_prefix[0] != '/';
    char *base = (char *)pool_alloc(config, length + 2);
    size_t at = 0;
    if (lead) base[at++] = '/';
    memcpy(base + at, app_prefix, length);
    at += length;
    if (at > 0 && base[at - 1] == '/') at--;
    base[at] = '\0';
    return base;
}

/* base, a '/' unless the pattern has one, and the pattern; pool memory, so a
 * long prefix is kept whole rather than cut or dropped. */
static char *join_pattern(server_config *config, const char *base, const char *pattern) {
    size_t base_length = strlen(base);
    size_t pattern_length = strlen(pattern);
    int slash = pattern[0] != '/';
    char *joined = (char *)pool_alloc(config, base_length + slash + pattern_length + 1);
    memcpy(joined, base, base_length);
    if (slash) joined[base_length] = '/';
    memcpy(joined + base_length + slash, pattern, pattern_length + 1);
    return joined;
}

void add_url_pattern(server_config *config, const char *host, const char *app_prefix, const char *pattern) {
    char *host_copy = pool_strdup(config, host ? host : "");
    int port = 0;
    char *colon = strchr(host_copy, ':');
    if (colon) {
        *colon = '\0';
        port = atoi(colon + 1);
    }
    char *base = app_base(config, app_prefix ? app_prefix : "");
    if (!pattern) pattern = "";

    if (pattern[0] == '\0') {
        insert_url_pattern(config, host_copy, port, base, nullptr, 0);
        return;
    }
    if (pattern[0] == '*') {
        insert_url_pattern(config, host_copy, port, base, pattern + 1, 0);
        return;
    }
    char *joined = join_pattern(config, base, pattern);
    size_t joined_length = strlen(joined);
    size_t pattern_length = strlen(pattern);
    int is_exact = 0;
    if (pattern_length == 1)
        joined[joined_length - 1] = '\0';
    else if (pattern[pattern_length - 1] == '*')
        /* A mapping of slash-star under the empty base cuts to "" as well:
         * every path, the meaning such a servlet mapping has. */
        joined[joined_length - 2] = '\0';
    else
        is_exact = 1;
    insert_url_pattern(config, host_copy, port, joined, nullptr, is_exact);
}
