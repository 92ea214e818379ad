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

/* Writes text escaped: for JSON (json 1) or for a Prometheus label value.
 * Plain runs go out as they are: no copy on the request's small stack. */
void put_quoted(const char *text, int json, request_view *r) {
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

/* ,"key":value, or ,"key":{"value":n,...} for a figure split by a label. */
static void json_figure(const runner_figure *figure, const runner_totals *totals, request_view *r) {
    if (figure->type == FIGURE_HISTOGRAM) {
        json_latency(figure->json, figure_latency(figure, totals), r);
        return;
    }
    response_printf(r, ",\"%s\":", figure->json);
    if (!figure->label) {
        put_figure_value(figure, totals, 0, r);
        return;
    }
    for (int k = 0; k < figure->columns; k++) {
        response_printf(r, "%s\"%s\":", k ? "," : "{", figure->label_values[k]);
        put_figure_value(figure, totals, k, r);
    }
    response_puts(r, "}");
}

/* ,"key":value of a figure of the runner's state: the value's name for
 * one of a label's values. */
static void json_state(const runner_figure *figure, const srun_entry *entry, int64_t now_ms,
                       request_view *r) {
    double value = figure->state(entry, now_ms);
    response_printf(r, ",\"%s\":", figure->json);
    if (figure->unit == UNIT_ONE_OF)
        response_printf(r, "\"%s\"", figure_one_of(figure, value));
    else if (figure->unit == UNIT_BOOLEAN)
        response_puts(r, value ? "true" : "false");
    else
        put_state_value(value, figure->unit, r);
}

/* The runner's name, its state and settings, then its figures. */
static void json_runner(srun_entry *entry, int64_t now_ms, request_view *r) {
    response_puts(r, "{\"host\":\"");
    put_quoted(srun_host(entry), 1, r);
    response_printf(r, "\",\"port\":%d,\"index\":%d,\"role\":\"%s\"", entry->port, entry->index,
                    srun_role(entry));
    for (int i = 0; i < status_figure_count; i++)
        if (status_figures[i].where == NOT_SUMMED) json_state(&status_figures[i], entry, now_ms, r);
    response_printf(r, ",\"connect_timeout\":%d,\"live_time\":%d,\"dead_time\":%d,\"max_idle\":%d",
                    entry->connect_timeout, entry->live_time, entry->dead_time, entry->max_idle);
    response_printf(r, ",\"read_timeout\":%d,\"max_fails\":%d,\"fail_timeout\":%d", entry->read_timeout,
                    entry->max_fails, entry->fail_timeout);
    runner_totals totals;
    if (runner_totals_of(entry, &totals))
        for (int i = 0; i < status_figure_count; i++)
            if (status_figures[i].where != NOT_SUMMED) json_figure(&status_figures[i], &totals, r);
    response_puts(r, "}");
}

void print_json(server_config *config, request_view *r) {
    int64_t now_ms = unix_now_ms(), started_ms = server_started_ms();
    // What a reader needs to make rates of two reads, and to say what it reads.
    response_printf(r,
                    "{\"version\":\"%s\",\"now\":%.3f,\"started\":%lld,\"timeout\":%ld,\"balance\":\"%s\","
                    "\"runners\":[",
                    TESSIL_VERSION_TOKEN, (double)now_ms / 1000.0, (long long)(started_ms / 1000),
                    runner_wait_ms(config) / 1000, server_balance_method(config)->name);
    runner_list runners;
    list_runners(config, r->pool, &runners);
    for (int i = 0; i < runners.count; i++) {
        if (i) response_puts(r, ",");
        json_runner(runner_at(&runners, i), now_ms, r);
    }
    response_puts(r, "],\"patterns\":[");
    for (const url_pattern *node = config->patterns; node; node = node->next) {
        response_puts(r, node == config->patterns ? "{\"host\":\"" : ",{\"host\":\"");
        put_quoted(node->host[0] ? node->host : "*", 1, r);
        response_puts(r, "\",\"pattern\":\"");
        put_pattern(node, 1, r);
        response_puts(r, "\"}");
    }
    response_puts(r, "]");
    // Only a client that may manage the runners learns what it must send.
    if (manage_allowed_request(config, r)) response_printf(r, ",\"token\":\"%s\"", manage_token());
    response_puts(r, "}\n");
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

static void histogram(const runner_list *runners, const runner_sum *sums, const runner_figure *figure,
                      request_view *r) {
    const char *name = figure->name;
    for (int i = 0; i < runners->count; i++) {
        if (!sums[i].counted) continue;
        const latency_counts *latency = figure_latency(figure, &sums[i].totals);
        uint64_t cumulative = 0;
        for (int b = 0; b < LATENCY_BUCKETS; b++) {
            char bound[32];
            if (b < LATENCY_BUCKETS - 1)
                snprintf(bound, sizeof bound, "%g", latency_bounds[b]);
            else
                snprintf(bound, sizeof bound, "+Inf");
            cumulative += latency->buckets[b];
            response_printf(r, "tessil_runner_%s_bucket", name);
            labels(runner_at(runners, i), "le", bound, r);
            response_printf(r, " %llu\n", (unsigned long long)cumulative);
        }
        response_printf(r, "tessil_runner_%s_sum", name);
        labels(runner_at(runners, i), nullptr, nullptr, r);
        response_printf(r, " %.6f\n", (double)latency->sum_us / 1e6);
        response_printf(r, "tessil_runner_%s_count", name);
        labels(runner_at(runners, i), nullptr, nullptr, r);
        response_printf(r, " %llu\n", (unsigned long long)cumulative);
    }
}

/* A figure of each runner's state: every runner has one; one of a
 * label's values is one sample per value, 1 for the one that holds. */
static void state_samples(const runner_list *runners, const runner_figure *figure, int64_t now_ms,
                          request_view *r) {
    for (int i = 0; i < runners->count; i++) {
        const srun_entry *entry = runner_at(runners, i);
        double value = figure->state(entry, now_ms);
        for (int k = 0; k < figure->columns; k++) {
            response_printf(r, "tessil_runner_%s", figure->name);
            labels(entry, figure->label, figure->label ? figure->label_values[k] : nullptr, r);
            if (figure->unit == UNIT_ONE_OF)
                response_puts(r, (int)value == k ? " 1\n" : " 0\n");
            else {
                response_puts(r, " ");
                put_state_value(value, figure->unit, r);
                response_puts(r, "\n");
            }
        }
    }
}

/* One sample per column of each counted runner, column by column. */
static void summed_samples(const runner_list *runners, const runner_sum *sums, const runner_figure *figure,
                           request_view *r) {
    for (int k = 0; k < figure->columns; k++)
        for (int i = 0; i < runners->count; i++) {
            if (!sums[i].counted) continue;
            response_printf(r, "tessil_runner_%s", figure->name);
            labels(runner_at(runners, i), figure->label, figure->label ? figure->label_values[k] : nullptr,
                   r);
            response_puts(r, " ");
            put_figure_value(figure, &sums[i].totals, k, r);
            response_puts(r, "\n");
        }
}

void print_metrics(server_config *config, request_view *r) {
    runner_list runners;
    list_runners(config, r->pool, &runners);
    runner_sum *sums = (runner_sum *)mem_alloc(r->pool, (size_t)(runners.count > 0 ? runners.count : 1) *
                                                            sizeof(runner_sum));
    for (int i = 0; i < runners.count; i++)
        sums[i].counted = runner_totals_of(runner_at(&runners, i), &sums[i].totals);
    int64_t now_ms = unix_now_ms();
    for (int i = 0; i < status_figure_count; i++) {
        const runner_figure *figure = &status_figures[i];
        family(figure->name, figure_type_name(figure->type), figure->help, r);
        if (figure->where == NOT_SUMMED)
            state_samples(&runners, figure, now_ms, r);
        else if (figure->type == FIGURE_HISTOGRAM)
            histogram(&runners, sums, figure, r);
        else
            summed_samples(&runners, sums, figure, r);
    }
}
