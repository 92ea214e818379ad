/*
 * The "/tessil-status" page: every runner with a live connection test and
 * its timings, then every URL pattern, newest first.
 */
#include "status/status.h"

#include <string.h>

#include "backend/backend.h"
#include "urlmap/urlmap.h"

/* Writes text with the characters that would change the page's markup
 * escaped; configuration texts (host names, patterns) pass through here. */
static void put_escaped(const char *text, request_view *r) {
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

static void print_srun_row(server_config *config, srun_entry *entry, srun_stream *stream, request_view *r) {
    response_puts(r, "<tr>");
    int up = open_connection(stream, config, entry, r->pool, 1);
    response_puts(r, up ? "<td bgcolor='#66ff66'>" : "<td bgcolor='#ff6666'>");
    put_escaped(entry->host ? entry->host : "localhost", r);
    response_printf(r, ":%d%s (%s)</td>", entry->port, entry->is_backup ? "*" : "", up ? "ok" : "down");
    recycle(stream);
    response_printf(r, "<td align=right>%d</td><td align=right>%d</td><td align=right>%d</td>",
                    entry->connect_timeout, entry->live_time, entry->dead_time);
    response_puts(r, "</tr>\n");
}

/* The runner table.  Each probe is a blocking connect, bounded by the
 * request time-out; a working connection goes to the idle pool. */
void print_srun_table(server_config *config, request_view *r) {
    srun_stream *stream = (srun_stream *)mem_alloc(r->pool, sizeof(srun_stream)); /* 16 KiB */

    response_puts(r, "<center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n");
    response_puts(r, "<tr><th>Host</th>\n");
    response_puts(r, "    <th>Connect<br>Timeout</th>\n");
    response_puts(r, "    <th>Live<br>Time</th>\n");
    response_puts(r, "    <th>Dead<br>Time</th>\n");
    response_puts(r, "</tr>\n");
    for (int i = 0; i < config->srun_count; i++) print_srun_row(config, &config->sruns[i], stream, r);
    response_puts(r, "</table></center>\n");
}

static void print_pattern_row(const url_pattern *node, request_view *r) {
    const char *second = "", *third = "", *fourth = "";
    if (!node->is_exact && node->suffix) {
        second = node->prefix[0] ? "/" : "";
        third = "*";
        fourth = node->suffix;
    } else if (!node->is_exact) {
        second = "/*";
    }
    response_puts(r, "<tr bgcolor='#ffcc66'><td>");
    put_escaped(node->host[0] ? node->host : "*", r);
    response_puts(r, "<td>");
    put_escaped(node->prefix, r);
    response_puts(r, second);
    response_puts(r, third);
    put_escaped(fourth, r);
    response_puts(r, "</tr>\n");
}

static void print_pattern_table(server_config *config, request_view *r) {
    response_puts(r, "<p><center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n");
    response_puts(r, "<tr><th width='50%'>Host\n");
    response_puts(r, "    <th>url-pattern\n");
    for (const url_pattern *node = config->patterns; node; node = node->next) print_pattern_row(node, r);
    response_puts(r, "</table></center>\n");
}

/* The "tessil-status" handler; always HOST_OK. */
int status_handler(request_view *r) {
    server_config *config = r->config;

    response_content_type(r, "text/html");
    response_timeout(r, "tessil status");
    response_send_header(r);
    if (r->header_only || !config) {
        response_timeout_end(r);
        return HOST_OK;
    }
    response_puts(r, "<html><title>Status : Tessil Servlet Engine</title>\n");
    response_puts(r, "<body bgcolor=white>\n");
    response_puts(r, "<h1>Status : Tessil Servlet Engine</h1>\n");
    print_srun_table(config, r);
    print_pattern_table(config, r);
    response_puts(r, "</body></html>\n");
    response_timeout_end(r);
    return HOST_OK;
}
