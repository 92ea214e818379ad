/*
 * relay.cpp: the runner's answer applied to its sink as it arrives:
 * status, headers, body data and flushes.  The host frames the answer for
 * the client; nothing a runner sends can frame it otherwise: its
 * hop-by-hop headers are dropped, a body goes out only where HTTP allows
 * one and never past its declared length, and a status or header that
 * could split the response is refused.
 */
#include <stdlib.h>
#include <string.h>

#include "exchange/exchange.h"

/* 1 the first time an exchange does something odd (a runner that speaks
 * the protocol loosely, or another protocol): one log line an exchange. */
static int first_oddity(srun_exchange *x) {
    if (x->warned || !x->srun) return 0;
    x->warned = 1;
    return 1;
}

/* Not to a HEAD, nor with 1xx, 204 or 304: such an answer has no body,
 * and bytes after its head would be read as the next answer. */
static int answer_has_body(const srun_exchange *x) {
    int status = x->status;
    return !x->head_only && status >= 200 && status != 204 && status != 304;
}

/* Bytes of a payload of length the client may get: none without a body,
 * none past a declared length. */
static int relayable(srun_exchange *x, int length) {
    if (!answer_has_body(x)) return 0;
    if (x->declared_length < 0) return length;
    long long room = x->declared_length - x->body_relayed;
    if (room >= length) return length;
    if (first_oddity(x))
        exchange_log(x, LOG_LEVEL_WARNING, "answer longer than its Content-Length of %lld: the rest dropped",
                     x->declared_length);
    return room > 0 ? (int)room : 0;
}

/* The head leaves once: at 'G' or with the first body byte. */
static void send_head(srun_exchange *x) {
    if (x->head_out) return;
    x->head_out = 1;
    x->sink->send_header(x->sink_ctx);
}

/* Relays a 'D' payload to the client straight from the read buffer, the
 * bytes the client may not get read and dropped.  1 when all of it was
 * taken, -1 when the runner or the client failed (a failed client write
 * closes the stream). */
int relay_data(srun_exchange *x, int length) {
    if (length <= 0) return 1;
    send_head(x);
    srun_stream *link = &x->link;
    int take = relayable(x, length);
    int rest = length - take;
    while (take > 0) {
        int available = stream_available(link);
        if (available < 0) return -1;
        int n = available < take ? available : take;
        if (x->sink->write(x->sink_ctx, link->read_buffer + link->read_offset, n) < 0) {
            exchange_fail(x, EXCHANGE_CLIENT_GONE);
            stream_close(link, "write");
            return -1;
        }
        link->read_offset += n;
        x->body_relayed += n;
        take -= n;
    }
    return rest > 0 ? stream_skip(link, rest) : 1;
}

/* 1 when none of the eight bytes at text is below 0x20 or DEL: the test
 * of a word for any such byte is exact. */
static int plain_word(const char *text) {
    uint64_t w;
    memcpy(&w, text, 8);
    uint64_t del = w ^ 0x7F7F7F7F7F7F7F7FULL;
    uint64_t below = (w - 0x2020202020202020ULL) & ~w;
    uint64_t zero = (del - 0x0101010101010101ULL) & ~del;
    return !((below | zero) & 0x8080808080808080ULL);
}

/* 1 when text (n bytes) may stand in a status or header line: no control
 * character but a tab, so no CR, LF or NUL can split or cut the head. */
static int is_field_text(const char *text, int n) {
    int i = 0;
    // Eight bytes a step, the last eight overlapping; from a step that
    // holds such a byte (a tab may be one), byte by byte.
    for (int at = 0; n >= 8; at = at + 16 <= n ? at + 8 : n - 8) {
        if (!plain_word(text + at)) {
            i = at;
            break;
        }
        if (at == n - 8) return 1;
    }
    for (; i < n; i++) {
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

/* What an answer header's name is to the relay: a few names mean
 * something, every other is passed on.  The length tells most apart; one
 * comparison, case aside, decides. */
enum answer_name {
    NAME_PLAIN,
    NAME_HOP_BY_HOP, /**< about the runner's connection, not the client's */
    NAME_UPGRADE,    /**< hop-by-hop too, but a 101 names its protocol in it */
    NAME_CONTENT_LENGTH,
    NAME_CONTENT_TYPE,
    NAME_SET_COOKIE,
};

static int answer_name_of(const char *name, int n) {
    switch (n) {
    case 2: return same_word(name, "te", 2) ? NAME_HOP_BY_HOP : NAME_PLAIN;
    case 7:
        if (same_word(name, "upgrade", 7)) return NAME_UPGRADE;
        return same_word(name, "trailer", 7) ? NAME_HOP_BY_HOP : NAME_PLAIN;
    case 10:
        if (same_word(name, "set-cookie", 10)) return NAME_SET_COOKIE;
        return same_word(name, "connection", 10) || same_word(name, "keep-alive", 10) ? NAME_HOP_BY_HOP
                                                                                      : NAME_PLAIN;
    case 12: return same_word(name, "content-type", 12) ? NAME_CONTENT_TYPE : NAME_PLAIN;
    case 14: return same_word(name, "content-length", 14) ? NAME_CONTENT_LENGTH : NAME_PLAIN;
    case 16: return same_word(name, "proxy-connection", 16) ? NAME_HOP_BY_HOP : NAME_PLAIN;
    case 17: return same_word(name, "transfer-encoding", 17) ? NAME_HOP_BY_HOP : NAME_PLAIN;
    default: return NAME_PLAIN;
    }
}

/* Headers about the runner's connection, not the client's: the host
 * frames the answer and decides on keep-alive itself. */
static int is_hop_by_hop(int kind) {
    return kind == NAME_HOP_BY_HOP || kind == NAME_UPGRADE;
}

static int is_digit(char c) {
    return c >= '0' && c <= '9';
}

/* The status a status line's text after its space gives: a decimal after
 * blanks and an optional sign, as atoi reads one; 0 unless it lies in
 * 100..999. */
static int status_number(const char *text) {
    while (*text == ' ' || *text == '\t') text++;
    int negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    int value = 0;
    for (; is_digit(*text); text++)
        if ((value = value * 10 + (*text - '0')) > 999) return 0;
    return negative || value < 100 ? 0 : value;
}

/* Applies a status line: the status, or 0 when not applied.  Without a
 * space, or without a status number in 100..999 after it, the line is not
 * applied: the request keeps the status it has, rather than reaching the
 * client with none.  A status without a reason phrase gets the host's. */
static int apply_status(srun_exchange *x, const char *line, int n) {
    const char *space = (const char *)memchr(line, ' ', (size_t)n);
    if (space == NULL) return 0;
    const char *text = space + 1;
    int status = status_number(text);
    if (status == 0) return 0;
    int has_reason =
        is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) && text[3] == ' ' && text[4] != '\0';
    x->sink->status(x->sink_ctx, status, has_reason ? text : nullptr);
    return status;
}

/* A status, header or trailer text as read: in a small area of the frame
 * where it fits, as nearly all do, else in a lent buffer, so that the
 * stack of a request stays a few pages deep. */
#define FIELD_SMALL 256
static_assert(TESSIL_WORK_SIZE + 1 <= STREAM_LENT_SIZE, "a lent buffer holds a text cut to the work size");

struct field_text {
    char small[FIELD_SMALL];
    char *lent = nullptr;
    char *text = small;
    field_text() = default;
    field_text(const field_text &) = delete;
    field_text &operator=(const field_text &) = delete;
    ~field_text() {
        if (lent) stream_buffer_give(lent);
    }
};

/* Reads a string payload of length bytes into field, cut after
 * TESSIL_WORK_SIZE characters: characters stored, or -1. */
static int read_text(srun_exchange *x, int length, field_text *field, const char *what) {
    if (length > TESSIL_WORK_SIZE && first_oddity(x))
        exchange_log(x, LOG_LEVEL_WARNING, "%s of %d bytes cut to %d", what, length, TESSIL_WORK_SIZE);
    int size = FIELD_SMALL;
    if (length >= FIELD_SMALL) {
        if (!(field->lent = stream_lend_area(&x->link))) return -1;
        field->text = field->lent;
        size = TESSIL_WORK_SIZE + 1;
    }
    return read_string_payload(&x->link, length, field->text, size);
}

/* A status or header that came after the head went out is too late for
 * it: ignored in every host alike, and said once. */
static int ignore_late(srun_exchange *x, const char *what) {
    if (first_oddity(x)) exchange_log(x, LOG_LEVEL_WARNING, "%s after the head went out ignored", what);
    return 1;
}

/* 1 when the status line was read (and applied when sound and in time),
 * -1 when it can't be read or could split the head. */
static int relay_status(srun_exchange *x, int length) {
    field_text field;
    int n = read_text(x, length, &field, "status line");
    if (n < 0) return -1;
    const char *line = field.text;
    if (!is_field_text(line, n)) return exchange_refuse(x, "a status line with a control character");
    if (x->head_out) return ignore_late(x, "status line");
    if (int status = apply_status(x, line, n))
        x->status = status;
    else
        x->bad_status = 1;
    return 1;
}

/* The runner's Content-Length, which bounds what the client gets of its
 * body: 1, or -1 when it is no number or contradicts an earlier one. */
static int is_blank(char c) {
    return c == ' ' || c == '\t';
}

static int apply_length(srun_exchange *x, char *value) {
    char *digits = value;
    while (is_blank(*digits)) digits++;
    size_t n = 0;
    while (is_digit(digits[n])) n++;
    const char *after = digits + n;
    while (is_blank(*after)) after++;
    if (n == 0 || n > 18 || *after != '\0')
        return exchange_refuse(x, "a Content-Length that is not a number");
    long long length = 0;
    for (size_t i = 0; i < n; i++) length = length * 10 + (digits[i] - '0');
    if (x->declared_length >= 0 && x->declared_length != length)
        return exchange_refuse(x, "two Content-Lengths that differ");
    x->declared_length = length;
    digits[n] = '\0';
    x->sink->header(x->sink_ctx, "Content-Length", digits, 0);
    return 1;
}

/* The protocol a 101 switches to, kept for the tunnel's own head: the
 * host writes Upgrade and Connection itself, as for every answer. */
static void keep_upgrade(srun_exchange *x, const char *value) {
    if (x->status != 101) return;
    size_t n = strnlen(value, UPGRADE_NAME_SIZE - 1);
    memcpy(x->upgrade, value, n);
    x->upgrade[n] = '\0';
}

static int apply_header(srun_exchange *x, int kind, const char *name, char *value) {
    if (kind == NAME_UPGRADE) keep_upgrade(x, value);
    if (is_hop_by_hop(kind)) return 1;
    if (kind == NAME_CONTENT_LENGTH) return apply_length(x, value);
    if (kind == NAME_CONTENT_TYPE)
        x->sink->content_type(x->sink_ctx, value);
    else
        x->sink->header(x->sink_ctx, name, value, kind == NAME_SET_COOKIE);
    return 1;
}

/* A name and the value in the packet after it, as a header or a trailer
 * of the answer carries them. */
struct answer_field {
    field_text name;
    field_text value;
    int name_length = 0;
    int kind = NAME_PLAIN; /**< answer_name */
};

/* The words of one kind of field, for its log and refusal lines, and
 * whether a Content-Type of its kind is applied (else passed on). */
struct field_kind {
    const char *name, *value, *not_token, *control;
    int applies_content_type;
};
static const field_kind header_kind = {"header name", "header value", "a header name that is not a token",
                                       "a header value with a control character", 1};
static const field_kind trailer_kind = {"trailer name", "trailer value", "a trailer name that is not a token",
                                        "a trailer value with a control character", 0};

/* A name whose text nothing reads once it is told: dropped or applied,
 * never passed on. */
static int name_unread(int name, const field_kind &kind) {
    return is_hop_by_hop(name) || name == NAME_CONTENT_LENGTH ||
           (name == NAME_CONTENT_TYPE && kind.applies_content_type);
}

/* Reads a name of length bytes and the next packet as its value: 1, or -1
 * when either can't be read in full or could split the head.  A name
 * buffered whole is told where it lies, and copied only when it is read
 * later. */
static int read_field(srun_exchange *x, int length, const field_kind &kind, answer_field *field) {
    srun_stream *link = &x->link;
    int told = link->write_length == 0 && link->read_length - link->read_offset >= length;
    field->kind = told ? answer_name_of(link->read_buffer + link->read_offset, length) : NAME_PLAIN;
    if (told && name_unread(field->kind, kind)) {
        link->read_offset += length;
        field->name.small[0] = '\0';
        field->name_length = length;
    } else {
        field->name_length = read_text(x, length, &field->name, kind.name);
        if (field->name_length < 0) return -1;
        if (!told) field->kind = answer_name_of(field->name.text, field->name_length);
    }
    int value_length;
    if (read_packet_header(link, &value_length) < 0) return -1;
    value_length = read_text(x, value_length, &field->value, kind.value);
    if (value_length < 0) return -1;
    // A name the relay knows is a token.
    if (field->kind == NAME_PLAIN && !is_token(field->name.text, field->name_length))
        return exchange_refuse(x, kind.not_token);
    if (!is_field_text(field->value.text, value_length)) return exchange_refuse(x, kind.control);
    return 1;
}

/* Reads a header and applies it: 1, or -1 with nothing applied. */
static int relay_header(srun_exchange *x, int length) {
    answer_field field;
    if (read_field(x, length, header_kind, &field) < 0) return -1;
    if (x->head_out) return ignore_late(x, "header");
    return apply_header(x, field.kind, field.name.text, field.value.text);
}

/* A trailer name and its value: to the client after the body where its
 * response can carry one, else dropped, said once an exchange. */
static int relay_trailer(srun_exchange *x, int length) {
    answer_field field;
    if (read_field(x, length, trailer_kind, &field) < 0) return -1;
    // Framing and the hop's own fields never come as trailers.
    if (field.kind == NAME_CONTENT_LENGTH || is_hop_by_hop(field.kind)) return 1;
    send_head(x);
    if (x->sink->trailer(x->sink_ctx, field.name.text, field.value.text) || x->trailers_dropped) return 1;
    x->trailers_dropped = 1;
    // Said about a runner; an exchange with none (a fuzzer's) says nothing.
    if (x->srun)
        exchange_log(x, LOG_LEVEL_WARNING, "trailers dropped: the client's response can't carry them");
    return 1;
}

/* The runner switches the connection over: only after the 101 of an
 * upgrade the client asked for and the host offered, before anything of
 * that answer went out.  Tunnelling on anything less would let a runner
 * (or a client that fooled it) take the client's connection over. */
static int relay_upgrade(srun_exchange *x, int length) {
    if (stream_skip(&x->link, length) < 0) return -1;
    if (!x->upgrade_offered) return exchange_refuse(x, "an upgrade the client did not ask for");
    if (x->status != 101 || x->head_out) return exchange_refuse(x, "an upgrade without a 101");
    if (!x->upgrade[0]) return exchange_refuse(x, "a 101 that names no protocol");
    return 1;
}

/* A flush the client did not take ends the exchange: the runner must not
 * stream on to a client that left. */
static int relay_flush(srun_exchange *x) {
    if (!x->head_out || x->sink->flush(x->sink_ctx) == 0) return 1;
    exchange_fail(x, EXCHANGE_CLIENT_GONE);
    stream_close(&x->link, "flush");
    return -1;
}

/* The load the runner reports, a decimal per mille: for the balancing of
 * every process.  A payload that is no number is passed over, once said. */
static int relay_load(srun_exchange *x, int length) {
    char text[24];
    int n = read_string_payload(&x->link, length, text, sizeof text);
    if (n < 0) return -1;
    size_t digits = strspn(text, "0123456789");
    if (n == 0 || digits != (size_t)n || digits > 9) {
        if (first_oddity(x)) exchange_log(x, LOG_LEVEL_WARNING, "load report that is not a number ignored");
        return 1;
    }
    if (x->srun) runner_reported(x->srun, atol(text), (uint32_t)(unix_now_ms() / 1000));
    return 1;
}

/* Applies one packet whose header was read; 1, or -1 when the exchange
 * failed.  'F', 'G' and 'K' carry no payload whatever their length says.
 * The head leaves at 'G' or with the first body byte, so a flush before
 * either has nothing to send. */
static int apply_packet(srun_exchange *x, int code, int length) {
    switch (code) {
    case CODE_SEND_HEADER:
        // A 101's head is the tunnel's, sent at 'U'.
        if (x->status != 101) send_head(x);
        return 1;
    case CODE_FLUSH: return relay_flush(x);
    case CODE_KEEPALIVE: return 1;
    case CODE_DATA:
        if (x->status == 101 && length > 0) return exchange_refuse(x, "a body on a 101");
        return relay_data(x, length);
    case CODE_UPGRADE: return relay_upgrade(x, length);
    case CODE_TRAILER: return relay_trailer(x, length);
    case CODE_HEADER: return relay_header(x, length);
    case CODE_STATUS: return relay_status(x, length);
    case CODE_LOAD: return relay_load(x, length);
    case CODE_ACK:
    case CODE_END:
    case CODE_QUIT: return stream_skip(&x->link, length);
    default:
        if (first_oddity(x))
            exchange_log(x, LOG_LEVEL_WARNING, "unknown packet code %d ('%c') skipped", code,
                         code > 32 && code < 127 ? code : '?');
        return stream_skip(&x->link, length);
    }
}

int relay_response(srun_exchange *x, int awaited_code) {
    for (;;) {
        x->sink->progress(x->sink_ctx);
        int length;
        int code = read_packet_header(&x->link, &length);
        if (code < 0) return -1;
        if (x->started_us && !x->first_byte_us) x->first_byte_us = monotonic_now_us();
        if (apply_packet(x, code, length) < 0) return -1;
        if (code == 0 || code == CODE_END || code == CODE_QUIT || code == CODE_UPGRADE ||
            code == awaited_code)
            return code;
    }
}

int answer_complete(const srun_exchange *x) {
    return x->declared_length < 0 || !answer_has_body(x) || x->body_relayed >= x->declared_length;
}
