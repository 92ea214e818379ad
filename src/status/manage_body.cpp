/*
 * manage_body.cpp: the body of a management request or an announcement:
 * read whole within a bound, then its fields, from a form or a flat JSON
 * object decoded in place; and the refusal every one of them answers.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "status/status.h"

#define SHOWN_TEXT 64 /* characters of a client's text a log line or answer shows */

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
    const char **field = strcmp(name, "runner") == 0   ? &fields->runner
                         : strcmp(name, "state") == 0  ? &fields->state
                         : strcmp(name, "token") == 0  ? &fields->token
                         : strcmp(name, "action") == 0 ? &fields->action
                         : strcmp(name, "host") == 0   ? &fields->host
                         : strcmp(name, "port") == 0   ? &fields->port
                         : strcmp(name, "index") == 0  ? &fields->index
                         : strcmp(name, "load") == 0   ? &fields->load
                                                       : nullptr;
    if (!field && strcmp(name, "page") != 0) return;
    if (has_control(value)) fields->control = 1;
    if (field)
        *field = value;
    else
        fields->page = 1;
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
const char *manage_shown(request_view *r, const char *text) {
    char *out = (char *)mem_alloc(r->pool, SHOWN_TEXT + 4);
    size_t n = 0;
    for (; text[n] && n < SHOWN_TEXT; n++) {
        unsigned char c = (unsigned char)text[n];
        out[n] = c < 0x20 || c > 0x7e || c == '"' || c == '\\' ? '?' : (char)c;
    }
    strcpy(out + n, text[n] ? "..." : "");
    return out;
}

/* One line in the error log (never the token nor a signature). */
int manage_refuse(request_view *r, const char *what, int status, const char *reason) {
    request_log(r, LOG_LEVEL_WARNING, mem_printf(r->pool, "%s refused (%d): %s", what, status, reason));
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

const char *manage_header(request_view *r, const char *name) {
    header_search search = {name, nullptr};
    request_each_header(r, match_header, &search);
    return search.value;
}

/* The body, whole and no longer than MANAGE_BODY_LIMIT: 0 with *body set
 * (and its *length: a NUL in it ends no text that is signed), else the
 * status to refuse with and *why. */
int manage_read_body(request_view *r, char **body, long *length, const char **why) {
    int status = body_setup(r, 1);
    if (status != 0) {
        *why = "the body cannot be read";
        return status;
    }
    char *text = (char *)mem_alloc(r->pool, MANAGE_BODY_LIMIT + 1);
    long got_total = 0;
    // Each read gives at least a byte or ends the loop: bounded by the limit.
    for (int follows = body_follows(r); follows;) {
        long got = body_read(r, text + got_total, (int)(MANAGE_BODY_LIMIT + 1 - got_total));
        if (got < 0) {
            *why = "the body cannot be read";
            return 400;
        }
        got_total += got;
        if (got_total > MANAGE_BODY_LIMIT) {
            *why = mem_printf(r->pool, "the body is longer than %d bytes", MANAGE_BODY_LIMIT);
            return 413;
        }
        follows = got > 0;
    }
    text[got_total] = '\0';
    *body = text;
    *length = got_total;
    return 0;
}

/* 1 when the request's Content-Type is type (its parameters aside). */
static int typed(request_view *r, const char *type) {
    const char *given = manage_header(r, "Content-Type");
    size_t length = given ? strcspn(given, "; \t") : 0;
    return given && length == strlen(type) && strncasecmp(given, type, length) == 0;
}

int manage_parse_fields(request_view *r, char *body, int json_only, manage_fields *fields, const char **why) {
    if (typed(r, "application/json")) {
        if (parse_json(body, r->pool, fields)) return 0;
        *why = "the body is not a flat JSON object";
        return 400;
    }
    const char *type = manage_header(r, "Content-Type");
    if (!json_only && (!type || typed(r, "application/x-www-form-urlencoded"))) {
        parse_form(body, fields);
        return 0;
    }
    *why = json_only
               ? mem_printf(r->pool, "the body is %s, not application/json",
                            manage_shown(r, type ? type : "untyped"))
               : mem_printf(r->pool,
                            "the body is %s, neither application/x-www-form-urlencoded nor application/json",
                            manage_shown(r, type));
    return 415;
}
