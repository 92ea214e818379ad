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

/* Writes text escaped: for JSON (json 1) or for a Prometheus label value. */
static void put_quoted(const char *text, int json, request_view *r) {
    char out[TESSIL_WORK_SIZE];
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text;; p++) {
        if (n + 8 >= sizeof out || !*p) {
            response_write(r, out, (int)n);
            n = 0;
            if (!*p) return;
        }
        if (*p == '"' || *p == '\\') {
            out[n++] = '\\';
            out[n++] = (char)*p;
        } else if (*p == '\n') {
            out[n++] = '\\';
            out[n++] = 'n';
        } else if (json && *p < 0x20) {
            n += (size_t)snprintf(out + n, sizeof out - n, "\\u%04x", *p);
        } else {
            out[n++] = (char)*p;
        }
    }
}

static const char *host_of_entry(const srun_entry *entry) {
    return entry->host ? entry->host : "localhost";
}

/* The text of a pattern as the page's pattern table shows it. */
static void put_pattern(const url_pattern *node, int json, request_view *r) {
    char text[TESSIL_PATH_SIZE];
    const char *star = !node->is_exact && node->suffix ? (node->prefix[0] ? "/*" : "*")
                       : !node->is_exact               ? "/*"
                                                       : "";
    snprintf(text, sizeof text, "%s%s%s", node->prefix, star,
             !node->is_exact && node->suffix ? node->suffix : "");
    put_quoted(text, json, r);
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

static void json_runner(server_config *config, srun_entry *entry, srun_stream *stream, request_view *r) {
    int up = probe_runner(config, entry, stream, r);
    response_puts(r, "{\"host\":\"");
    put_quoted(host_of_entry(entry), 1, r);
    response_printf(r,
                    "\",\"port\":%d,\"role\":\"%s\",\"up\":%s,\"connect_timeout\":%d,\"live_time\":%d,"
                    "\"dead_time\":%d",
                    entry->port, entry->is_backup ? "backup" : "primary", up ? "true" : "false",
                    entry->connect_timeout, entry->live_time, entry->dead_time);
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
    srun_stream *stream = (srun_stream *)mem_alloc(r->pool, sizeof(srun_stream));
    response_puts(r, "{\"runners\":[");
    for (int i = 0; i < config->srun_count; i++) {
        if (i) response_puts(r, ",");
        json_runner(config, &config->sruns[i], stream, r);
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
    char runner[TESSIL_WORK_SIZE];
    snprintf(runner, sizeof runner, "%s:%d", host_of_entry(entry), entry->port);
    response_puts(r, "{runner=\"");
    put_quoted(runner, 0, r);
    response_printf(r, "\",role=\"%s\"", entry->is_backup ? "backup" : "primary");
    if (name) response_printf(r, ",%s=\"%s\"", name, value);
    response_puts(r, "}");
}

static void family(const char *name, const char *type, const char *help, request_view *r) {
    response_printf(r, "# HELP tessil_runner_%s %s\n# TYPE tessil_runner_%s %s\n", name, help, name, type);
}

/* One sample of each counted runner; value gives it from the totals. */
template <typename Value>
static void samples(server_config *config, const char *name, const char *label, const char *label_value,
                    Value value, request_view *r) {
    for (int i = 0; i < config->srun_count; i++) {
        runner_totals totals;
        if (!runner_totals_of(&config->sruns[i], &totals)) continue;
        response_printf(r, "tessil_runner_%s", name);
        labels(&config->sruns[i], label, label_value, r);
        response_printf(r, " %lld\n", (long long)value(totals));
    }
}

static void histogram(server_config *config, const char *name, const char *help, int last, request_view *r) {
    family(name, "histogram", help, r);
    for (int i = 0; i < config->srun_count; i++) {
        runner_totals totals;
        if (!runner_totals_of(&config->sruns[i], &totals)) continue;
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
    srun_stream *stream = (srun_stream *)mem_alloc(r->pool, sizeof(srun_stream));
    family("up", "gauge", "1 when the runner accepted a connection just now, else 0.", r);
    for (int i = 0; i < config->srun_count; i++) {
        int up = probe_runner(config, &config->sruns[i], stream, r);
        response_puts(r, "tessil_runner_up");
        labels(&config->sruns[i], nullptr, nullptr, r);
        response_printf(r, " %d\n", up);
    }
    family("requests_total", "counter", "Requests sent to the runner.", r);
    samples(
        config, "requests_total", nullptr, nullptr, [](const runner_totals &t) { return t.counts.requests; },
        r);
    family("responses_total", "counter", "Answers the runner ended, by the class of the status it sent.", r);
    for (int k = 0; k < CLASSES; k++)
        samples(
            config, "responses_total", "class", class_names[k],
            [k](const runner_totals &t) { return t.counts.responses[k]; }, r);
    family("failures_total", "counter", "Failed connects and exchanges, by kind.", r);
    for (int k = 0; k < FAILURE_KINDS; k++)
        samples(
            config, "failures_total", "kind", failure_names[k],
            [k](const runner_totals &t) { return t.counts.failures[k]; }, r);
    family("sent_bytes_total", "counter", "Bytes sent to the runner.", r);
    samples(
        config, "sent_bytes_total", nullptr, nullptr,
        [](const runner_totals &t) { return t.counts.bytes_sent; }, r);
    family("received_bytes_total", "counter", "Bytes received from the runner.", r);
    samples(
        config, "received_bytes_total", nullptr, nullptr,
        [](const runner_totals &t) { return t.counts.bytes_received; }, r);
    family("in_flight_requests", "gauge", "Exchanges with the runner under way.", r);
    samples(
        config, "in_flight_requests", nullptr, nullptr,
        [](const runner_totals &t) { return t.counts.in_flight; }, r);
    family("idle_connections", "gauge", "Idle connections to the runner kept for reuse.", r);
    samples(
        config, "idle_connections", nullptr, nullptr, [](const runner_totals &t) { return t.counts.idle; },
        r);
    family("connections_opened_total", "counter", "New connections to the runner.", r);
    samples(
        config, "connections_opened_total", nullptr, nullptr,
        [](const runner_totals &t) { return t.counts.connections_opened; }, r);
    family("connection_reuses_total", "counter", "Idle connections taken for a request.", r);
    samples(
        config, "connection_reuses_total", nullptr, nullptr,
        [](const runner_totals &t) { return t.counts.reuses; }, r);
    family("last_dead_timestamp_seconds", "gauge", "When the runner was last marked dead (0: never).", r);
    samples(
        config, "last_dead_timestamp_seconds", nullptr, nullptr,
        [](const runner_totals &t) { return t.last_dead; }, r);
    family("last_alive_timestamp_seconds", "gauge", "When the runner was last found alive again (0: never).",
           r);
    samples(
        config, "last_alive_timestamp_seconds", nullptr, nullptr,
        [](const runner_totals &t) { return t.last_alive; }, r);
    histogram(config, "first_byte_seconds", "Time from sending a request to the runner's first answer byte.",
              0, r);
    histogram(config, "last_byte_seconds", "Time from sending a request to the end of the runner's answer.",
              1, r);
}
