/*
 * path_decision.cpp: the one reading of a request's path that routing, the
 * web server's access rules and the runner all decide on, made as a
 * servlet container maps a path: each segment's ";parameters" dropped,
 * one percent-decoding, empty segments merged, then "." and ".." resolved.
 * A path that another reader could take for a different one is refused.
 */
#include <string.h>

#include "urlmap.h"

static int refuse(decided_path *out, int status, const char *reason) {
    out->status = status;
    out->refusal = reason;
    out->length = 0;
    out->path[0] = '\0';
    return 0;
}

static long refuse_name(decided_path *out, const char *reason) {
    refuse(out, 400, reason);
    return -1;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the segment name [from, to) into dest, which has room for it (a
 * decoded name is never longer).  Its length, or -1 with out refused. */
static long decode_name(const char *from, const char *to, char *dest, decided_path *out) {
    char *d = dest;
    for (const char *p = from; p < to; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '%') {
            int hi = to - p >= 3 ? hex_value(p[1]) : -1;
            int lo = hi < 0 ? -1 : hex_value(p[2]);
            if (lo < 0) return refuse_name(out, "holds a bad percent escape");
            c = (unsigned char)(hi * 16 + lo);
            p += 2;
            if (c == '/') return refuse_name(out, "holds an encoded slash");
        }
        if (c == '\\') return refuse_name(out, "holds a backslash");
        if (c < 0x20 || c == 0x7f) return refuse_name(out, "holds a NUL or control character");
        *d++ = (char)c;
    }
    return d - dest;
}

static int is_dots(const char *text, size_t length) {
    return (length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.');
}

/* A decoded name that a reader who drops parameters only after decoding
 * would take for "." or "..". */
static int reads_as_dots(const char *name, size_t length) {
    const char *semicolon = (const char *)memchr(name, ';', length);
    return is_dots(name, semicolon ? (size_t)(semicolon - name) : length);
}

int decide_path(const char *raw, size_t length, decided_path *out) {
    out->status = 0;
    out->refusal = nullptr;
    out->session = nullptr;
    out->session_length = 0;
    // The result is never longer than the path (an empty one gives "/"):
    // a path that fits leaves room for it and its terminator.
    if (length >= sizeof out->path) return refuse(out, 414, "is too long to decide on");
    if (length > 0 && raw[0] != '/') return refuse(out, 400, "does not begin with '/'");
    const char *end = raw + length;
    size_t at = 0;    // out->path[0, at): "/name/name", no trailing '/'
    int trailing = 0; // the merged path ends with '/'
    for (const char *p = raw; p < end;) {
        const char *segment = p + 1;
        const char *segment_end = (const char *)memchr(segment, '/', (size_t)(end - segment));
        if (!segment_end) segment_end = end;
        const char *name_end = (const char *)memchr(segment, ';', (size_t)(segment_end - segment));
        int has_parameters = name_end != nullptr;
        if (!name_end) name_end = segment_end;
        int last = segment_end == end;
        size_t raw_name = (size_t)(name_end - segment);
        p = segment_end;
        if (has_parameters) {
            // The web server reads "..;x" as a name, the container as "..";
            // an empty one it merges away, the web server keeps.
            if (is_dots(segment, raw_name)) return refuse(out, 400, "holds a dot segment with a parameter");
            if (raw_name == 0 && !last) return refuse(out, 400, "holds an empty segment with a parameter");
        }
        char *name = out->path + at + 1;
        long decoded = decode_name(segment, name_end, name, out);
        if (decoded < 0) return 0;
        int encoded = memchr(segment, '%', raw_name) != nullptr;
        trailing = 0;
        if (decoded == 0) {
            trailing = last;
            continue;
        }
        if (encoded && reads_as_dots(name, (size_t)decoded))
            return refuse(out, 400, "holds an encoded dot segment");
        if (decoded == 1 && name[0] == '.') continue;
        if (decoded == 2 && name[0] == '.' && name[1] == '.') {
            if (at == 0) return refuse(out, 400, "climbs above the root");
            while (at > 0 && out->path[--at] != '/') {}
            continue;
        }
        out->path[at] = '/';
        at += 1 + (size_t)decoded;
    }
    if (at == 0 || trailing) out->path[at++] = '/';
    out->path[at] = '\0';
    out->length = at;
    size_t parameters_length = 0;
    const char *parameters = last_segment_parameters(raw, length, &parameters_length);
    if (parameters) out->session = session_parameter(parameters, parameters_length, &out->session_length);
    return 1;
}

int decide_target(const char *target, decided_path *out) {
    size_t length = 0;
    const char *path = target_path(target, &length);
    if (!path) return 0;
    return decide_path(path, length, out) ? 1 : -1;
}
