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

/* The settings of a runner beyond its address and times: its state, slow
 * start and active checks.  0 when one was refused (config->error says
 * which). */
struct runner_extras {
    int admin = ADMIN_ENABLED;
    int slow_start = 0, has_slow_start = 0;
    int check_interval = 0, has_interval = 0;
    int check_timeout = 0, has_check_timeout = 0;
    int rise = 0, has_rise = 0;
    int fall = 0, has_fall = 0;
    int tunnel_timeout = 0, has_tunnel_timeout = 0;
    int weight = 0, has_weight = 0;
    int read_timeout = 0, has_read_timeout = 0;
    int max_fails = 0, has_max_fails = 0;
    int fail_timeout = 0, has_fail_timeout = 0;
    int index = 0, has_index = 0;
    const char *check_uri = nullptr;
};

/* A check URI is a path the runner's applications serve: it starts with a
 * slash and holds no space or control character, which would break the
 * request line the check sends. */
static int valid_check_uri(const char *uri) {
    if (uri[0] != '/') return 0;
    for (const unsigned char *c = (const unsigned char *)uri; *c; c++)
        if (*c <= ' ' || *c == 0x7F) return 0;
    return 1;
}

static int read_runner_extras(server_config *config, config_node *first, runner_extras *x) {
    if (const config_node *state = find_child(first, "state"); set_value(state)) {
        x->admin = runner_admin_named(state->value);
        if (x->admin < 0) {
            report_error(config, "%s:%d: state must be enabled, draining or disabled, not '%s'", state->file,
                         state->line, printable_text(config, state->value));
            return 0;
        }
    }
    if (const config_node *uri = find_child(first, "check-uri"); set_value(uri)) {
        if (!valid_check_uri(uri->value)) {
            report_error(config,
                         "%s:%d: check-uri must be a path that starts with '/', without spaces, not '%s'",
                         uri->file, uri->line, printable_text(config, uri->value));
            return 0;
        }
        x->check_uri = uri->value;
    }
    x->has_slow_start = runner_time(config, first, "slow-start", &x->slow_start);
    x->has_interval = runner_time(config, first, "check-interval", &x->check_interval);
    x->has_check_timeout =
        number_setting(config, find_child(first, "check-timeout"), 1, 3600, " of seconds", &x->check_timeout);
    x->has_rise = number_setting(config, find_child(first, "check-rise"), 1, 100, "", &x->rise);
    x->has_fall = number_setting(config, find_child(first, "check-fall"), 1, 100, "", &x->fall);
    x->has_weight = number_setting(config, find_child(first, "weight"), 1, MAX_WEIGHT, "", &x->weight);
    x->has_read_timeout = runner_time(config, first, "read-timeout", &x->read_timeout);
    x->has_max_fails = number_setting(config, find_child(first, "max-fails"), 0, 1000, "", &x->max_fails);
    x->has_fail_timeout = number_setting(config, find_child(first, "fail-timeout"), 1, LONGEST_RUNNER_TIME,
                                         " of seconds", &x->fail_timeout);
    x->has_index = number_setting(config, find_child(first, "index"), 0, RUNNER_INDEX_MAX, "", &x->index);
    // A tunnel that never times out would hold its runner connection for good.
    x->has_tunnel_timeout = number_setting(config, find_child(first, "tunnel-timeout"), 1,
                                           LONGEST_RUNNER_TIME, " of seconds", &x->tunnel_timeout);
    return x->has_slow_start >= 0 && x->has_interval >= 0 && x->has_check_timeout >= 0 && x->has_rise >= 0 &&
           x->has_fall >= 0 && x->has_weight >= 0 && x->has_read_timeout >= 0 && x->has_max_fails >= 0 &&
           x->has_fail_timeout >= 0 && x->has_tunnel_timeout >= 0 && x->has_index >= 0;
}

static void apply_runner_extras(srun_entry *entry, const runner_extras *x) {
    entry->admin_configured = x->admin;
    entry->local.admin = x->admin;
    entry->check_uri = x->check_uri;
    if (x->has_slow_start) entry->slow_start = x->slow_start;
    if (x->has_interval) entry->check_interval = x->check_interval;
    if (x->has_check_timeout) entry->check_timeout = x->check_timeout;
    if (x->has_rise) entry->check_rise = x->rise;
    if (x->has_fall) entry->check_fall = x->fall;
    if (x->has_tunnel_timeout) entry->tunnel_timeout = x->tunnel_timeout;
    if (x->has_weight) entry->weight = x->weight;
    if (x->has_read_timeout) entry->read_timeout = x->read_timeout;
    if (x->has_max_fails) entry->max_fails = x->max_fails;
    if (x->has_fail_timeout) entry->fail_timeout = x->fail_timeout;
    if (x->has_index) entry->index = x->index;
}

/* A runner's settings but its address: its times, idle connections and
 * the rest, read before the runner is made so that a refused one makes
 * none. */
struct runner_settings {
    int timeout = 0, has_timeout = 0;
    int live = 0, has_live = 0;
    int dead = 0, has_dead = 0;
    int max_idle = 0, has_max_idle = 0;
    runner_extras extras;
};

/* 1, or 0 when one was refused (config->error says which). */
static int read_runner_settings(server_config *config, config_node *first, runner_settings *x) {
    x->has_timeout = runner_time(config, first, "connect-timeout", &x->timeout);
    x->has_live = runner_time(config, first, "live-time", &x->live);
    x->has_dead = runner_time(config, first, "dead-time", &x->dead);
    // Idle connections kept per process, at most the stack's slots.
    x->has_max_idle =
        number_setting(config, find_child(first, "max-idle"), 0, SRUN_IDLE_SLOTS, "", &x->max_idle);
    return x->has_timeout >= 0 && x->has_live >= 0 && x->has_dead >= 0 && x->has_max_idle >= 0 &&
           read_runner_extras(config, first, &x->extras);
}

static void apply_runner_settings(srun_entry *entry, const runner_settings *x) {
    if (x->has_timeout) entry->connect_timeout = x->timeout;
    if (x->has_live) entry->live_time = x->live < SHORTEST_RUNNER_TIME ? SHORTEST_RUNNER_TIME : x->live;
    if (x->has_dead) entry->dead_time = x->dead < SHORTEST_RUNNER_TIME ? SHORTEST_RUNNER_TIME : x->dead;
    if (x->has_max_idle) entry->max_idle = x->max_idle;
    apply_runner_extras(entry, &x->extras);
}

int load_group_settings(server_config *config, config_node *first, srun_entry *settings) {
    runner_settings x;
    if (!read_runner_settings(config, first, &x)) return 0;
    apply_runner_settings(settings, &x);
    // What the list says of each runner, never the group's setting.
    settings->admin_configured = ADMIN_ENABLED;
    settings->local.admin = ADMIN_ENABLED;
    settings->index = -1;
    return 1;
}

void load_srun(server_config *config, config_node *first, int is_backup, int is_default) {
    config_node *host_node = find_child(first, "srun-host");
    if (!host_node && !is_default) host_node = find_child(first, "host");
    config_node *port_node = find_child(first, "srun-port");
    if (!port_node && !is_default) port_node = find_child(first, "port");
    int port = TESSIL_DEFAULT_PORT;
    runner_settings settings;
    if (number_setting(config, port_node, 1, 65535, "", &port) < 0 ||
        !read_runner_settings(config, first, &settings))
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
    apply_runner_settings(entry, &settings);
    if (const config_node *element = first ? first->parent : nullptr) {
        entry->defined_file = element->file;
        entry->defined_line = element->line;
    }
    if (!is_default) load_link_security(config, first, entry);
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
    // A server whose runners all join has none of its own, not even the default.
    if (!found && !config->groups) load_srun(config, first, 0, 1);
    if (!found && config->groups && config->srun_count == 1 && config->sruns[0].is_default == 0 &&
        !config->sruns[0].host)
        config->srun_count = 0;
    note_weights(config);
    if (!config->error) check_runner_indexes(config);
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

/* The balancing method the server names, else the default. */
static void load_balance(server_config *config, config_node *http_server) {
    const config_node *node = find_child(http_server->first_child, "balance");
    if (!set_value(node)) return;
    config->method = balance_method_named(node->value);
    if (config->method) return;
    char names[128] = "";
    for (int i = 0; i < BALANCE_METHODS; i++)
        snprintf(names + strlen(names), sizeof names - strlen(names), "%s%s",
                 i == 0                    ? ""
                 : i + 1 < BALANCE_METHODS ? ", "
                                           : " or ",
                 balance_methods[i].name);
    report_error(config, "%s:%d: balance must be %s, not '%s'", node->file, node->line, names,
                 printable_text(config, node->value));
}

/* Applies the settings of "http-server". */
static void load_http_server(server_config *config, config_node *http_server) {
    const char *status = child_value(http_server->first_child, "tessil-status");
    if (status && (strcmp(status, "false") == 0 || strcmp(status, "no") == 0)) config->status_disabled = 1;
    load_balance(config, http_server);
    load_hosts(config, http_server);
    load_groups(config, http_server);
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
