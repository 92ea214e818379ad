/*
 * manage.cpp: setting a runner enabled, draining or disabled, from the
 * status page, its JSON or a script: only from the client addresses
 * TessilManage allows (none by default), only by POST, and only with the
 * server's token, which the page and the JSON carry to those clients
 * alone, so that another site's page cannot make a browser do it.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "backend/backend.h"
#include "status/status.h"

const char *manage_directive(server_config *config, const char *text) {
    address_rule address;
    if (!text || !parse_address_rule(text, &address)) {
        report_error(config,
                     "TessilManage takes client addresses or prefixes such as 127.0.0.1, ::1 or 10.0.0.0/8, "
                     "not '%s'",
                     text ? text : "");
        return config->error;
    }
    address_rule *kept = (address_rule *)pool_alloc(config, sizeof(address_rule));
    *kept = address;
    kept->next = config->manage;
    config->manage = kept;
    return nullptr;
}

int manage_allowed(const server_config *config, const char *client) {
    return config && address_allowed(config->manage, client);
}

/* 1 when the request's Host is this server's: one of its names, an
 * address, localhost, or none at all.  A page from another site whose name
 * the attacker points at this server (DNS rebinding) comes with that
 * site's name: it must neither see the token nor use it. */
static int names_this_server(request_view *r) {
    const char *host = request_host_name(r);
    if (!host || strcasecmp(host, "localhost") == 0) return 1;
    char bare[INET6_ADDRSTRLEN];
    size_t length = strlen(host);
    if (host[0] == '[' && length >= 2 && host[length - 1] == ']') {
        host++;
        length -= 2;
    }
    if (length < sizeof bare) {
        memcpy(bare, host, length);
        bare[length] = '\0';
        unsigned char address[16];
        if (inet_pton(AF_INET, bare, address) == 1 || inet_pton(AF_INET6, bare, address) == 1) return 1;
    }
    return request_server_named(r, request_host_name(r));
}

int manage_allowed_request(const server_config *config, request_view *r) {
    return manage_allowed(config, r->remote_ip) && names_this_server(r);
}

/* The name of what entry is set to. */
static const char *admin_name(const srun_entry *entry) {
    int admin = srun_admin(entry);
    return runner_admin_names[admin >= 0 && admin < ADMIN_STATES ? admin : ADMIN_ENABLED];
}

static int runner_port(const srun_entry *entry) {
    return entry->port > 0 ? entry->port : TESSIL_DEFAULT_PORT;
}

/* ---- the page's forms ---- */

void print_manage_table(server_config *config, request_view *r) {
    const char *token = manage_token();
    response_puts(r, "<p><center><table border=2 cellspacing=0 cellpadding=2>\n"
                     "<tr><th>Runner<th>Index<th>Role<th>Set to<th>Set</tr>\n");
    runner_list runners;
    list_runners(config, r->pool, &runners);
    for (int i = 0; i < runners.count; i++) {
        const srun_entry *entry = runner_at(&runners, i);
        response_puts(r, "<tr><td>");
        put_escaped(srun_host(entry), r);
        response_printf(r, ":%d<td>%d<td>%s<td>%s<td><form method=post action='", runner_port(entry),
                        entry->index, srun_role(entry), admin_name(entry));
        put_escaped(r->uri, r);
        response_printf(r,
                        "?manage'><input type=hidden name=token value='%s'>"
                        "<input type=hidden name=runner value=%d><input type=hidden name=page value=1>"
                        "<button name=state value=enabled>Enable</button> "
                        "<button name=state value=draining>Drain</button> "
                        "<button name=state value=disabled>Disable</button></form></tr>\n",
                        token, entry->index);
    }
    response_puts(r, "</table></center>\n");
}

/* ---- the request ---- */

int manage_query(const char *args) {
    return args && strncmp(args, "manage", 6) == 0 && (args[6] == '\0' || args[6] == '&');
}

/* Compares all of it whatever differs, so that the time taken tells
 * nothing of how much of a guess was right. */
static int same_token(const char *given, const char *token) {
    size_t length = strlen(token);
    if (length == 0 || strlen(given) != length) return 0;
    volatile unsigned char differ = 0;
    for (size_t i = 0; i < length; i++) differ = (unsigned char)(differ | (given[i] ^ token[i]));
    return differ == 0;
}

/* The runner text names: by its index, or as host:port.  Null when none
 * or (*twice set) more than one does. */
static srun_entry *runner_named(const runner_list *runners, const char *text, int *twice) {
    int index;
    *twice = 0;
    if (parse_number(text, 0, RUNNER_INDEX_MAX, &index)) return runner_with_index(runners, index);
    srun_entry *found = nullptr;
    for (int i = 0; i < runners->count; i++) {
        srun_entry *entry = runner_at(runners, i);
        char name[COUNTER_KEY];
        snprintf(name, sizeof name, "%s:%d", srun_host(entry), runner_port(entry));
        if (strcmp(name, text) != 0) continue;
        if (found) *twice = 1;
        found = entry;
    }
    return *twice ? nullptr : found;
}

/* The JSON of a change: the runner, what it is now and what it was. */
static void answer_json(request_view *r, const srun_entry *entry, const char *state, const char *was) {
    response_header(r, "Cache-Control", "no-store", 0);
    response_content_type(r, "application/json");
    response_send_header(r);
    if (r->header_only) return;
    response_puts(r, "{\"runner\":\"");
    put_quoted(srun_host(entry), 1, r);
    response_printf(r, ":%d\",\"index\":%d,\"role\":\"%s\",\"state\":\"%s\",\"was\":\"%s\"}\n",
                    runner_port(entry), entry->index, srun_role(entry), state, was);
}

static void answer(request_view *r, const srun_entry *entry, int admin, const char *was, int page) {
    if (page) {
        // Back to the page the form was on, which shows the change.
        response_header(r, "Cache-Control", "no-store", 0);
        response_status(r, 303, nullptr);
        response_header(r, "Location", r->uri, 0);
        response_content_type(r, "text/html");
        response_send_header(r);
        return;
    }
    answer_json(r, entry, runner_admin_names[admin], was);
}

static int refuse(request_view *r, int status, const char *reason) {
    return manage_refuse(r, "management", status, reason);
}

int listing_status(int outcome) {
    switch (outcome) {
    case LISTING_ADDED:
    case LISTING_UPDATED:
    case LISTING_REMOVED:
    case LISTING_ABSENT: return 200;
    case LISTING_INDEX_TAKEN:
    case LISTING_ADDRESS_TAKEN: return 409;
    case LISTING_REPLAYED:
    case LISTING_STALE: return 403;
    default: return 503;
    }
}

const char *listing_refusal(request_view *r, const runner_listing *what, const listing_result *result) {
    char place[64];
    in_addr address = {};
    address.s_addr = what->address;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, host, sizeof host);
    snprintf(place, sizeof place, "%s:%d", host, what->port);
    switch (result->outcome) {
    case LISTING_INDEX_TAKEN:
        return mem_printf(r->pool, "index %d of %s is runner %s's", what->index, place, result->holder);
    case LISTING_ADDRESS_TAKEN:
        return mem_printf(r->pool, "%s with index %d is runner %s", place, what->index, result->holder);
    case LISTING_FULL: return mem_printf(r->pool, "%s: the registration's room for runners is taken", place);
    case LISTING_REPLAYED: return "a replayed announcement";
    case LISTING_STALE: return "an announcement older than one taken before";
    default: return "runners that join need the shared segment every process sees, and its lock";
    }
}

/* The runner text gives as an IPv4 address: 1 with *address set. */
static int ipv4_of(const char *text, uint32_t *address) {
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1) return 0;
    *address = a.s_addr;
    return 1;
}

/* action=add: host, port, index and (optionally) state, into the
 * server's registration, with its settings. */
static int add_runner(request_view *r, server_config *config, const manage_fields *fields, const char *by) {
    srun_group *group = registration_of(config);
    if (!group) return refuse(r, 400, "no registration in the configuration: runners are added into one");
    runner_listing what;
    if (!ipv4_of(fields->host, &what.address))
        return refuse(r, 400,
                      mem_printf(r->pool, "no host '%s' (an IPv4 address)",
                                 manage_shown(r, fields->host ? fields->host : "")));
    if (!fields->port || !parse_number(fields->port, 1, 65535, &what.port))
        return refuse(r, 400,
                      mem_printf(r->pool, "no port '%s' (1 to 65535)",
                                 manage_shown(r, fields->port ? fields->port : "")));
    if (!fields->index || !parse_number(fields->index, 0, RUNNER_INDEX_MAX, &what.index))
        return refuse(r, 400,
                      mem_printf(r->pool, "no index '%s' (0 to %d)",
                                 manage_shown(r, fields->index ? fields->index : ""), RUNNER_INDEX_MAX));
    what.admin = fields->state ? runner_admin_named(fields->state) : ADMIN_ENABLED;
    if (what.admin < 0)
        return refuse(r, 400,
                      mem_printf(r->pool, "no state '%s' (enabled, draining or disabled)",
                                 manage_shown(r, fields->state)));
    what.by = by;
    listing_result result;
    int outcome = list_runner(config, group, &what, &result);
    if (listing_status(outcome) != 200)
        return refuse(r, listing_status(outcome), listing_refusal(r, &what, &result));
    answer_json(r, result.entry, runner_admin_names[what.admin],
                result.was < 0 ? "none" : runner_admin_names[result.was]);
    return HOST_OK;
}

/* action=remove: a runner that joined; the file's stay the file's. */
static int remove_runner(request_view *r, server_config *config, srun_entry *entry, const char *by) {
    if (entry->origin == ORIGIN_FILE)
        return refuse(r, 400,
                      mem_printf(r->pool,
                                 "runner %s:%d is the configuration file's: set it disabled, or take it "
                                 "out of the file",
                                 srun_host(entry), runner_port(entry)));
    if (entry->origin == ORIGIN_DNS)
        return refuse(r, 400,
                      mem_printf(r->pool, "runner %s:%d comes from DNS: take its record out",
                                 srun_host(entry), runner_port(entry)));
    runner_listing what;
    what.address = entry->address ? entry->address->s_addr : 0;
    what.port = entry->port;
    what.index = entry->index;
    what.by = by;
    listing_result result;
    int outcome = unlist_runner(config, entry->group, &what, "removed by management", &result);
    if (outcome != LISTING_REMOVED && outcome != LISTING_ABSENT)
        return refuse(r, listing_status(outcome), listing_refusal(r, &what, &result));
    answer_json(r, entry, "removed", result.was < 0 ? "none" : runner_admin_names[result.was]);
    return HOST_OK;
}

/* POST ?manage: action set (the default: runner, by its index or
 * host:port, and state), add (host, port, index, state) or remove
 * (runner), with the token, as a form or a flat JSON object; the token
 * may come as X-Tessil-Token instead.  A change holds for every process
 * at once. */
int manage_handler(request_view *r) {
    server_config *config = r->config;
    if (strcmp(r->method, "POST") != 0) {
        response_header(r, "Allow", "POST", 0);
        return refuse(r, 405,
                      mem_printf(r->pool, "%s changes nothing: only POST", manage_shown(r, r->method)));
    }
    if (!config || !config->manage) return refuse(r, 403, "management is off: no TessilManage address");
    if (!manage_allowed(config, r->remote_ip))
        return refuse(r, 403, mem_printf(r->pool, "client %s is not a TessilManage address", r->remote_ip));
    if (!names_this_server(r))
        return refuse(r, 403,
                      mem_printf(r->pool, "Host '%s' is no name of this server",
                                 manage_shown(r, request_host_name(r))));
    manage_fields fields;
    const char *why = nullptr;
    char *body;
    long length;
    int status = manage_read_body(r, &body, &length, &why);
    if (!status) status = manage_parse_fields(r, body, 0, &fields, &why);
    if (status) return refuse(r, status, why);
    if (fields.control) return refuse(r, 400, "a field holds a control character");
    if (!fields.token) fields.token = manage_header(r, "X-Tessil-Token");
    if (!fields.token || !fields.token[0]) return refuse(r, 403, "no token");
    if (!same_token(fields.token, manage_token())) return refuse(r, 403, "wrong token");
    const char *action = fields.action ? fields.action : "set";
    const char *by = mem_printf(r->pool, "management from %s", r->remote_ip);
    if (strcmp(action, "add") == 0) return add_runner(r, config, &fields, by);
    if (strcmp(action, "set") != 0 && strcmp(action, "remove") != 0)
        return refuse(r, 400,
                      mem_printf(r->pool, "no action '%s' (set, add or remove)", manage_shown(r, action)));
    runner_list runners;
    list_runners(config, r->pool, &runners);
    int twice = 0;
    srun_entry *entry = fields.runner ? runner_named(&runners, fields.runner, &twice) : nullptr;
    if (!entry) {
        if (!fields.runner) return refuse(r, 400, "no runner");
        return refuse(r, 400,
                      mem_printf(r->pool,
                                 twice ? "'%s' names more than one runner: give its index"
                                       : "no runner '%s' (an index, or host:port)",
                                 manage_shown(r, fields.runner)));
    }
    if (strcmp(action, "remove") == 0) return remove_runner(r, config, entry, by);
    int admin = runner_admin_named(fields.state);
    if (admin < 0)
        return refuse(r, 400,
                      mem_printf(r->pool, "no state '%s' (enabled, draining or disabled)",
                                 manage_shown(r, fields.state ? fields.state : "")));
    const char *was = admin_name(entry);
    set_runner_admin(config, entry, admin, by);
    answer(r, entry, admin, was, fields.page);
    return HOST_OK;
}
