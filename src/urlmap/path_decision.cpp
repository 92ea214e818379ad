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
    out->session = nullptr;
    out->session_length = 0;
    out->length = 0;
    out->path[0] = '\0';
    return 0;
}

/* The same inside a segment's name: -1. */
static long refuse_name(decided_path *out, const char *reason) {
    refuse(out, 400, reason);
    return -1;
}

/* What a byte of a segment is to the decision; most are plain, and are
 * copied as they stand. */
enum byte_class : unsigned char {
    PLAIN,
    ENDS_NAME, /**< '/' or ';' */
    ESCAPE,    /**< '%' */
    BACKSLASH,
    CONTROL, /**< NUL, the other controls, DEL */
};

struct byte_classes {
    byte_class of[256];
};

static constexpr byte_classes classes = [] {
    byte_classes made{};
    for (int c = 0; c < 0x20; c++) made.of[c] = CONTROL;
    made.of[0x7f] = CONTROL;
    made.of[(unsigned char)'\\'] = BACKSLASH;
    made.of[(unsigned char)'/'] = ENDS_NAME;
    made.of[(unsigned char)';'] = ENDS_NAME;
    made.of[(unsigned char)'%'] = ESCAPE;
    return made;
}();

static const char *refusal_of(byte_class what) {
    return what == BACKSLASH ? "holds a backslash" : "holds a NUL or control character";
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

/* One segment's name from *from decoded into dest (room enough: a decoded
 * name is never longer), *from left at the '/' or ';' that ends it, or at
 * end.  Its length, or -1 with out refused; *encoded is 1 when it held an
 * escape. */
static long decode_name(const char **from, const char *end, char *dest, int *encoded, decided_path *out) {
    char *d = dest;
    const char *p = *from;
    for (; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        byte_class what = classes.of[c];
        if (what == PLAIN) {
            *d++ = (char)c;
            continue;
        }
        if (what == ENDS_NAME) break;
        if (what != ESCAPE) return refuse_name(out, refusal_of(what));
        int hi = end - p >= 3 ? hex_value(p[1]) : -1;
        int lo = hi < 0 ? -1 : hex_value(p[2]);
        if (lo < 0) return refuse_name(out, "holds a bad percent escape");
        c = (unsigned char)(hi * 16 + lo);
        p += 2;
        *encoded = 1;
        if (c == '/') return refuse_name(out, "holds an encoded slash");
        what = classes.of[c];
        if (what == BACKSLASH || what == CONTROL) return refuse_name(out, refusal_of(what));
        *d++ = (char)c;
    }
    *from = p;
    return d - dest;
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
        char *name = out->path + at + 1;
        int encoded = 0;
        p++; // past the '/'
        long decoded = decode_name(&p, end, name, &encoded, out);
        if (decoded < 0) return 0;
        const char *parameters = p < end && *p == ';' ? p : nullptr;
        if (parameters) {
            const char *slash = (const char *)memchr(p, '/', (size_t)(end - p));
            p = slash ? slash : end;
        }
        int last = p == end;
        if (parameters) {
            if (last)
                out->session =
                    session_parameter(parameters, (size_t)(end - parameters), &out->session_length);
            // The web server reads "..;x" as a name, the container as "..";
            // an empty one it merges away, the web server keeps.
            if (!encoded && is_dots(name, (size_t)decoded))
                return refuse(out, 400, "holds a dot segment with a parameter");
            if (decoded == 0 && !last) return refuse(out, 400, "holds an empty segment with a parameter");
        }
        trailing = 0;
        if (decoded == 0) {
            trailing = last;
            continue;
        }
        if (encoded && reads_as_dots(name, (size_t)decoded))
            return refuse(out, 400, "holds an encoded dot segment");
        if (is_dots(name, (size_t)decoded)) {
            if (decoded == 2) {
                if (at == 0) return refuse(out, 400, "climbs above the root");
                while (at > 0 && out->path[--at] != '/') {}
            }
            continue;
        }
        out->path[at] = '/';
        at += 1 + (size_t)decoded;
    }
    if (at == 0 || trailing) out->path[at++] = '/';
    out->path[at] = '\0';
    out->length = at;
    return 1;
}

int decide_target(const char *target, decided_path *out) {
    size_t length = 0;
    const char *path = target_path(target, &length);
    if (!path) return 0;
    return decide_path(path, length, out) ? 1 : -1;
}
