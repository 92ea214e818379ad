/*
 * config_loader.cpp: turning the configuration file into the server's
 * settings: root directory, status switch, applications, runners, error page.
 */
#include <stdio.h>
#include <string.h>

#include "backend/backend.h"
#include "config.h"
#include "urlmap/urlmap.h"

#define SHORTEST_RUNNER_TIME 5

/* The parent of the directory that holds path: "." with fewer than two
 * separators, "" when that parent is the file-system root. */
static const char *root_dir_of(server_config *config, const char *path) {
    const char *last = nullptr;
    const char *before = nullptr;
    for (const char *at = path; *at; at++) {
        if (*at == '/' || *at == '\\') {
            before = last;
            last = at;
        }
    }
    if (!before) return ".";
    size_t length = (size_t)(before - path);
    char *root = (char *)pool_alloc(config, length + 1);
    memcpy(root, path, length);
    root[length] = '\0';
    return root;
}

/* The value of a node that exists with a non-empty value, else null. */
static const char *set_value(const config_node *node) {
    return node && node->value && node->value[0] ? node->value : nullptr;
}

/* A runner time above a day is a mistake, not a setting. */
#define LONGEST_RUNNER_TIME 86400

/* Refuses the value of node, a setting that must be a number in [low, high];
 * names the file and line it stands on. */
static void refuse_number(server_config *config, const config_node *node, long low, long high,
                          const char *unit) {
    report_error(config, "%s:%d: %s must be a number%s between %ld and %ld, not '%s'", node->file, node->line,
                 node->name, unit, low, high, printable_text(config, node->value));
}

/* The number in node's value, within [low, high], into *out: 1; 0 when the
 * node is absent or empty (nothing set); -1 when the value is refused. */
static int number_setting(server_config *config, const config_node *node, long low, long high,
                          const char *unit, int *out) {
    if (!set_value(node)) return 0;
    if (parse_number(node->value, low, high, out)) return 1;
    refuse_number(config, node, low, high, unit);
    return -1;
}

/* One of the runner's times: 1 with *seconds set, 0 when not set, -1
 * when refused. */
static int runner_time(server_config *config, config_node *first, const char *name, int *seconds) {
    return number_setting(config, find_child(first, name), 0, LONGEST_RUNNER_TIME, " of seconds", seconds);
}

/* The node a message about the runner points at: its host setting, or
 * any setting of it, or nothing. */
static const config_node *runner_position(config_node *host_node, config_node *first) {
    return host_node ? host_node : first;
}

void load_srun(server_config *config, config_node *first, int is_backup, int is_default) {
    config_node *host_node = find_child(first, "srun-host");
    if (!host_node && !is_default) host_node = find_child(first, "host");
    config_node *port_node = find_child(first, "srun-port");
    if (!port_node && !is_default) port_node = find_child(first, "port");
    int port = TESSIL_DEFAULT_PORT;
    int timeout = 0, live = 0, dead = 0;
    int has_timeout = runner_time(config, first, "connect-timeout", &timeout);
    int has_live = runner_time(config, first, "live-time", &live);
    int has_dead = runner_time(config, first, "dead-time", &dead);
    // Idle connections kept per process, at most the stack's slots.
    int max_idle = 0;
    int has_max_idle =
        number_setting(config, find_child(first, "max-idle"), 0, SRUN_IDLE_SLOTS, "", &max_idle);
    if (number_setting(config, port_node, 1, 65535, "", &port) < 0 || has_timeout < 0 || has_live < 0 ||
        has_dead < 0 || has_max_idle < 0)
        return;
    const char *host = set_value(host_node);
    if (!host) host = "localhost";
    srun_entry *entry = add_srun(config, host, port, is_backup, is_default);
    if (!entry) {
        const config_node *at = runner_position(host_node, first);
        if (at)
            report_error(config, "%s:%d: ZEP cannot find host %s", at->file, at->line,
                         printable_text(config, host));
        return;
    }
    if (has_timeout) entry->connect_timeout = timeout;
    if (has_live) entry->live_time = live < SHORTEST_RUNNER_TIME ? SHORTEST_RUNNER_TIME : live;
    if (has_dead) entry->dead_time = dead < SHORTEST_RUNNER_TIME ? SHORTEST_RUNNER_TIME : dead;
    if (has_max_idle) entry->max_idle = max_idle;
}

void load_sruns(server_config *config, config_node *first) {
    int found = 0;
    for (config_node *node = find_child(first, "srun"); node; node = find_child(node->next, "srun")) {
        load_srun(config, node->first_child, 0, 0);
        found = 1;
    }
    for (config_node *node = find_child(first, "srun-backup"); node;
         node = find_child(node->next, "srun-backup")) {
        load_srun(config, node->first_child, 1, 0);
        found = 1;
    }
    if (!found) load_srun(config, first, 0, 1);
}

void load_error_pages(server_config *config, config_node *first) {
    for (config_node *node = find_child(first, "error-page"); node;
         node = find_child(node->next, "error-page")) {
        const char *exception_type = child_value(node->first_child, "exception-type");
        const char *location = child_value(node->first_child, "location");
        if (exception_type) {
            if (strcmp(exception_type, "connection") == 0) config->error_page = location;
        } else if (!child_value(node->first_child, "error-code") && !config->error_page) {
            config->error_page = location;
        }
    }
}

/* Applies the settings of "http-server". */
static void load_http_server(server_config *config, config_node *http_server) {
    const char *status = child_value(http_server->first_child, "tessil-status");
    if (status && (strcmp(status, "false") == 0 || strcmp(status, "no") == 0)) config->status_disabled = 1;
    load_hosts(config, http_server);
    load_sruns(config, http_server->first_child);
    load_error_pages(config, http_server->first_child);
}

void load_config(server_config *config) {
    const char *path = config->config_path ? config->config_path : "";
    if (!config->root_dir) config->root_dir = root_dir_of(config, path);
    FILE *file = fopen(path, "r");
    if (!file) {
        report_error(config, "Orlex cannot open config file `%s'", path);
        return;
    }
    config_node *root = parse_config_file(file, config, path);
    fclose(file);
    config->config_root = root;
    check_config_tree(config, root);
    config_node *top = root ? find_child(root->first_child, "tessilroot") : nullptr;
    config_node *http_server = top ? find_child(top->first_child, "http-server") : nullptr;
    if (http_server) load_http_server(config, http_server);
    // The record's lock is made with the record: a server configured by
    // directives alone shares its idle stacks between threads just the same.
}

/* Reads the file into the record: its error, if any. */
const char *config_file_directive(server_config *config, const char *path) {
    config->config_path = path;
    load_config(config);
    return config->error;
}

/* One notice for the error log, once the server runs: which file was read
 * into config and what it gave.  Nothing for a server without a file. */
void log_configuration(server_config *config) {
    log_warnings(config);
    if (!config->config_path) return;
    int patterns = 0;
    for (const url_pattern *node = config->patterns; node; node = node->next) patterns++;
    server_log(config->server, LOG_LEVEL_NOTICE, "configuration file %s read: %d runners, %d URL patterns",
               config->config_path, config->srun_count, patterns);
}
