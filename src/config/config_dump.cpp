/*
 * config_dump.cpp: what "-t -D DUMP_TESSIL" prints of one server: the
 * runners with their roles and timings, and the URL patterns with their
 * hosts, as the configuration was read.
 */
#include <stdio.h>
#include <stdlib.h>

#include "backend/backend.h"
#include "config.h"
#include "urlmap/urlmap.h"

// Prints one server as indented text: a heading, then its runners, then its URL patterns.
// report_configuration_test logs the warnings first and calls dump_configuration only when a dump
// is asked for. The configuration is only read here, and the one allocation is a temporary array
// that puts the patterns in order.
static void dump_server_heading(const server_config *config, const server_label *label, FILE *out) {
    const char *name = label->name ? label->name : "";
    if (!label->is_virtual)
        fprintf(out, "main server %s", name);
    else
        fprintf(out, "virtual host %s", name);
    if (label->port > 0) fprintf(out, ":%d", label->port);
    if (label->is_virtual && label->defined_in) fprintf(out, " (%s:%d)", label->defined_in, label->line);
    fprintf(out, "\n");
    if (label->uses_main)
        fprintf(out, "    the main server's configuration\n");
    else if (config->config_path)
        fprintf(out, "    file %s\n", config->config_path);
}

/* Whether the runner has a secret, never the secret; its TLS files. */
static void dump_link(const link_security *link, FILE *out) {
    if (!link) return;
    if (link->secret)
        fprintf(out, ", secret set%s%s", link->secret_file ? " from " : "",
                link->secret_file ? link->secret_file : "");
    if (!link->tls) return;
    fprintf(out, ", tls name %s, tls-ca-file %s", link->tls_name,
            link->ca_file ? link->ca_file : "(the system's)");
    if (link->certificate_file)
        fprintf(out, ", tls-certificate %s, tls-key %s", link->certificate_file, link->key_file);
}

/* A runner's settings, or those a group gives its runners. */
static void dump_settings(const srun_entry *entry, FILE *out) {
    fprintf(out, "connect-timeout %ds, live-time %ds, dead-time %ds, max-idle %d", entry->connect_timeout,
            entry->live_time, entry->dead_time, entry->max_idle);
    if (entry->admin_configured != ADMIN_ENABLED)
        fprintf(out, ", state %s", runner_admin_names[entry->admin_configured]);
    if (entry->slow_start > 0) fprintf(out, ", slow-start %ds", entry->slow_start);
    if (entry->check_interval > 0)
        fprintf(out, ", checks every %ds of %s, check-timeout %ds, check-rise %d, check-fall %d",
                entry->check_interval, entry->check_uri ? entry->check_uri : "a connect",
                entry->check_timeout, entry->check_rise, entry->check_fall);
    if (entry->weight != DEFAULT_WEIGHT) fprintf(out, ", weight %d", entry->weight);
    if (entry->read_timeout > 0) fprintf(out, ", read-timeout %ds", entry->read_timeout);
    if (entry->max_fails > 0)
        fprintf(out, ", max-fails %d within fail-timeout %ds", entry->max_fails, entry->fail_timeout);
    dump_link(entry->link, out);
}

/* position: its place in the file, which is its index unless it has one. */
static void dump_runner(const srun_entry *entry, int position, FILE *out) {
    fprintf(out, "    runner %s:%d %s, ", srun_host(entry), entry->port, srun_role(entry));
    if (entry->index != position) fprintf(out, "index %d, ", entry->index);
    dump_settings(entry, out);
    fputc('\n', out);
}

/* What a registration or a DNS name gives its runners: they themselves
 * come while the server runs. */
static void dump_group(const srun_group *group, FILE *out) {
    if (group->origin == ORIGIN_DNS)
        fprintf(out, "    runners of DNS SRV %s, resolved every %ds, room for %d: ", group->srv,
                group->resolve_every, group->max_runners);
    else
        fprintf(out, "    registered runners, room for %d, expire %ds, remove-after %ds, max-age %ds: ",
                group->max_runners, group->expire, group->remove_after, group->max_age);
    dump_settings(&group->settings, out);
    fputc('\n', out);
}

/* The pattern as it was written under its application's prefix. */
static void dump_pattern(const url_pattern *node, FILE *out) {
    const char *star = node->is_exact ? "" : node->suffix && !node->prefix[0] ? "*" : "/*";
    const char *suffix = !node->is_exact && node->suffix ? node->suffix : "";
    fprintf(out, "    pattern %s%s%s", node->prefix, star, suffix);
    if (!node->host[0])
        fprintf(out, " (every host)\n");
    else if (node->port)
        fprintf(out, " (host %s:%d)\n", node->host, node->port);
    else
        fprintf(out, " (host %s)\n", node->host);
}

void dump_configuration(const server_config *config, const server_label *label, FILE *out) {
    dump_server_heading(config, label, out);
    if (label->uses_main) return;
    if (config->method) fprintf(out, "    balance %s: %s\n", config->method->name, config->method->help);
    for (int i = 0; i < config->srun_count; i++) dump_runner(&config->sruns[i], i, out);
    for (const srun_group *group = config->groups; group; group = group->next) dump_group(group, out);
    // The list holds the newest first: show them in the order they were read.
    size_t count = 0;
    for (const url_pattern *node = config->patterns; node; node = node->next) count++;
    const url_pattern **read = (const url_pattern **)malloc(count * sizeof(*read) + 1);
    if (!read) return;
    size_t at = count;
    for (const url_pattern *node = config->patterns; node; node = node->next) read[--at] = node;
    for (size_t i = 0; i < count; i++) dump_pattern(read[i], out);
    free(read);
}

void report_configuration_test(server_config *config, const server_label *label, int dump, FILE *out) {
    // Warnings are logged with or without a dump.
    log_warnings(config);
    if (dump) dump_configuration(config, label, out);
}
