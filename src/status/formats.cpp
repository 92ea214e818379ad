/*
 * formats.cpp: the status page's facts for programs: JSON, and Prometheus'
 * text exposition format 0.0.4.  Texts from the configuration (host names,
 * patterns) are escaped for each format.
 */
#include <stdio.h>
#include <string.h>

#include "backend/backend.h"
#include "status/status.h"
#include "urlmap/urlmap.h"

static const char *const class_names[CLASSES] = {"2xx", "3xx", "4xx", "5xx"};
static const char *const failure_names[FAILURE_KINDS] = {"connect_refused", "connect_timeout", "timeout",
                                                         "closed", "protocol"};

/* Writes text escaped: for JSON (json 1) or for a Prometheus label value.
 * Plain runs go out as they are: no copy on the request's small stack. */
static void put_quoted(const char *text, int json, request_view *r) {
    const char *run = text;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        char escape[8];
        if (*p == '"' || *p == '\\')
            snprintf(escape, sizeof escape, "\\%c", *p);
        else if (*p == '\n')
            snprintf(escape, sizeof escape, "\\n");
        else if (json && *p < 0x20)
            snprintf(escape, sizeof escape, "\\u%04x", *p);
        else
            continue;
        if ((const char *)p > run) response_write(r, run, (int)((const char *)p - run));
        response_puts(r, escape);
        run = (const char *)p + 1;
    }
    if (*run) response_puts(r, run);
}

/* The text of a pattern as the page's pattern table shows it. */
static void put_pattern(const url_pattern *node, int json, request_view *r) {
    const char *star, *suffix;
    pattern_parts(node, &star, &suffix);
    put_quoted(node->prefix, json, r);
    response_puts(r, star);
    put_quoted(suffix, json, r);
}

static void json_latency(const char *name, const latency_counts *latency, request_view *r) {
    response_printf(r, ",\"%s\":{\"buckets\":{", name);
    uint64_t cumulative = 0;
    for (int i = 0; i < LATENCY_BUCKETS; i++) {
        cumulative += latency->buckets[i];
        if (i < LATENCY_BUCKETS - 1)
            response_printf(r, "%s\"%g\":%llu", i ? "," : "", latency_bounds[i],
                            (unsigned long long)cumulative);
        else
            response_printf(r, ",\"+Inf\":%llu", (unsigned long long)cumulative);
    }
    response_printf(r, "},\"sum\":%.6f,\"count\":%llu}", (double)latency->sum_us / 1e6,
                    (unsigned long long)cumulative);
}

static void json_runner(srun_entry *entry, request_view *r) {
    int up = runner_up(entry, r);
    response_puts(r, "{\"host\":\"");
    put_quoted(srun_host(entry), 1, r);
    response_printf(r,
                    "\",\"port\":%d,\"role\":\"%s\",\"up\":%s,\"connect_timeout\":%d,\"live_time\":%d,"
                    "\"dead_time\":%d,\"max_idle\":%d",
                    entry->port, srun_role(entry), up ? "true" : "false", entry->connect_timeout,
                    entry->live_time, entry->dead_time, entry->max_idle);
    runner_totals totals;
    if (runner_totals_of(entry, &totals)) {
        const runner_counts *c = &totals.counts;
        response_printf(r, ",\"requests\":%llu,\"responses\":{", (unsigned long long)c->requests);
        for (int i = 0; i < CLASSES; i++)
            response_printf(r, "%s\"%s\":%llu", i ? "," : "", class_names[i],
                            (unsigned long long)c->responses[i]);
        response_puts(r, "},\"failures\":{");
        for (int i = 0; i < FAILURE_KINDS; i++)
            response_printf(r, "%s\"%s\":%llu", i ? "," : "", failure_names[i],
                            (unsigned long long)c->failures[i]);
        response_printf(r,
                        "},\"bytes_sent\":%llu,\"bytes_received\":%llu,\"in_flight\":%lld,\"idle\":%lld,"
                        "\"connections_opened\":%llu,\"reuses\":%llu,\"last_dead\":%lld,\"last_alive\":%lld",
                        (unsigned long long)c->bytes_sent, (unsigned long long)c->bytes_received,
                        (long long)c->in_flight, (long long)c->idle,
                        (unsigned long long)c->connections_opened, (unsigned long long)c->reuses,
                        (long long)totals.last_dead, (long long)totals.last_alive);
        json_latency("first_byte_seconds", &c->first_byte, r);
        json_latency("last_byte_seconds", &c->last_byte, r);
    }
    response_puts(r, "}");
}

void print_json(server_config *config, request_view *r) {
    response_puts(r, "{\"runners\":[");
    for (int i = 0; i < config->srun_count; i++) {
        if (i) response_puts(r, ",");
        json_runner(&config->sruns[i], r);
    }
    response_puts(r, "],\"patterns\":[");
    for (const url_pattern *node = config->patterns; node; node = node->next) {
        response_puts(r, node == config->patterns ? "{\"host\":\"" : ",{\"host\":\"");
        put_quoted(node->host[0] ? node->host : "*", 1, r);
        response_puts(r, "\",\"pattern\":\"");
        put_pattern(node, 1, r);
        response_puts(r, "\"}");
    }
    response_puts(r, "]}\n");
}

/* ---- Prometheus ---- */

/* {runner="host:port",role="..."} and, when given, one more label. */
static void labels(const srun_entry *entry, const char *name, const char *value, request_view *r) {
    response_puts(r, "{runner=\"");
    put_quoted(srun_host(entry), 0, r);
    response_printf(r, ":%d\",role=\"%s\"", entry->port, srun_role(entry));
    if (name) response_printf(r, ",%s=\"%s\"", name, value);
    response_puts(r, "}");
}

static void family(const char *name, const char *type, const char *help, request_view *r) {
    response_printf(r, "# HELP tessil_runner_%s %s\n# TYPE tessil_runner_%s %s\n", name, help, name, type);
}

/* A runner's sums, taken once per scrape so that its families agree. */
struct runner_sum {
    int counted; /**< 0: the runner has no figures */
    runner_totals totals;
};

/* One sample of each counted runner; value gives it from the totals. */
template <typename Value>
static void samples(server_config *config, const runner_sum *sums, const char *name, const char *label,
                    const char *label_value, Value value, request_view *r) {
    for (int i = 0; i < config->srun_count; i++) {
        if (!sums[i].counted) continue;
        response_printf(r, "tessil_runner_%s", name);
        labels(&config->sruns[i], label, label_value, r);
        response_printf(r, " %lld\n", (long long)value(sums[i].totals));
    }
}

/* A family without a label of its own and its samples. */
template <typename Value>
static void unlabelled(server_config *config, const runner_sum *sums, const char *name, const char *type,
                       const char *help, Value value, request_view *r) {
    family(name, type, help, r);
    samples(config, sums, name, nullptr, nullptr, value, r);
}

static void histogram(server_config *config, const runner_sum *sums, const char *name, const char *help,
                      int last, request_view *r) {
    family(name, "histogram", help, r);
    for (int i = 0; i < config->srun_count; i++) {
        if (!sums[i].counted) continue;
        const runner_totals &totals = sums[i].totals;
        const latency_counts *latency = last ? &totals.counts.last_byte : &totals.counts.first_byte;
        uint64_t cumulative = 0;
        for (int b = 0; b < LATENCY_BUCKETS; b++) {
            char bound[32];
            if (b < LATENCY_BUCKETS - 1)
                snprintf(bound, sizeof bound, "%g", latency_bounds[b]);
            else
                snprintf(bound, sizeof bound, "+Inf");
            cumulative += latency->buckets[b];
            response_printf(r, "tessil_runner_%s_bucket", name);
            labels(&config->sruns[i], "le", bound, r);
            response_printf(r, " %llu\n", (unsigned long long)cumulative);
        }
        response_printf(r, "tessil_runner_%s_sum", name);
        labels(&config->sruns[i], nullptr, nullptr, r);
        response_printf(r, " %.6f\n", (double)latency->sum_us / 1e6);
        response_printf(r, "tessil_runner_%s_count", name);
        labels(&config->sruns[i], nullptr, nullptr, r);
        response_printf(r, " %llu\n", (unsigned long long)cumulative);
    }
}

void print_metrics(server_config *config, request_view *r) {
    family("up", "gauge", "0 while the runner is left alone as dead after a failure, else 1.", r);
    for (int i = 0; i < config->srun_count; i++) {
        int up = runner_up(&config->sruns[i], r);
        response_puts(r, "tessil_runner_up");
        labels(&config->sruns[i], nullptr, nullptr, r);
        response_printf(r, " %d\n", up);
    }
    runner_sum *sums = (runner_sum *)mem_alloc(r->pool, (size_t)srun_slots(config) * sizeof(runner_sum));
    for (int i = 0; i < config->srun_count; i++)
        sums[i].counted = runner_totals_of(&config->sruns[i], &sums[i].totals);
    unlabelled(
        config, sums, "requests_total", "counter", "Requests sent to the runner.",
        [](const runner_totals &t) { return t.counts.requests; }, r);
    family("responses_total", "counter", "Answers the runner ended, by the class of the status it sent.", r);
    for (int k = 0; k < CLASSES; k++)
        samples(
            config, sums, "responses_total", "class", class_names[k],
            [k](const runner_totals &t) { return t.counts.responses[k]; }, r);
    family("failures_total", "counter", "Failed connects and exchanges, by kind.", r);
    for (int k = 0; k < FAILURE_KINDS; k++)
        samples(
            config, sums, "failures_total", "kind", failure_names[k],
            [k](const runner_totals &t) { return t.counts.failures[k]; }, r);
    unlabelled(
        config, sums, "sent_bytes_total", "counter", "Bytes sent to the runner.",
        [](const runner_totals &t) { return t.counts.bytes_sent; }, r);
    unlabelled(
        config, sums, "received_bytes_total", "counter", "Bytes received from the runner.",
        [](const runner_totals &t) { return t.counts.bytes_received; }, r);
    unlabelled(
        config, sums, "in_flight_requests", "gauge", "Exchanges with the runner under way.",
        [](const runner_totals &t) { return t.counts.in_flight; }, r);
    unlabelled(
        config, sums, "idle_connections", "gauge", "Idle connections to the runner kept for reuse.",
        [](const runner_totals &t) { return t.counts.idle; }, r);
    unlabelled(
        config, sums, "connections_opened_total", "counter", "New connections to the runner.",
        [](const runner_totals &t) { return t.counts.connections_opened; }, r);
    unlabelled(
        config, sums, "connection_reuses_total", "counter", "Idle connections taken for a request.",
        [](const runner_totals &t) { return t.counts.reuses; }, r);
    unlabelled(
        config, sums, "last_dead_timestamp_seconds", "gauge",
        "When the runner was last marked dead (0: never).",
        [](const runner_totals &t) { return t.last_dead; }, r);
    unlabelled(
        config, sums, "last_alive_timestamp_seconds", "gauge",
        "When the runner was last found alive again (0: never).",
        [](const runner_totals &t) { return t.last_alive; }, r);
    histogram(config, sums, "first_byte_seconds",
              "Time from sending a request to the runner's first answer byte.", 0, r);
    histogram(config, sums, "last_byte_seconds",
              "Time from sending a request to the end of the runner's answer.", 1, r);
}
