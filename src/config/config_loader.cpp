/*
 * config_loader.cpp: turning the configuration file into the server's
 * settings: root directory, status switch, applications, runners, error page.
 */
#include <stdio.h>
#include <stdlib.h>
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
static const char *set_value(config_node *node) {
    return node && node->value && node->value[0] ? node->value : nullptr;
}

static int runner_time(const char *text) {
    int seconds = atoi(text);
    return seconds < SHORTEST_RUNNER_TIME ? SHORTEST_RUNNER_TIME : seconds;
}

/* The max-idle setting: a whole number of idle connections kept per
 * process, at most the stack's slots; anything else is reported and leaves
 * the default. */
static void read_max_idle(server_config *config, const srun_entry *entry, const char *text, int *max_idle) {
    const char *at = text;
    while (*at == ' ' || *at == '\t') at++;
    long value = 0;
    int digits = 0;
    for (; *at >= '0' && *at <= '9' && value <= SRUN_IDLE_SLOTS; at++, digits++)
        value = value * 10 + (*at - '0');
    while (*at == ' ' || *at == '\t') at++;
    if (!digits || *at || value > SRUN_IDLE_SLOTS) {
        report_error(config, "runner %s:%d: max-idle must be a whole number from 0 to %d, not `%s'\n",
                     srun_host(entry), entry->port, SRUN_IDLE_SLOTS, text);
        return;
    }
    *max_idle = (int)value;
}

void load_srun(server_config *config, config_node *first, int is_backup, int is_default) {
    config_node *host_node = find_child(first, "srun-host");
    if (!host_node && !is_default) host_node = find_child(first, "host");
    config_node *port_node = find_child(first, "srun-port");
    if (!port_node && !is_default) port_node = find_child(first, "port");
    const char *port_text = set_value(port_node);
    const char *host = set_value(host_node);
    srun_entry *entry = add_srun(config, host ? host : "localhost",
                                 port_text ? atoi(port_text) : TESSIL_DEFAULT_PORT, is_backup, is_default);
    if (!entry) return;
    const char *value = set_value(find_child(first, "connect-timeout"));
    if (value) entry->connect_timeout = atoi(value);
    if ((value = set_value(find_child(first, "live-time")))) entry->live_time = runner_time(value);
    if ((value = set_value(find_child(first, "dead-time")))) entry->dead_time = runner_time(value);
    if ((value = set_value(find_child(first, "max-idle"))))
        read_max_idle(config, entry, value, &entry->max_idle);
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
        report_error(config, "Orlex cannot open config file `%s'\n", path);
        return;
    }
    config_node *root = parse_config_file(file, config, path);
    fclose(file);
    config->config_root = root;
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
    if (!config->config_path) return;
    int patterns = 0;
    for (const url_pattern *node = config->patterns; node; node = node->next) patterns++;
    server_log(config->server, LOG_LEVEL_NOTICE, "configuration file %s read: %d runners, %d URL patterns",
               config->config_path, config->srun_count, patterns);
}
