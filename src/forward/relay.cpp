/*
 * relay.cpp: the runner's answer applied to the request as it arrives:
 * status, headers, body data and flushes.  The host frames the answer for
 * the client; nothing a runner sends can frame it otherwise: its
 * hop-by-hop headers are dropped, a body goes out only where HTTP allows
 * one and never past its declared length, and a status or header that
 * could split the response is refused.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "forward/forward.h"

/* 1 the first time an exchange does something odd (a runner that speaks
 * the protocol loosely, or another protocol): one log line an exchange. */
static int first_oddity(srun_stream *stream) {
    if (stream->warned || !stream->srun) return 0;
    stream->warned = 1;
    return 1;
}

/* Not to a HEAD, nor with 1xx, 204 or 304: such an answer has no body,
 * and bytes after its head would be read as the next answer. */
static int answer_has_body(const srun_stream *stream, const request_view *r) {
    int status = stream->status;
    return !r->header_only && status >= 200 && status != 204 && status != 304;
}

/* Bytes of a payload of length the client may get: none without a body,
 * none past a declared length. */
static int relayable(srun_stream *stream, request_view *r, int length) {
    if (!answer_has_body(stream, r)) return 0;
    if (stream->declared_length < 0) return length;
    long long room = stream->declared_length - stream->body_relayed;
    if (room >= length) return length;
    if (first_oddity(stream))
        log_request_runner(r, stream->srun, LOG_LEVEL_WARNING,
                           "answer longer than its Content-Length of %lld: the rest dropped",
                           stream->declared_length);
    return room > 0 ? (int)room : 0;
}

/* Relays a 'D' payload to the client straight from the read buffer, the
 * bytes the client may not get read and dropped.  1 when all of it was
 * taken, -1 when the runner or the client failed (a failed client write
 * closes the stream). */
int relay_data(srun_stream *stream, int length, request_view *r) {
    if (length <= 0) return 1;
    if (!stream->head_out) {
        stream->head_out = 1;
        response_send_header(r);
    }
    int take = relayable(stream, r, length);
    int rest = length - take;
    while (take > 0) {
        int available = stream_available(stream);
        if (available < 0) return -1;
        int n = available < take ? available : take;
        if (response_write(r, stream->read_buffer + stream->read_offset, n) < 0) {
            stream_fail(stream, STREAM_CLIENT_GONE, 0);
            stream_close(stream, "write");
            return -1;
        }
        stream->read_offset += n;
        stream->body_relayed += n;
        take -= n;
    }
    return rest > 0 ? stream_skip(stream, rest) : 1;
}

/* 1 when text (n bytes) may stand in a status or header line: no control
 * character but a tab, so no CR, LF or NUL can split or cut the head. */
static int is_field_text(const char *text, int n) {
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 0;
    }
    return 1;
}

/* The characters of an HTTP token: a header name holds nothing else. */
static const struct token_chars {
    unsigned char allowed[256];
    constexpr token_chars() : allowed() {
        for (int c = 0x21; c < 0x7F; c++) allowed[c] = 1;
        for (const char *p = "\"(),/:;<=>?@[\\]{}"; *p; p++) allowed[(unsigned char)*p] = 0;
    }
} token_chars;

/* 1 when name (n bytes) is a header name HTTP allows: a non-empty token. */
static int is_token(const char *name, int n) {
    if (n <= 0) return 0;
    for (int i = 0; i < n; i++)
        if (!token_chars.allowed[(unsigned char)name[i]]) return 0;
    return 1;
}

/* name (n bytes) is word, case aside: the length first, so that most
 * names are told apart without a comparison. */
static int named(const char *name, int n, const char *word, int word_length) {
    return n == word_length && strcasecmp(name, word) == 0;
}

#define NAMED(name, n, word) named(name, n, word, (int)sizeof word - 1)

/* Headers about the runner's connection, not the client's: the host
 * frames the answer and decides on keep-alive itself. */
static int is_hop_by_hop(const char *name, int n) {
    return NAMED(name, n, "Connection") || NAMED(name, n, "Keep-Alive") ||
           NAMED(name, n, "Proxy-Connection") || NAMED(name, n, "TE") || NAMED(name, n, "Trailer") ||
           NAMED(name, n, "Transfer-Encoding") || NAMED(name, n, "Upgrade");
}

/* Applies a status line: the status, or 0 when not applied.  Without a
 * space, or without a status number in 100..999 after it, the line is not
 * applied: the request keeps the status it has, rather than reaching the
 * client with none.  A status without a reason phrase gets the host's. */
static int apply_status(request_view *r, const char *line) {
    const char *space = strchr(line, ' ');
    if (space == NULL) return 0;
    const char *text = space + 1;
    int status = atoi(text);
    if (status < 100 || status > 999) return 0;
    int has_reason = strspn(text, "0123456789") == 3 && text[3] == ' ' && text[4] != '\0';
    response_status(r, status, has_reason ? mem_strdup(r->pool, text) : nullptr);
    return status;
}

/* Reads a string payload of length bytes into text (TESSIL_WORK_SIZE + 1
 * bytes), cut where it does not fit: characters stored, or -1. */
static int read_text(srun_stream *stream, int length, char *text, const char *what, request_view *r) {
    if (length > TESSIL_WORK_SIZE && first_oddity(stream))
        log_request_runner(r, stream->srun, LOG_LEVEL_WARNING, "%s of %d bytes cut to %d", what, length,
                           TESSIL_WORK_SIZE);
    return read_string_payload(stream, length, text, TESSIL_WORK_SIZE + 1);
}

/* A status or header that came after the head went out is too late for
 * it: ignored in every host alike, and said once. */
static int ignore_late(srun_stream *stream, const char *what, request_view *r) {
    if (first_oddity(stream))
        log_request_runner(r, stream->srun, LOG_LEVEL_WARNING, "%s after the head went out ignored", what);
    return 1;
}

/* 1 when the status line was read (and applied when sound and in time),
 * -1 when it can't be read or could split the head. */
static int relay_status(srun_stream *stream, int length, request_view *r) {
    char line[TESSIL_WORK_SIZE + 1];
    int n = read_text(stream, length, line, "status line", r);
    if (n < 0) return -1;
    if (!is_field_text(line, n)) return stream_refuse(stream, "a status line with a control character");
    if (stream->head_out) return ignore_late(stream, "status line", r);
    if (int status = apply_status(r, line)) stream->status = status;
    return 1;
}

/* The runner's Content-Length, which bounds what the client gets of its
 * body: 1, or -1 when it is no number or contradicts an earlier one. */
static int apply_length(srun_stream *stream, char *value, request_view *r) {
    char *digits = value + strspn(value, " \t");
    size_t n = strspn(digits, "0123456789");
    if (n == 0 || n > 18 || digits[n + strspn(digits + n, " \t")] != '\0')
        return stream_refuse(stream, "a Content-Length that is not a number");
    long long length = 0;
    for (size_t i = 0; i < n; i++) length = length * 10 + (digits[i] - '0');
    if (stream->declared_length >= 0 && stream->declared_length != length)
        return stream_refuse(stream, "two Content-Lengths that differ");
    stream->declared_length = length;
    digits[n] = '\0';
    response_header(r, "Content-Length", digits, 0);
    return 1;
}

static int apply_header(srun_stream *stream, const char *name, int n, char *value, request_view *r) {
    if (is_hop_by_hop(name, n)) return 1;
    if (NAMED(name, n, "Content-Length")) return apply_length(stream, value, r);
    if (NAMED(name, n, "Content-Type"))
        response_content_type(r, mem_strdup(r->pool, value));
    else
        response_header(r, name, value, NAMED(name, n, "Set-Cookie"));
    return 1;
}

/* Reads a header name and the next packet as its value and applies them:
 * 1, or -1 with nothing applied when either can't be read in full or
 * could split the head. */
static int relay_header(srun_stream *stream, int length, request_view *r) {
    char name[TESSIL_WORK_SIZE + 1];
    char value[TESSIL_WORK_SIZE + 1];
    int name_length = read_text(stream, length, name, "header name", r);
    if (name_length < 0) return -1;
    int value_length;
    if (read_packet_header(stream, &value_length) < 0) return -1;
    value_length = read_text(stream, value_length, value, "header value", r);
    if (value_length < 0) return -1;
    if (!is_token(name, name_length)) return stream_refuse(stream, "a header name that is not a token");
    if (!is_field_text(value, value_length))
        return stream_refuse(stream, "a header value with a control character");
    if (stream->head_out) return ignore_late(stream, "header", r);
    return apply_header(stream, name, name_length, value, r);
}

/* Applies one packet whose header was read; 1, or -1 when the exchange
 * failed.  'F', 'G' and 'K' carry no payload whatever their length says.
 * The head leaves at 'G' or with the first body byte, so a flush before
 * either has nothing to send. */
static int apply_packet(srun_stream *stream, int code, int length, request_view *r) {
    switch (code) {
    case CODE_SEND_HEADER:
        stream->head_out = 1;
        response_send_header(r);
        return 1;
    case CODE_FLUSH:
        if (stream->head_out) response_flush(r);
        return 1;
    case CODE_KEEPALIVE: return 1;
    case CODE_DATA: return relay_data(stream, length, r);
    case CODE_HEADER: return relay_header(stream, length, r);
    case CODE_STATUS: return relay_status(stream, length, r);
    case CODE_ACK:
    case CODE_END:
    case CODE_QUIT: return stream_skip(stream, length);
    default:
        if (first_oddity(stream))
            log_request_runner(r, stream->srun, LOG_LEVEL_WARNING, "unknown packet code %d ('%c') skipped",
                               code, code > 32 && code < 127 ? code : '?');
        return stream_skip(stream, length);
    }
}

/* Applies the runner's packets until 'Z', 'X', a packet of code 0 or the
 * awaited code.  Returns that code, or -1 when the runner connection or the
 * client failed, or the runner's answer was refused. */
int relay_response(srun_stream *stream, request_view *r, int awaited_code) {
    for (;;) {
        response_timeout_reset(r);
        int length;
        int code = read_packet_header(stream, &length);
        if (code < 0) return -1;
        if (apply_packet(stream, code, length, r) < 0) return -1;
        if (code == 0 || code == CODE_END || code == CODE_QUIT || code == awaited_code) return code;
    }
}

/* 0 when the answer's body stopped short of its declared length: the
 * client must not take it for whole. */
int answer_complete(const srun_stream *stream, const request_view *r) {
    return stream->declared_length < 0 || !answer_has_body(stream, r) ||
           stream->body_relayed >= stream->declared_length;
}
