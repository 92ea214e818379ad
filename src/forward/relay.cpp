/*
 * relay.cpp: the runner's answer applied to the request as it arrives:
 * status, headers, body data and flushes.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "forward/forward.h"

/* Relays a 'D' payload to the client straight from the read buffer.
 * 1 when all of it went out, -1 when the runner or the client failed (a
 * failed client write closes the stream). */
int relay_data(srun_stream *stream, int length, request_view *r) {
    while (length > 0) {
        int available = stream_available(stream);
        if (available < 0) return -1;
        int take = available < length ? available : length;
        if (response_write(r, stream->read_buffer + stream->read_offset, take) < 0) {
            stream_fail(stream, STREAM_CLIENT_GONE, 0);
            stream_close(stream, "write");
            return -1;
        }
        stream->read_offset += take;
        length -= take;
    }
    return 1;
}

/* Applies a status line: the status, or 0 when not applied.  Without a
 * space, or without a status number in 100..999 after it, the line is not
 * applied: the request keeps the status it has, rather than reaching the
 * client with none. */
static int apply_status(request_view *r, const char *line) {
    const char *space = strchr(line, ' ');
    if (space == NULL) return 0;
    int status = atoi(space + 1);
    if (status < 100 || status > 999) return 0;
    response_status(r, status, mem_strdup(r->pool, space + 1));
    return status;
}

/* Logs the first odd packet of an exchange (a text cut to fit, or with a
 * null what an unknown code): the runner speaks the protocol loosely, or
 * another protocol. */
static void warn_once(srun_stream *stream, const char *what, int value) {
    if (stream->warned || !stream->srun) return;
    stream->warned = 1;
    if (what)
        log_runner(stream->config, stream->srun, LOG_LEVEL_WARNING, "%s of %d bytes cut to %d", what, value,
                   TESSIL_WORK_SIZE);
    else
        log_runner(stream->config, stream->srun, LOG_LEVEL_WARNING, "unknown packet code %d ('%c') skipped",
                   value, value > 32 && value < 127 ? value : '?');
}

/* Reads a string payload of length bytes into text (TESSIL_WORK_SIZE + 1
 * bytes), cut where it does not fit: characters stored, or -1. */
static int read_text(srun_stream *stream, int length, char *text, const char *what) {
    if (length > TESSIL_WORK_SIZE) warn_once(stream, what, length);
    return read_string_payload(stream, length, text, TESSIL_WORK_SIZE + 1);
}

/* 1 when the status line was read (and applied when sound), -1 when not. */
static int relay_status(srun_stream *stream, int length, request_view *r) {
    char line[TESSIL_WORK_SIZE + 1];
    if (read_text(stream, length, line, "status line") < 0) return -1;
    if (int status = apply_status(r, line)) stream->status = status;
    return 1;
}

/* Reads a header name and the next packet as its value and applies them:
 * 1, or -1 with nothing applied when either can't be read in full. */
static int relay_header(srun_stream *stream, int length, request_view *r) {
    char name[TESSIL_WORK_SIZE + 1];
    char value[TESSIL_WORK_SIZE + 1];
    if (read_text(stream, length, name, "header name") < 0) return -1;
    int value_length;
    if (read_packet_header(stream, &value_length) < 0) return -1;
    if (read_text(stream, value_length, value, "header value") < 0) return -1;
    if (strcasecmp(name, "content-type") == 0)
        response_content_type(r, mem_strdup(r->pool, value));
    else
        response_header(r, name, value, strcasecmp(name, "set-cookie") == 0);
    return 1;
}

/* Applies one packet whose header was read; 1, or -1 when the exchange
 * failed.  'F', 'G' and 'K' carry no payload whatever their length says. */
static int apply_packet(srun_stream *stream, int code, int length, request_view *r) {
    switch (code) {
    case CODE_SEND_HEADER: response_send_header(r); return 1;
    case CODE_FLUSH: response_flush(r); return 1;
    case CODE_KEEPALIVE: return 1;
    case CODE_DATA: return relay_data(stream, length, r);
    case CODE_HEADER: return relay_header(stream, length, r);
    case CODE_STATUS: return relay_status(stream, length, r);
    case CODE_ACK:
    case CODE_END:
    case CODE_QUIT: return stream_skip(stream, length);
    default: warn_once(stream, nullptr, code); return stream_skip(stream, length);
    }
}

/* Applies the runner's packets until 'Z', 'X', a packet of code 0 or the
 * awaited code.  Returns that code, or -1 when the runner connection or the
 * client failed. */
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
