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

#define MANAGE_BODY_LIMIT 4096 /* bytes a management request's body may have */
#define SHOWN_TEXT        64   /* characters of a client's text a log line or answer shows */

/* One TessilManage address or prefix. */
struct manage_address {
    manage_address *next;
    int family;              /**< AF_INET or AF_INET6 */
    unsigned char bytes[16]; /**< network order, masked to the prefix; 4 used for IPv4 */
    int bits;                /**< prefix length */
};

/* ---- addresses ---- */

/* An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the IPv4 address:
 * a server listening on IPv6 sees IPv4 clients so. */
static void unmap(manage_address *a) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a->family != AF_INET6 || a->bits < 96 || memcmp(a->bytes, mapped, sizeof mapped) != 0) return;
    memmove(a->bytes, a->bytes + 12, 4);
    memset(a->bytes + 4, 0, 12);
    a->family = AF_INET;
    a->bits -= 96;
}

/* text as an address, with a prefix length after a slash or else a whole
 * one: 1, or 0 when it is none. */
static int parse_address(const char *text, manage_address *out) {
    char address[INET6_ADDRSTRLEN];
    const char *slash = strchr(text, '/');
    size_t length = slash ? (size_t)(slash - text) : strlen(text);
    if (length == 0 || length >= sizeof address) return 0;
    memcpy(address, text, length);
    address[length] = '\0';
    memset(out, 0, sizeof *out);
    int most;
    if (inet_pton(AF_INET, address, out->bytes) == 1) {
        out->family = AF_INET;
        most = 32;
    } else if (inet_pton(AF_INET6, address, out->bytes) == 1) {
        out->family = AF_INET6;
        most = 128;
    } else {
        return 0;
    }
    out->bits = most;
    if (slash && (!slash[1] || slash[1] == ' ' || !parse_number(slash + 1, 0, most, &out->bits))) return 0;
    unmap(out);
    return 1;
}

/* 1 when a and b agree in their first bits bits. */
static int same_prefix(const unsigned char *a, const unsigned char *b, int bits) {
    int whole = bits / 8, rest = bits % 8;
    if (memcmp(a, b, (size_t)whole) != 0) return 0;
    if (!rest) return 1;
    unsigned char mask = (unsigned char)(0xff << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

const char *manage_directive(server_config *config, const char *text) {
    manage_address address;
    if (!text || !parse_address(text, &address)) {
        report_error(config,
                     "TessilManage takes client addresses or prefixes such as 127.0.0.1, ::1 or 10.0.0.0/8, "
                     "not '%s'",
                     text ? text : "");
        return config->error;
    }
    manage_address *kept = (manage_address *)pool_alloc(config, sizeof(manage_address));
    *kept = address;
    kept->next = config->manage;
    config->manage = kept;
    return nullptr;
}

int manage_allowed(const server_config *config, const char *client) {
    manage_address address;
    if (!config || !config->manage || !client || !parse_address(client, &address)) return 0;
    for (const manage_address *rule = config->manage; rule; rule = rule->next)
        if (rule->family == address.family && same_prefix(rule->bytes, address.bytes, rule->bits)) return 1;
    return 0;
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
                     "<tr><th>Runner<th>Role<th>Set to<th>Set</tr>\n");
    for (int i = 0; i < config->srun_count; i++) {
        const srun_entry *entry = &config->sruns[i];
        response_puts(r, "<tr><td>");
        put_escaped(srun_host(entry), r);
        response_printf(r, ":%d<td>%s<td>%s<td><form method=post action='", runner_port(entry),
                        srun_role(entry), admin_name(entry));
        put_escaped(r->uri, r);
        response_printf(r,
                        "?manage'><input type=hidden name=token value='%s'>"
                        "<input type=hidden name=runner value=%d><input type=hidden name=page value=1>"
                        "<button name=state value=enabled>Enable</button> "
                        "<button name=state value=draining>Drain</button> "
                        "<button name=state value=disabled>Disable</button></form></tr>\n",
                        token, i);
    }
    response_puts(r, "</table></center>\n");
}

/* ---- the request ---- */

int manage_query(const char *args) {
    return args && strncmp(args, "manage", 6) == 0 && (args[6] == '\0' || args[6] == '&');
}

/* What a management request asks, from its body (or a header). */
struct manage_fields {
    const char *runner;
    const char *state;
    const char *token;
    int page;    /**< 1: sent by the page's form, which wants the page back */
    int control; /**< 1: a field held a control character once decoded */
};

/* 1 when decoded text holds a control character: a NUL would end it early
 * ("disabled%00x" read as "disabled"), and none belongs in any field. */
static int has_control(const char *text) {
    for (; *text; text++)
        if ((unsigned char)*text < 0x20 || *text == 0x7f) return 1;
    return 0;
}

/* A field the request means something by; one that holds a control
 * character marks the request refused. */
static void take_field(manage_fields *fields, const char *name, const char *value) {
    const char **field = strcmp(name, "runner") == 0  ? &fields->runner
                         : strcmp(name, "state") == 0 ? &fields->state
                         : strcmp(name, "token") == 0 ? &fields->token
                                                      : nullptr;
    if (!field && strcmp(name, "page") != 0) return;
    if (has_control(value)) fields->control = 1;
    if (field)
        *field = value;
    else
        fields->page = 1;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes a form value in place: '+' is a space, %XX a byte; a %00 is
 * kept as a control character of its own (0x01), so that the text is not
 * cut short where it stood and the field is refused whole. */
static void form_decode(char *text) {
    char *out = text;
    for (const char *p = text; *p; p++) {
        int high, low;
        if (*p == '+')
            *out++ = ' ';
        else if (*p == '%' && (high = hex_value(p[1])) >= 0 && (low = hex_value(p[2])) >= 0) {
            int byte = high * 16 + low;
            *out++ = (char)(byte ? byte : 0x01);
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

/* name=value&name=value, decoded in place. */
static void parse_form(char *body, manage_fields *fields) {
    for (char *pair = body; pair && *pair;) {
        char *next = strchr(pair, '&');
        if (next) *next++ = '\0';
        char *value = strchr(pair, '=');
        if (value) *value++ = '\0';
        form_decode(pair);
        if (value) form_decode(value);
        take_field(fields, pair, value ? value : "");
        pair = next;
    }
}

/* A JSON text read in place; its strings are decoded where they stand. */
struct json_reader {
    char *p;
    host_pool *pool;
};

static void skip_blanks(json_reader *j) {
    while (*j->p == ' ' || *j->p == '\t' || *j->p == '\n' || *j->p == '\r') j->p++;
}

/* Writes code point c as UTF-8 at out: the byte after it. */
static char *put_utf8(char *out, unsigned c) {
    if (c < 0x80) {
        *out++ = (char)c;
    } else if (c < 0x800) {
        *out++ = (char)(0xc0 | c >> 6);
        *out++ = (char)(0x80 | (c & 0x3f));
    } else {
        *out++ = (char)(0xe0 | c >> 12);
        *out++ = (char)(0x80 | ((c >> 6) & 0x3f));
        *out++ = (char)(0x80 | (c & 0x3f));
    }
    return out;
}

/* One escape after a backslash at j->p, written at out: the byte after
 * it, or null when it is none JSON has.  The decoded text never outgrows
 * the escape (six characters give at most three bytes). */
static char *json_escape(json_reader *j, char *out) {
    static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
    const char *simple = strchr(from, *j->p);
    if (*j->p && simple) {
        j->p++;
        *out++ = to[simple - from];
        return out;
    }
    if (*j->p != 'u') return nullptr;
    unsigned c = 0;
    for (int i = 1; i <= 4; i++) {
        int digit = hex_value(j->p[i]);
        if (digit < 0) return nullptr;
        c = c * 16 + (unsigned)digit;
    }
    j->p += 5;
    if (c == 0) c = 0x01; // kept as a control character, so the field is refused, not cut short
    return put_utf8(out, c);
}

/* A string at j->p (its opening quote), decoded in place: its text, or
 * null when it is not one. */
static const char *json_string(json_reader *j) {
    if (*j->p != '"') return nullptr;
    char *text = ++j->p, *out = text;
    while (*j->p != '"') {
        unsigned char c = (unsigned char)*j->p;
        if (c < 0x20) return nullptr; // the end of the body, or a bare control character
        j->p++;
        if (c != '\\')
            *out++ = (char)c;
        else if (!(out = json_escape(j, out)))
            return nullptr;
    }
    j->p++;
    *out = '\0';
    return text;
}

/* A string, or a number, true, false or null as its text. */
static const char *json_value(json_reader *j) {
    if (*j->p == '"') return json_string(j);
    const char *start = j->p;
    while ((*j->p >= '0' && *j->p <= '9') || (*j->p >= 'a' && *j->p <= 'z') || *j->p == '-' || *j->p == '+' ||
           *j->p == '.' || *j->p == 'E')
        j->p++;
    size_t length = (size_t)(j->p - start);
    if (length == 0) return nullptr;
    char *text = (char *)mem_alloc(j->pool, length + 1);
    memcpy(text, start, length);
    text[length] = '\0';
    return text;
}

/* A flat object of names and plain values: 1, or 0 when the body is not one. */
static int parse_json(char *body, host_pool *pool, manage_fields *fields) {
    json_reader j = {body, pool};
    skip_blanks(&j);
    if (*j.p++ != '{') return 0;
    skip_blanks(&j);
    for (int more = *j.p != '}'; more;) {
        skip_blanks(&j);
        const char *name = json_string(&j);
        if (!name) return 0;
        skip_blanks(&j);
        if (*j.p++ != ':') return 0;
        skip_blanks(&j);
        const char *value = json_value(&j);
        if (!value) return 0;
        take_field(fields, name, value);
        skip_blanks(&j);
        more = *j.p == ',';
        if (!more && *j.p != '}') return 0;
        j.p += more;
    }
    j.p++; // the closing brace
    skip_blanks(&j);
    return *j.p == '\0';
}

/* What a client sent, fit for a log line and a JSON text: the first
 * characters, each that is not plain printable ASCII (or is a quote or a
 * backslash) as '?'. */
static const char *shown(request_view *r, const char *text) {
    char *out = (char *)mem_alloc(r->pool, SHOWN_TEXT + 4);
    size_t n = 0;
    for (; text[n] && n < SHOWN_TEXT; n++) {
        unsigned char c = (unsigned char)text[n];
        out[n] = c < 0x20 || c > 0x7e || c == '"' || c == '\\' ? '?' : (char)c;
    }
    strcpy(out + n, text[n] ? "..." : "");
    return out;
}

/* A refusal: one line in the error log (never the token), the status and
 * the reason as JSON. */
static int refuse(request_view *r, int status, const char *reason) {
    request_log(r, LOG_LEVEL_WARNING, mem_printf(r->pool, "management refused (%d): %s", status, reason));
    response_status(r, status, nullptr);
    response_content_type(r, "application/json");
    response_header(r, "Cache-Control", "no-store", 0);
    response_send_header(r);
    if (!r->header_only) response_printf(r, "{\"error\":\"%s\"}\n", reason);
    return HOST_OK;
}

struct header_search {
    const char *name;
    const char *value;
};

static int match_header(void *ctx, const char *name, const char *value) {
    header_search *search = (header_search *)ctx;
    if (strcasecmp(name, search->name) != 0) return 1;
    search->value = value;
    return 0;
}

static const char *request_header(request_view *r, const char *name) {
    header_search search = {name, nullptr};
    request_each_header(r, match_header, &search);
    return search.value;
}

/* The body, whole and no longer than MANAGE_BODY_LIMIT: 0 with *body set,
 * else the status to refuse with and *why. */
static int read_body(request_view *r, char **body, const char **why) {
    int status = body_setup(r, 1);
    if (status != 0) {
        *why = "the body cannot be read";
        return status;
    }
    char *text = (char *)mem_alloc(r->pool, MANAGE_BODY_LIMIT + 1);
    long length = 0;
    // Each read gives at least a byte or ends the loop: bounded by the limit.
    for (int follows = body_follows(r); follows;) {
        long got = body_read(r, text + length, (int)(MANAGE_BODY_LIMIT + 1 - length));
        if (got < 0) {
            *why = "the body cannot be read";
            return 400;
        }
        length += got;
        if (length > MANAGE_BODY_LIMIT) {
            *why = mem_printf(r->pool, "the body is longer than %d bytes", MANAGE_BODY_LIMIT);
            return 413;
        }
        follows = got > 0;
    }
    text[length] = '\0';
    *body = text;
    return 0;
}

/* The fields of the body, as its content type says: 0, or the status to
 * refuse with and *why. */
static int read_fields(request_view *r, manage_fields *fields, const char **why) {
    char *body;
    int status = read_body(r, &body, why);
    if (status) return status;
    const char *type = request_header(r, "Content-Type");
    size_t length = type ? strcspn(type, "; \t") : 0;
    if (length == 16 && strncasecmp(type, "application/json", 16) == 0) {
        if (parse_json(body, r->pool, fields)) return 0;
        *why = "the body is not a flat JSON object";
        return 400;
    }
    if (!type || (length == 33 && strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0)) {
        parse_form(body, fields);
        return 0;
    }
    *why =
        mem_printf(r->pool, "the body is %s, neither application/x-www-form-urlencoded nor application/json",
                   shown(r, type));
    return 415;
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
static srun_entry *runner_named(server_config *config, const char *text, int *twice) {
    int index;
    *twice = 0;
    if (parse_number(text, 0, config->srun_count - 1, &index)) return &config->sruns[index];
    srun_entry *found = nullptr;
    for (int i = 0; i < config->srun_count; i++) {
        srun_entry *entry = &config->sruns[i];
        char name[COUNTER_KEY];
        snprintf(name, sizeof name, "%s:%d", srun_host(entry), runner_port(entry));
        if (strcmp(name, text) != 0) continue;
        if (found) *twice = 1;
        found = entry;
    }
    return *twice ? nullptr : found;
}

static void answer(request_view *r, const srun_entry *entry, int admin, const char *was, int page) {
    response_header(r, "Cache-Control", "no-store", 0);
    if (page) {
        // Back to the page the form was on, which shows the change.
        response_status(r, 303, nullptr);
        response_header(r, "Location", r->uri, 0);
        response_content_type(r, "text/html");
        response_send_header(r);
        return;
    }
    response_content_type(r, "application/json");
    response_send_header(r);
    if (r->header_only) return;
    response_puts(r, "{\"runner\":\"");
    put_quoted(srun_host(entry), 1, r);
    response_printf(r, ":%d\",\"index\":%d,\"role\":\"%s\",\"state\":\"%s\",\"was\":\"%s\"}\n",
                    runner_port(entry), entry->index, srun_role(entry), runner_admin_names[admin], was);
}

/* POST ?manage: runner (index or host:port), state (enabled, draining or
 * disabled) and token, as a form or a flat JSON object; the token may come
 * as X-Tessil-Token instead.  The change holds for every process at once. */
int manage_handler(request_view *r) {
    server_config *config = r->config;
    if (strcmp(r->method, "POST") != 0) {
        response_header(r, "Allow", "POST", 0);
        return refuse(r, 405, mem_printf(r->pool, "%s changes nothing: only POST", shown(r, r->method)));
    }
    if (!config || !config->manage) return refuse(r, 403, "management is off: no TessilManage address");
    if (!manage_allowed(config, r->remote_ip))
        return refuse(r, 403, mem_printf(r->pool, "client %s is not a TessilManage address", r->remote_ip));
    if (!names_this_server(r))
        return refuse(
            r, 403,
            mem_printf(r->pool, "Host '%s' is no name of this server", shown(r, request_host_name(r))));
    manage_fields fields = {};
    const char *why = nullptr;
    int status = read_fields(r, &fields, &why);
    if (status) return refuse(r, status, why);
    if (fields.control) return refuse(r, 400, "a field holds a control character");
    if (!fields.token) fields.token = request_header(r, "X-Tessil-Token");
    if (!fields.token || !fields.token[0]) return refuse(r, 403, "no token");
    if (!same_token(fields.token, manage_token())) return refuse(r, 403, "wrong token");
    int twice = 0;
    srun_entry *entry = fields.runner ? runner_named(config, fields.runner, &twice) : nullptr;
    if (!entry) {
        if (!fields.runner) return refuse(r, 400, "no runner");
        return refuse(r, 400,
                      mem_printf(r->pool,
                                 twice ? "'%s' names more than one runner: give its index"
                                       : "no runner '%s' (an index, or host:port)",
                                 shown(r, fields.runner)));
    }
    int admin = runner_admin_named(fields.state);
    if (admin < 0)
        return refuse(r, 400,
                      mem_printf(r->pool, "no state '%s' (enabled, draining or disabled)",
                                 shown(r, fields.state ? fields.state : "")));
    const char *was = admin_name(entry);
    set_runner_admin(config, entry, admin, mem_printf(r->pool, "management from %s", r->remote_ip));
    answer(r, entry, admin, was, fields.page);
    return HOST_OK;
}
