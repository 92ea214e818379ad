/*
 * request_target.cpp: the parts of a request target every layer reads the
 * same way: its path as the client sent it, and the parameters of that
 * path's last segment, where the session identifier travels.
 */
#include <string.h>

#include "core/tessil.h"

static int is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

/* The scheme's ':' of an absolute target ("http:..."), or null. */
static const char *scheme_end(const char *target) {
    if (!((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) return nullptr;
    const char *p = target + 1;
    while (is_scheme_char(*p)) p++;
    return *p == ':' ? p : nullptr;
}

const char *target_path(const char *target, size_t *length) {
    if (!target) return nullptr;
    const char *path = target;
    if (*path != '/') {
        const char *colon = scheme_end(target);
        // "*", an authority alone ("host:443"), or nothing the servers take
        if (!colon || colon[1] != '/') return nullptr;
        path = colon + 1;
        // As the servers parse it: an authority after "//" names the host,
        // and what follows it is the path, empty when nothing does.
        if (path[0] == '/' && path[1] == '/') path += 2 + strcspn(path + 2, "/?");
    }
    *length = (size_t)(strchrnul(path, '?') - path);
    return path;
}

/* Most paths hold no ';' at all: one look tells. */
const char *last_segment_parameters(const char *path, size_t path_length, size_t *length) {
    const char *end = path + path_length;
    const char *semicolon = (const char *)memchr(path, ';', path_length);
    if (!semicolon) return nullptr;
    const char *slash = (const char *)memrchr(semicolon, '/', (size_t)(end - semicolon));
    if (slash) semicolon = (const char *)memchr(slash, ';', (size_t)(end - slash));
    if (!semicolon) return nullptr;
    *length = (size_t)(end - semicolon);
    return semicolon;
}

const char *target_parameters(const char *target, size_t *length) {
    size_t path_length = 0;
    const char *path = target_path(target, &path_length);
    return path ? last_segment_parameters(path, path_length, length) : nullptr;
}

/* As a servlet container reads them: the last one of the name wins. */
const char *session_parameter(const char *parameters, size_t length, size_t *value_length) {
    static const char name[] = TESSIL_SESSION_PARAMETER "=";
    const size_t name_length = sizeof name - 1;
    const char *found = nullptr;
    const char *end = parameters + length;
    for (const char *p = parameters; p < end;) {
        const char *start = p + 1; // past the ';'
        const char *next = (const char *)memchr(start, ';', (size_t)(end - start));
        if (!next) next = end;
        if ((size_t)(next - start) >= name_length && memcmp(start, name, name_length) == 0) {
            found = start + name_length;
            *value_length = (size_t)(next - found);
        }
        p = next;
    }
    return found && *value_length > 0 ? found : nullptr;
}
