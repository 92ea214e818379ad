/*
 * protocol.cpp: a request turned into packets, the body streamed block by
 * block against the runner's acknowledgements, and the whole exchange.
 */
#include <string.h>
#include <strings.h>

#include "forward/forward.h"

/* Decimal digits by hand: three numbers per request, and printf's
 * formatting machinery cost more than the rest of the request encoding. */
static void write_number_packet(srun_stream *link, int code, long value) {
    char text[24];
    char *end = text + sizeof text;
    char *p = decimal_digits(end, value < 0 ? 0UL - (unsigned long)value : (unsigned long)value);
    if (value < 0) *--p = '-';
    write_text_packet(link, code, p, (size_t)(end - p));
}

/* The bytes the runner gets as they stand in a path: unreserved, or a
 * delimiter with no meaning to a container's path mapping; ';', '%' and
 * the rest are escaped, or the runner would read them as syntax. */
struct path_bytes {
    bool literal[256];
};

static constexpr path_bytes path_literal = [] {
    path_bytes made{};
    for (int c = 'a'; c <= 'z'; c++) made.literal[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) made.literal[c] = true;
    for (int c = '0'; c <= '9'; c++) made.literal[c] = true;
    for (const char *c = "-._~!$&'()*+,=:@/"; *c; c++) made.literal[(unsigned char)*c] = true;
    return made;
}();

/* text with each byte that is no path literal as %XX. */
static void write_escaped(srun_stream *stream, const char *text, size_t length) {
    static const char hex[] = "0123456789ABCDEF";
    size_t run = 0; // literal bytes not yet written
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (path_literal.literal[c]) {
            run++;
            continue;
        }
        stream_write(stream, text + i - run, (int)run);
        run = 0;
        char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
        stream_write(stream, escaped, 3);
    }
    stream_write(stream, text + length - run, (int)run);
}

/* The path the web server decided on, escaped so that the runner decodes
 * it back to exactly that path, then the parameters of the last segment as
 * the client sent them (the session identifier among them): the runner
 * maps what the server's routing and access rules saw, and takes its
 * session from the segment the module chose the runner by.  A path of any
 * length goes out whole, since a cut one would name another resource; one
 * that needs no escape goes straight from the request. */
static void write_path(srun_stream *stream, request_view *r, const char *parameters,
                       size_t parameters_length) {
    if (r->uri == NULL) return;
    size_t length = strlen(r->uri);
    size_t escapes = 0;
    for (size_t i = 0; i < length; i++) escapes += !path_literal.literal[(unsigned char)r->uri[i]];
    if (escapes == 0 && parameters == NULL) {
        write_text_packet(stream, CODE_URI, r->uri, length);
        return;
    }
    size_t total = length + 2 * escapes + parameters_length;
    if (total > PACKET_MAX_LENGTH) {
        write_packet(stream, CODE_URI, NULL, -1); // refused: too long to frame
        return;
    }
    char header[4];
    frame_packet_header(header, CODE_URI, total);
    stream_write(stream, header, 4);
    if (escapes == 0)
        stream_write(stream, r->uri, (int)length);
    else
        write_escaped(stream, r->uri, length);
    if (parameters) stream_write(stream, parameters, (int)parameters_length);
}

void write_request_path(srun_stream *stream, request_view *r) {
    size_t parameters_length = 0;
    const char *parameters = target_parameters(r->unparsed_uri, &parameters_length);
    write_path(stream, r, parameters, parameters_length);
}

/* Request line, server and client data and the runner index, in the order
 * the runner expects them. */
void write_request_data(srun_exchange *x, request_view *r) {
    srun_stream *stream = &x->link;
    write_string_packet(stream, CODE_PROTOCOL, r->protocol);
    write_string_packet(stream, CODE_METHOD, r->method);
    if (x->parameters_found)
        write_path(stream, r, x->parameters, x->parameters_length);
    else
        write_request_path(stream, r);
    write_string_packet(stream, CODE_QUERY, r->args);
    write_string_packet(stream, CODE_SERVER_NAME, r->server_name);
    write_number_packet(stream, CODE_SERVER_PORT, (long)r->server_port);
    const char *host = request_remote_host(r);
    write_string_packet(stream, CODE_REMOTE_HOST, host != NULL ? host : r->remote_ip);
    write_string_packet(stream, CODE_REMOTE_ADDR, r->remote_ip);
    write_number_packet(stream, CODE_REMOTE_PORT, (long)r->remote_port);
    write_string_packet(stream, CODE_REMOTE_USER, r->user);
    write_string_packet(stream, CODE_AUTH_TYPE, r->auth_type);
    if (x->srun != NULL) write_number_packet(stream, CODE_SRUN_INDEX, x->srun->index);
}

/* The length a Content-Length value declares, or -1; the host has
 * refused a malformed one already. */
static long long declared_length(const char *value) {
    long long length = 0;
    int digits = 0;
    for (; value && *value >= '0' && *value <= '9' && digits < 18; value++, digits++)
        length = length * 10 + (*value - '0');
    return digits > 0 ? length : -1;
}

struct header_writer {
    srun_exchange *x;
    int spooled;         /**< 1: the body's length is the spool's, and it is no longer chunked */
    const char *upgrade; /**< the client's Upgrade, held back until it is known to be offered */
};

/* 1 when a Connection value lists the token "upgrade", case aside. */
static int names_upgrade(const char *value) {
    for (const char *p = value; *p;) {
        p += strspn(p, " \t,");
        size_t n = strcspn(p, " \t,");
        if (n == 7 && strncasecmp(p, "upgrade", 7) == 0) return 1;
        p += n;
    }
    return 0;
}

/* The one walk over the headers before a runner is chosen: the session a
 * Cookie names, and an upgrade asked for. */
static int note_asked(void *ctx, const char *name, const char *value) {
    header_asks *asks = (header_asks *)ctx;
    if (!value) return 1;
    switch (name[0]) {
    case 'C':
    case 'c':
        if (header_named(name, "cookie")) {
            if (asks->cookie_index < 0) asks->cookie_index = cookie_srun_index(value);
        } else if (header_named(name, "connection") && names_upgrade(value)) {
            asks->connection = 1;
        }
        break;
    case 'U':
    case 'u':
        if (value[0] && header_named(name, "upgrade")) asks->upgrade_header = 1;
        break;
    }
    return 1;
}

void read_header_asks(request_view *r, header_asks *asks) {
    request_each_header(r, note_asked, asks);
    asks->upgrade = asks->upgrade_header && asks->connection && !r->header_only;
}

/* The request headers that do not travel as 'H'/'V' as they stand. */
enum request_name {
    NAME_OTHER,
    NAME_CONTENT_TYPE,
    NAME_CONTENT_LENGTH,
    NAME_TRANSFER_ENCODING,
    NAME_UPGRADE,
};

/* The first letter rules out nearly every other header. */
static int request_name_of(const char *name) {
    switch (name[0]) {
    case 'C':
    case 'c':
        if (header_named(name, "content-length")) return NAME_CONTENT_LENGTH;
        return header_named(name, "content-type") ? NAME_CONTENT_TYPE : NAME_OTHER;
    case 'T':
    case 't': return header_named(name, "transfer-encoding") ? NAME_TRANSFER_ENCODING : NAME_OTHER;
    case 'U':
    case 'u': return header_named(name, "upgrade") ? NAME_UPGRADE : NAME_OTHER;
    default: return NAME_OTHER;
    }
}

static int write_header(void *ctx, const char *name, const char *value) {
    header_writer *writer = (header_writer *)ctx;
    srun_stream *stream = &writer->x->link;
    int kind = request_name_of(name);
    if (writer->spooled && (kind == NAME_CONTENT_LENGTH || kind == NAME_TRANSFER_ENCODING)) return 1;
    if (kind == NAME_UPGRADE) {
        if (!writer->upgrade && value && value[0]) writer->upgrade = value;
        return 1;
    }
    if (kind == NAME_CONTENT_TYPE) {
        write_string_packet(stream, CODE_CONTENT_TYPE, value);
    } else if (kind == NAME_CONTENT_LENGTH) {
        write_string_packet(stream, CODE_CONTENT_LENGTH, value);
        writer->x->body_declared = declared_length(value);
    } else {
        write_string_packet(stream, CODE_HEADER, name);
        write_string_packet(stream, CODE_VALUE, value);
    }
    return 1;
}

/* Content type and length travel as their own codes, never as 'H'/'V'.  A
 * spooled body goes out with its length, as a body that came with one. */
void write_request_headers(srun_exchange *x, request_view *r) {
    header_writer writer = {x, r->spool != nullptr, nullptr};
    request_each_header(r, write_header, &writer);
    if (r->spool) {
        x->body_declared = spool_length(r->spool);
        write_number_packet(&x->link, CODE_CONTENT_LENGTH, (long)x->body_declared);
    }
    // The runner learns of an upgrade only where it can become a tunnel
    // (the handler decided): else the request is served as one that asked
    // for nothing.
    if (writer.upgrade && x->upgrade_wanted) {
        x->upgrade_offered = 1;
        write_string_packet(&x->link, CODE_HEADER, "Upgrade");
        write_string_packet(&x->link, CODE_VALUE, writer.upgrade);
    }
}

struct environment_writer {
    srun_stream *stream;
    const request_view *r;
    int named_by_dn;        /**< 1: SSL_CLIENT_DN gave the remote user */
    const char *subject_dn; /**< SSL_CLIENT_S_DN, or null */
    int marked;             /**< 1: the mark before the first variable went out */
};

static int write_variable(void *ctx, const char *name, const char *value) {
    environment_writer *writer = (environment_writer *)ctx;
    srun_stream *stream = writer->stream;
    if (!writer->marked) {
        write_packet(stream, CODE_ENVIRONMENT, "", 0);
        writer->marked = 1;
    }
    if (strcmp(name, "HTTPS") == 0 && value != NULL && strcmp(value, "on") == 0) {
        write_packet(stream, CODE_SECURE, "", 0);
    } else if (writer->r->user == NULL && strcmp(name, "SSL_CLIENT_DN") == 0) {
        write_string_packet(stream, CODE_REMOTE_USER, value);
        writer->named_by_dn = 1;
    } else if (strcmp(name, "SSL_CLIENT_S_DN") == 0) {
        writer->subject_dn = value;
    }
    write_string_packet(stream, CODE_HEADER, name);
    write_string_packet(stream, CODE_VALUE, value);
    return 1;
}

/* Every variable goes out as 'H'/'V' behind one 'E', so a runner that
 * knows the mark can tell the server's variables from a client's headers
 * of the same names, and one that does not still reads them as before;
 * HTTPS=on and a client certificate name (when no user is authenticated)
 * also as their own codes.  A server that names the certificate's subject
 * only as SSL_CLIENT_S_DN (Apache 2.4's mod_ssl) gives that one. */
void write_environment(srun_exchange *x, request_view *r) {
    environment_writer writer = {&x->link, r, 0, nullptr, 0};
    request_each_env(r, write_variable, &writer);
    if (r->user == NULL && !writer.named_by_dn && writer.subject_dn != NULL)
        write_string_packet(&x->link, CODE_REMOTE_USER, writer.subject_dn);
}

/* Streams the request body in blocks; every block but the first waits for
 * the runner's 'A'.  Stops early when the client's body ends or fails or
 * the runner answers anything but 'A'.  A body that fails, or ends short
 * of its length, fails the exchange: its end must not reach the runner as
 * if the body were whole. */
static void stream_body(srun_exchange *x, request_view *r, char *block, long size) {
    int first = 1;
    for (;;) {
        long got = r->spool ? spool_read(r, block, size) : body_read(r, block, size);
        if (got < 0 || (got == 0 && x->body_taken < x->body_declared)) {
            exchange_fail(x, EXCHANGE_BODY_CUT);
            return;
        }
        if (got == 0) return;
        x->body_taken += got;
        x->body_started = 1; // from here on the request can't be sent again
        response_timeout_reset(r);
        if (!first && relay_response(x, CODE_ACK) != CODE_ACK) return;
        write_packet(&x->link, CODE_DATA, block, (int)got);
        first = 0;
    }
}

/* The block is lent, not on the stack: most requests have no body, and a
 * fiber's stack keeps every page a request ever touched. */
static void write_request_body(srun_exchange *x, request_view *r) {
    if (r->spool ? spool_length(r->spool) == 0 : !body_follows(r)) return;
    char *block = stream_lend_area(&x->link);
    if (!block) {
        stream_close(&x->link, "body");
        return;
    }
    static_assert(TESSIL_WORK_SIZE <= STREAM_LENT_SIZE, "a body block fits a lent buffer");
    stream_body(x, r, block, TESSIL_WORK_SIZE);
    stream_buffer_give(block);
}

static int write_trailer(void *ctx, const char *name, const char *value) {
    srun_stream *stream = (srun_stream *)ctx;
    write_string_packet(stream, CODE_REQUEST_TRAILER, name);
    write_string_packet(stream, CODE_VALUE, value ? value : "");
    return 1;
}

int send_request(srun_exchange *x, request_view *r) {
    write_request_data(x, r);
    write_request_headers(x, r);
    write_environment(x, r);
    write_request_body(x, r);
    if (x->failure == EXCHANGE_BODY_CUT) return -1;
    // After the whole body, as the client sent them; a runner that does not
    // know 't' passes it over.
    if (x->body_taken > 0) request_each_trailer(r, write_trailer, &x->link);
    write_packet(&x->link, CODE_END, "", 0);
    return 0;
}

int run_exchange(srun_exchange *x, request_view *r) {
    if (send_request(x, r) < 0) return 0;
    int code = relay_response(x, CODE_END);
    if (code == CODE_UPGRADE) return run_tunnel(x, r);
    if ((code == CODE_END || code == CODE_QUIT) && x->status == 101) {
        exchange_refuse(x, "a 101 without an upgrade");
        return 0;
    }
    if (code != CODE_END && code != CODE_QUIT) return 0;
    if (!answer_complete(x)) {
        exchange_refuse(x, "the answer ended short of its Content-Length");
        return 0;
    }
    return code == CODE_END;
}
