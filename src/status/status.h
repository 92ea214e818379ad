/* status.h: the "/tessil-status" page. */
#ifndef TESSIL_STATUS_H
#define TESSIL_STATUS_H

#include "core/tessil.h"

struct srun_entry;
struct url_pattern;
struct runner_totals;
struct latency_counts;

/* The runner figures: one row each, in the order every view shows them. */
enum figure_type {
    FIGURE_COUNTER,
    FIGURE_GAUGE,
    FIGURE_HISTOGRAM
};
enum figure_unit {
    UNIT_NONE,
    UNIT_BYTES,
    UNIT_SECONDS,   /**< a duration */
    UNIT_TIMESTAMP, /**< unix seconds, 0 for never; a UTC date on the page */
    UNIT_BOOLEAN,   /**< 0 or 1; false or true in JSON */
    UNIT_RATIO,     /**< from 0 to 1 */
    UNIT_ONE_OF,    /**< which of the label's values holds: 1 for it, 0 for
                         the others in Prometheus; the value's name in JSON and
                         on the page */
};
#define NOT_SUMMED -1 /* where of a figure read from the runner's state */

struct runner_figure {
    const char *name; /**< Prometheus family, after "tessil_runner_" */
    const char *json; /**< key in the runner's JSON object */
    figure_type type;
    figure_unit unit;
    const char *label;               /**< the label that splits it into columns, or null */
    int columns;                     /**< 1, or the number of label values */
    const char *const *label_values; /**< also its keys in JSON */
    const char *const *headings;     /**< the page's headings (one for UNIT_ONE_OF); null: not on it */
    int where;                       /**< byte offset in runner_totals, or NOT_SUMMED */
    /* Where a figure that is not summed lives: the runner's state as every
     * process sees it, at now_ms (one time for every figure of an answer);
     * for UNIT_ONE_OF the position of the value that holds. */
    double (*state)(const srun_entry *entry, int64_t now_ms);
    const char *help;
};

extern const runner_figure status_figures[];
extern const int status_figure_count;
const char *figure_type_name(figure_type type);
const char *figure_unit_name(figure_unit unit);
/* A summed counter's or gauge's column, written as a number. */
void put_figure_value(const runner_figure *figure, const runner_totals *totals, int column, request_view *r);
int64_t figure_gauge(const runner_figure *figure, const runner_totals *totals);
/* A figure of the runner's state written as a number: a ratio with three
 * decimals, anything else whole. */
void put_state_value(double value, figure_unit unit, request_view *r);
/* The name of the label value a UNIT_ONE_OF figure's value stands for. */
const char *figure_one_of(const runner_figure *figure, double value);
const latency_counts *figure_latency(const runner_figure *figure, const runner_totals *totals);

int status_handler(request_view *r);
void print_srun_table(server_config *config, request_view *r);
/* The facts of the page as JSON, and in Prometheus' text format 0.0.4. */
void print_json(server_config *config, request_view *r);
void print_metrics(server_config *config, request_view *r);
/* text with the characters that would change HTML markup escaped. */
void put_escaped(const char *text, request_view *r);
/* text escaped for JSON (json 1) or for a Prometheus label value. */
void put_quoted(const char *text, int json, request_view *r);

/* The status for people (?view): one page that reads ?json. */
int view_query(const char *args);
int view_handler(request_view *r);

/* Management: setting runners enabled, draining or disabled. */
/* TessilManage: allows clients from text (an IPv4 or IPv6 address, or a
 * prefix such as 10.0.0.0/8) to manage config's runners.  Null, or the
 * error text. */
const char *manage_directive(server_config *config, const char *text);
/* 1 when the client at address client (as the host writes it) may manage
 * config's runners. */
int manage_allowed(const server_config *config, const char *client);
/* 1 when r may manage: from an allowed address, and its Host names this
 * server (a name of it, an address or localhost), not another site. */
int manage_allowed_request(const server_config *config, request_view *r);
/* 1 for the query of a management request: "manage", alone or first. */
int manage_query(const char *args);
/* Such a request: always HOST_OK, with the answer or the refusal. */
int manage_handler(request_view *r);
/* The page's forms that set each runner, with the token. */
void print_manage_table(server_config *config, request_view *r);

/* What a management request or an announcement carries, from its body
 * (or a header); the texts are the body's, decoded in place. */
struct manage_fields {
    const char *action = nullptr; /**< set (the default), add or remove */
    const char *runner = nullptr; /**< its index, or host:port */
    const char *state = nullptr;
    const char *token = nullptr;
    const char *host = nullptr;
    const char *port = nullptr;
    const char *index = nullptr;
    const char *load = nullptr;
    int page = 0;    /**< 1: sent by the page's form, which wants the page back */
    int control = 0; /**< 1: a field held a control character once decoded */
};
#define MANAGE_BODY_LIMIT 4096 /* bytes such a body may have */
/* The body, whole and within the limit: 0 with *body (its *length bytes
 * and a NUL after them), else the status to refuse with and *why. */
int manage_read_body(request_view *r, char **body, long *length, const char **why);
/* body's fields, a form or a flat JSON object by the Content-Type
 * (json_only: JSON alone), decoded in place: 0, else the status and *why. */
int manage_parse_fields(request_view *r, char *body, int json_only, manage_fields *fields, const char **why);
/* A refusal of what ("management", "announcement"): one line in the error
 * log, the status and {"error":reason}.  HOST_OK. */
int manage_refuse(request_view *r, const char *what, int status, const char *reason);
/* A client's text fit for a log line and JSON: cut, odd characters as '?'. */
const char *manage_shown(request_view *r, const char *text);
/* The value of the request header name, or null. */
const char *manage_header(request_view *r, const char *name);
/* The status that answers a change of a group's list (listing_outcome),
 * and for a refusal its reason. */
struct runner_listing;
struct listing_result;
int listing_status(int outcome);
const char *listing_refusal(request_view *r, const runner_listing *what, const listing_result *result);

/* Announcements: a runner's word of itself to its server's registration,
 * signed with the runner link's secret. */
/* 1 for the query of one: "announce", alone or first. */
int announce_query(const char *args);
/* Such a request: always HOST_OK, with the answer or the refusal. */
int announce_handler(request_view *r);

/* How every format shows node's pattern: its prefix, then *star (a slash
 * and a star, a star, or nothing), then *suffix ("" when none). */
void pattern_parts(const url_pattern *node, const char **star, const char **suffix);

#endif
