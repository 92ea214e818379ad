// Fuzzes the server's own request-head reader over a socket: any input must
// either be refused with a status or give a request whose path cannot leave
// the document root.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "host.h"
#include "host_test.h"

namespace {

// A path the static handler may join to DocumentRoot: absolute, no "." or
// ".." segment.
bool path_is_contained(const char *uri) {
    if (strcmp(uri, "*") == 0) return true;
    if (uri[0] != '/') return false;
    for (const char *p = uri; (p = strchr(p, '/')); p++) {
        if (p[1] == '.' && (p[2] == '/' || p[2] == '\0')) return false;
        if (p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0')) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static pool *root = host_test_pool();
    static server_rec *server = host_test_server(root, nullptr);
    if (size > 65536) return 0; // what one socket pair holds without a reader
    pool *p = ap_make_sub_pool(root);
    request_rec *r = nullptr;
    int rc = host_test_read_head(p, server, reinterpret_cast<const char *>(data), size, &r);
    if (rc == 0) {
        if (!r->method || !r->uri || !r->unparsed_uri || !r->protocol) __builtin_trap();
        if (!path_is_contained(r->uri)) __builtin_trap();
        if (r->remaining < 0 || (r->read_chunked && r->remaining)) __builtin_trap();
        if (r->proto_num >= 1001 && !ap_table_get(r->headers_in, "Host")) __builtin_trap();
    } else if (rc != -1 && rc != -2 && (rc < 400 || rc > 505)) {
        __builtin_trap();
    }
    ap_destroy_pool(p);
    return 0;
}
