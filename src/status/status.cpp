/*
 * The "/tessil-status" page: every runner with a live connection test and
 * its timings, then every URL pattern, newest first.
 */
#include "status/status.h"

#include <string.h>
#include <time.h>

#include "backend/backend.h"
#include "urlmap/urlmap.h"

/* Writes text with the characters that would change the page's markup
 * escaped; configuration texts (host names, patterns) pass through here. */
void put_escaped(const char *text, request_view *r) {
    const char *run = text;
    for (const char *p = text; *p; p++) {
        const char *entity = nullptr;
        switch (*p) {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        if (p > run) response_write(r, run, (int)(p - run));
        response_puts(r, entity);
        run = p + 1;
    }
    if (*run) response_puts(r, run);
}

/* Each row tests its runner live, bounded by the runner's connect
 * time-out (a host that vanished must not hold the page until the
 * request's own time-out); the test is counted nowhere. */
static void print_srun_row(server_config *config, srun_entry *entry, request_view *r) {
    response_puts(r, "<tr>");
    int up = probe_connection(config, entry);
    response_puts(r, up ? "<td bgcolor='#66ff66'>" : "<td bgcolor='#ff6666'>");
    put_escaped(srun_host(entry), r);
    response_printf(r, ":%d%s (%s)</td>", entry->port, entry->is_backup ? "*" : "", up ? "ok" : "down");
    response_printf(r, "<td align=right>%d</td><td align=right>%d</td><td align=right>%d</td>",
                    entry->connect_timeout, entry->live_time, entry->dead_time);
    response_puts(r, "</tr>\n");
}

/* The runner table, each runner with a live connection test. */
void print_srun_table(server_config *config, request_view *r) {
    response_puts(r, "<center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n");
    response_puts(r, "<tr><th>Host</th>\n");
    response_puts(r, "    <th>Connect<br>Timeout</th>\n");
    response_puts(r, "    <th>Live<br>Time</th>\n");
    response_puts(r, "    <th>Dead<br>Time</th>\n");
    response_puts(r, "</tr>\n");
    runner_list runners;
    list_runners(config, r->pool, &runners);
    for (int i = 0; i < runners.count; i++) print_srun_row(config, runner_at(&runners, i), r);
    response_puts(r, "</table></center>\n");
}

void pattern_parts(const url_pattern *node, const char **star, const char **suffix) {
    *star = node->is_exact ? "" : node->suffix && !node->prefix[0] ? "*" : "/*";
    *suffix = !node->is_exact && node->suffix ? node->suffix : "";
}

static void print_pattern_row(const url_pattern *node, request_view *r) {
    const char *star, *suffix;
    pattern_parts(node, &star, &suffix);
    response_puts(r, "<tr bgcolor='#ffcc66'><td>");
    put_escaped(node->host[0] ? node->host : "*", r);
    response_puts(r, "<td>");
    put_escaped(node->prefix, r);
    response_puts(r, star);
    put_escaped(suffix, r);
    response_puts(r, "</tr>\n");
}

static void print_pattern_table(server_config *config, request_view *r) {
    response_puts(r, "<p><center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n");
    response_puts(r, "<tr><th width='50%'>Host\n");
    response_puts(r, "    <th>url-pattern\n");
    for (const url_pattern *node = config->patterns; node; node = node->next) print_pattern_row(node, r);
    response_puts(r, "</table></center>\n");
}

static void print_time(int64_t unix_seconds, request_view *r) {
    char text[40] = "-";
    struct tm tm;
    time_t t = (time_t)unix_seconds;
    if (unix_seconds > 0 && gmtime_r(&t, &tm)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    response_printf(r, "<td>%s", text);
}

static void print_mean_ms(const latency_counts *latency, request_view *r) {
    uint64_t n = latency_count(latency);
    if (n == 0)
        response_puts(r, "<td align=right>-");
    else
        response_printf(r, "<td align=right>%.3f", (double)latency->sum_us / 1000.0 / (double)n);
}

/* Every figure with a heading: the runner's state and what was summed. */
static int on_page(const runner_figure *figure) {
    return figure->headings != nullptr;
}

/* Its cells on the page: one per column, one word for one of a label's
 * values. */
static int page_cells(const runner_figure *figure) {
    return figure->unit == UNIT_ONE_OF ? 1 : figure->columns;
}

/* One figure's cells: a count or gauge per column, a date, or a mean. */
static void print_figure(const runner_figure *figure, const runner_totals *totals, request_view *r) {
    if (figure->type == FIGURE_HISTOGRAM) {
        print_mean_ms(figure_latency(figure, totals), r);
    } else if (figure->unit == UNIT_TIMESTAMP) {
        print_time(figure_gauge(figure, totals), r);
    } else {
        for (int k = 0; k < figure->columns; k++) {
            response_puts(r, "<td align=right>");
            put_figure_value(figure, totals, k, r);
        }
    }
}

/* One figure of the runner's state: one cell, a word for one of a label's
 * values. */
static void print_state(const runner_figure *figure, const srun_entry *entry, int64_t now_ms,
                        request_view *r) {
    double value = figure->state(entry, now_ms);
    if (figure->unit == UNIT_ONE_OF) {
        response_printf(r, "<td>%s", figure_one_of(figure, value));
    } else if (figure->unit == UNIT_TIMESTAMP) {
        print_time((int64_t)value, r);
    } else {
        response_puts(r, "<td align=right>");
        put_state_value(value, figure->unit, r);
    }
}

/* A runner without a counter slot has its state, and dashes for the sums. */
static void print_counter_row(const srun_entry *entry, int64_t now_ms, request_view *r) {
    runner_totals totals;
    int counted = runner_totals_of(entry, &totals);
    response_puts(r, "<tr><td>");
    put_escaped(srun_host(entry), r);
    response_printf(r, ":%d<td>%d<td>%s", entry->port, entry->index, srun_role(entry));
    for (int i = 0; i < status_figure_count; i++) {
        const runner_figure *figure = &status_figures[i];
        if (!on_page(figure)) continue;
        if (figure->where == NOT_SUMMED)
            print_state(figure, entry, now_ms, r);
        else if (counted)
            print_figure(figure, &totals, r);
        else
            for (int k = 0; k < page_cells(figure); k++) response_puts(r, "<td>-");
    }
    response_puts(r, "</tr>\n");
}

/* How every runner stands and what it did, summed over the server's
 * processes. */
static void print_counter_table(server_config *config, request_view *r) {
    response_puts(r, "<p><center><table border=2 cellspacing=0 cellpadding=2>\n");
    response_puts(r, "<tr><th>Runner<th>Index<th>Role");
    for (int i = 0; i < status_figure_count; i++)
        for (int k = 0; on_page(&status_figures[i]) && k < page_cells(&status_figures[i]); k++)
            response_printf(r, "<th>%s", status_figures[i].headings[k]);
    response_puts(r, "</tr>\n");
    int64_t now_ms = unix_now_ms();
    runner_list runners;
    list_runners(config, r->pool, &runners);
    for (int i = 0; i < runners.count; i++) print_counter_row(runner_at(&runners, i), now_ms, r);
    response_puts(r, "</table></center>\n");
}

static void print_page(server_config *config, int manager, request_view *r) {
    response_puts(r, "<html><title>Status : Tessil Servlet Engine</title>\n");
    response_puts(r, "<body bgcolor=white>\n");
    response_puts(r, "<h1>Status : Tessil Servlet Engine</h1>\n");
    print_srun_table(config, r);
    print_pattern_table(config, r);
    print_counter_table(config, r);
    if (manager) print_manage_table(config, r);
    response_puts(r, "</body></html>\n");
}

/* 1 when the query is name, alone or as its first parameter: a scraper
 * that can only send parameters with values (Prometheus: ?metrics=) asks
 * as one that sends the word. */
static int asks_for(const char *args, const char *name) {
    size_t n = strlen(name);
    return args && strncmp(args, name, n) == 0 && (args[n] == '\0' || args[n] == '=' || args[n] == '&');
}

/* The "tessil-status" handler: the HTML page, or with the query "json" or
 * "metrics" the same facts as JSON or in Prometheus' text format, with
 * "view" the page for people that reads the JSON, or with "manage" a
 * management request.  Always HOST_OK. */
int status_handler(request_view *r) {
    if (manage_query(r->args)) return manage_handler(r);
    if (announce_query(r->args)) return announce_handler(r);
    if (view_query(r->args)) return view_handler(r);
    server_config *config = r->config;
    int json = asks_for(r->args, "json"), metrics = asks_for(r->args, "metrics");

    response_content_type(r, json ? "application/json" : metrics ? "text/plain; version=0.0.4" : "text/html");
    // A client that may manage gets the token: kept by no cache, and the
    // page's buttons in no other site's frame.
    int manager = !metrics && manage_allowed_request(config, r);
    if (manager) {
        response_header(r, "Cache-Control", "no-store", 0);
        if (!json) {
            response_header(r, "Content-Security-Policy", "frame-ancestors 'none'", 0);
            response_header(r, "X-Frame-Options", "DENY", 0);
        }
    }
    response_timeout(r, "tessil status");
    response_send_header(r);
    if (r->header_only || !config) {
        response_timeout_end(r);
        return HOST_OK;
    }
    if (json)
        print_json(config, r);
    else if (metrics)
        print_metrics(config, r);
    else
        print_page(config, manager, r);
    response_timeout_end(r);
    return HOST_OK;
}
