/*
 * web_app_loader.cpp: the web applications of the server and its virtual
 * hosts, their directories, and the URL patterns of their servlet mappings.
 */
#include <stdio.h>
#include <string.h>

#include "config.h"
#include "urlmap/urlmap.h"

const char *resolve_app_dir(server_config *config, config_node *element, const char *parent_dir) {
    if (!element) return parent_dir;
    const char *base = parent_dir && parent_dir[0] ? parent_dir : ".";
    const char *candidate = child_value(element->first_child, "app-dir");
    if ((!candidate || !candidate[0]) && strcmp(element->name, "web-app") == 0) {
        if (!element->value) return base;
        candidate = element->value[0] == '/' ? element->value + 1 : element->value;
    }
    if (!candidate || !candidate[0]) return base;
    if (is_absolute_path(candidate)) return candidate;
    return mem_printf(config->pool, "%s/%s", base, candidate);
}

void add_servlet_mappings(server_config *config, config_node *first, const char *host,
                          const char *url_prefix) {
    add_url_pattern(config, host, url_prefix, "/WEB-INF/*");
    for (config_node *node = find_child(first, "servlet-mapping"); node;
         node = find_child(node->next, "servlet-mapping")) {
        config_node *pattern = find_child(node->first_child, "url-pattern");
        if (pattern && pattern->value) add_url_pattern(config, host, url_prefix, pattern->value);
    }
}

/* Registers the mappings of dir/WEB-INF/web.xml; a missing file, or a path
 * too long for the work area, is skipped without a message. */
static void load_web_xml(server_config *config, const char *host, const char *url_prefix, const char *dir) {
    char path[TESSIL_PATH_SIZE];
    int written = snprintf(path, sizeof(path), "%s/WEB-INF/web.xml", dir);
    if (written < 0 || written >= (int)sizeof(path)) return;
    FILE *file = fopen(path, "r");
    if (!file) return;
    config_node *root = parse_config_file(file, config, pool_strdup(config, path));
    fclose(file);
    if (root && root->first_child)
        add_servlet_mappings(config, root->first_child->first_child, host, url_prefix);
}

void load_web_app(server_config *config, config_node *app, const char *host, const char *url_prefix,
                  const char *dir) {
    add_servlet_mappings(config, app->first_child, host, url_prefix);
    load_web_xml(config, host, url_prefix, dir);
}

/* The applications of element, whose own directory is already resolved. */
static void load_web_apps_in(server_config *config, config_node *element, const char *host,
                             const char *own_dir) {
    load_web_app(config, element, host, "", own_dir);
    for (config_node *child = element->first_child; child; child = child->next) {
        if (child->value && strcmp(child->name, "web-app") == 0)
            load_web_app(config, child, host, child->value, resolve_app_dir(config, child, own_dir));
    }
}

void load_web_apps(server_config *config, config_node *element, const char *host, const char *parent_dir) {
    load_web_apps_in(config, element, host, resolve_app_dir(config, element, parent_dir));
}

void load_hosts(server_config *config, config_node *http_server) {
    /* The server's directory is both its own applications' base and the
     * parent of every host's. */
    const char *server_dir = resolve_app_dir(config, http_server, config->root_dir);
    load_web_apps_in(config, http_server, "", server_dir);
    for (config_node *child = http_server->first_child; child; child = child->next) {
        if (child->value && strcmp(child->name, "host") == 0)
            load_web_apps(config, child, child->value, server_dir);
    }
}
