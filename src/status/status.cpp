/*
 * The "/tessil-status" page: every runner with a live connection test and
 * its timings, then every URL pattern, newest first.
 */
#include "status/status.h"

#include <string.h>

#include "backend/backend.h"
#include "forward/forward.h"
#include "urlmap/urlmap.h"

/* Writes text with the characters that would change the page's markup
 * escaped; configuration texts (host names, patterns) pass through here. */
static void put_escaped(const char *text, request_rec *r)
{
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
        if (p > run)
            ap_rwrite(run, (int)(p - run), r);
        ap_rputs(entity, r);
        run = p + 1;
    }
    if (*run)
        ap_rputs(run, r);
}

static void print_srun_row(server_config *config, srun_entry *entry, srun_stream *stream,
                           request_rec *r)
{
    ap_rputs("<tr>", r);
    int up = open_connection(stream, config, entry, r->pool, 1);
    ap_rputs(up ? "<td bgcolor='#66ff66'>" : "<td bgcolor='#ff6666'>", r);
    put_escaped(entry->host ? entry->host : "localhost", r);
    ap_rprintf(r, ":%d%s (%s)</td>", entry->port, entry->is_backup ? "*" : "",
               up ? "ok" : "down");
    recycle(stream);
    ap_rprintf(r, "<td align=right>%d</td><td align=right>%d</td><td align=right>%d</td>",
               entry->connect_timeout, entry->live_time, entry->dead_time);
    ap_rputs("</tr>\n", r);
}

/* The runner table.  Each probe is a blocking connect, bounded by the
 * request time-out; a working connection goes to the idle pool. */
void print_srun_table(server_config *config, request_rec *r)
{
    srun_stream *stream = (srun_stream *)ap_palloc(r->pool, sizeof(srun_stream)); /* 16 KiB */

    ap_rputs("<center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n", r);
    ap_rputs("<tr><th>Host</th>\n", r);
    ap_rputs("    <th>Connect<br>Timeout</th>\n", r);
    ap_rputs("    <th>Live<br>Time</th>\n", r);
    ap_rputs("    <th>Dead<br>Time</th>\n", r);
    ap_rputs("</tr>\n", r);
    for (int i = 0; i < config->srun_count; i++)
        print_srun_row(config, &config->sruns[i], stream, r);
    ap_rputs("</table></center>\n", r);
}

static void print_pattern_row(const url_pattern *node, request_rec *r)
{
    const char *second = "", *third = "", *fourth = "";
    if (!node->is_exact && node->suffix) {
        second = node->prefix[0] ? "/" : "";
        third = "*";
        fourth = node->suffix;
    } else if (!node->is_exact) {
        second = "/*";
    }
    ap_rputs("<tr bgcolor='#ffcc66'><td>", r);
    put_escaped(node->host[0] ? node->host : "*", r);
    ap_rputs("<td>", r);
    put_escaped(node->prefix, r);
    ap_rputs(second, r);
    ap_rputs(third, r);
    put_escaped(fourth, r);
    ap_rputs("</tr>\n", r);
}

static void print_pattern_table(server_config *config, request_rec *r)
{
    ap_rputs("<p><center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n", r);
    ap_rputs("<tr><th width='50%'>Host\n", r);
    ap_rputs("    <th>url-pattern\n", r);
    for (const url_pattern *node = config->patterns; node; node = node->next)
        print_pattern_row(node, r);
    ap_rputs("</table></center>\n", r);
}

/* The "tessil-status" handler; always OK. */
int status_handler(request_rec *r)
{
    server_config *config = get_server_config(r->server);

    r->content_type = "text/html";
    ap_soft_timeout("tessil status", r);
    ap_send_http_header(r);
    if (r->header_only || !config) {
        ap_kill_timeout(r);
        return OK;
    }
    ap_rputs("<html><title>Status : Tessil Servlet Engine</title>\n", r);
    ap_rputs("<body bgcolor=white>\n", r);
    ap_rputs("<h1>Status : Tessil Servlet Engine</h1>\n", r);
    print_srun_table(config, r);
    print_pattern_table(config, r);
    ap_rputs("</body></html>\n", r);
    ap_kill_timeout(r);
    return OK;
}
