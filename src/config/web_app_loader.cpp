/*
 * web_app_loader.cpp: the web applications of the server and its virtual
 * hosts, their directories, and the URL patterns of their servlet mappings.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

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
    // Neither is ever a file for the web server to serve: the runner refuses both.
    add_url_pattern(config, host, url_prefix, "/WEB-INF/*");
    add_url_pattern(config, host, url_prefix, "/META-INF/*");
    for (config_node *node = find_child(first, "servlet-mapping"); node;
         node = find_child(node->next, "servlet-mapping")) {
        config_node *pattern = find_child(node->first_child, "url-pattern");
        if (pattern && pattern->value) add_url_pattern(config, host, url_prefix, pattern->value);
    }
}

/* Registers the mappings of dir/WEB-INF/web.xml: 0, or the error number
 * when it cannot be opened (a path too long for the work area counts as
 * ENAMETOOLONG). */
static int load_web_xml(server_config *config, const char *host, const char *url_prefix, const char *dir) {
    char path[TESSIL_PATH_SIZE];
    int written = snprintf(path, sizeof(path), "%s/WEB-INF/web.xml", dir);
    if (written < 0 || written >= (int)sizeof(path)) return ENAMETOOLONG;
    FILE *file = fopen(path, "r");
    if (!file) return errno ? errno : ENOENT;
    config_node *root = parse_config_file(file, config, pool_strdup(config, path));
    fclose(file);
    if (root && root->first_child)
        add_servlet_mappings(config, root->first_child->first_child, host, url_prefix);
    return 0;
}

static int is_directory(const char *path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

/* Warns where the application stands when the directory it names does not
 * exist, or when it maps nothing because its web.xml is missing: either
 * way its URLs would go silently unmapped.  The implicit application of the
 * server or a virtual host is checked only when an "app-dir" names it, and
 * a web application with mappings of its own in the file need not have a
 * directory here. */
static void check_app(server_config *config, const config_node *app, const char *dir, int web_xml_error) {
    const config_node *app_dir = find_child(app->first_child, "app-dir");
    if (app_dir && (!app_dir->value || !app_dir->value[0])) app_dir = nullptr;
    int is_web_app = strcmp(app->name, "web-app") == 0;
    int has_mappings = find_child(app->first_child, "servlet-mapping") != nullptr;
    if (!app_dir && (!is_web_app || has_mappings)) return;
    const config_node *at = app_dir ? app_dir : app;
    if (!is_directory(dir)) {
        report_warning(config, "%s:%d: application directory `%s' does not exist", at->file, at->line,
                       printable_text(config, dir));
        return;
    }
    if (!is_web_app || has_mappings || !web_xml_error) return;
    char reason[128];
    report_warning(config, "%s:%d: no servlet mappings for '%s': cannot open `%s/WEB-INF/web.xml': %s", app->file,
                   app->line, printable_text(config, app->value), printable_text(config, dir),
                   error_text(web_xml_error, reason, sizeof reason));
}

void load_web_app(server_config *config, config_node *app, const char *host, const char *url_prefix,
                  const char *dir) {
    add_servlet_mappings(config, app->first_child, host, url_prefix);
    check_app(config, app, dir, load_web_xml(config, host, url_prefix, dir));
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
