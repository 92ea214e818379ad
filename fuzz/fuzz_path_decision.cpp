// A request target of any bytes through the module's path decision, as the
// classic binding runs it on a request the server parsed: either the
// request is refused, or the path it is routed on (the request's path after
// translation) is exactly what a servlet container maps the path the module
// sends it to, with the same session, and what it would map the raw path
// to.  The container's mapping is modelled here on its own terms, from how
// it reads a request path: each segment's parameters removed, one decoding,
// then normalisation.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "ap13/ap13.h"
#include "forward/forward.h"
#include "host_test.h"

namespace {

// The sent path of a target this long (escapes triple it) fits the stream's
// write buffer, so nothing is sent on a socket the target has none of.
const size_t LONGEST_INPUT = 2048;

struct mapping {
    bool mapped = false; // false: the container answers 400
    std::string path;
    std::string session; // "" for none
};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Path parameters: every ';' after the first byte up to the next ';' or '/'
// goes; the last "jsessionid=" among them names the session.
std::string strip_parameters(const std::string &uri, std::string &session) {
    std::string out;
    size_t i = 0;
    while (i < uri.size()) {
        if (uri[i] != ';' || i == 0) {
            out += uri[i++];
            continue;
        }
        size_t end = uri.find_first_of(";/", i + 1);
        if (end == std::string::npos) end = uri.size();
        std::string parameter = uri.substr(i + 1, end - i - 1);
        size_t equals = parameter.find('=');
        if (equals != std::string::npos && parameter.compare(0, equals, "jsessionid") == 0)
            session = parameter.substr(equals + 1);
        i = end;
    }
    return out;
}

// One %xx decoding with the container's defaults: a bad escape or an encoded
// '/' is refused, an encoded '\' decoded (and refused by normalisation).
bool decode(std::string &path) {
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return false;
        int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
        if (hi < 0 || lo < 0) return false;
        char c = (char)(hi * 16 + lo);
        if (c == '/') return false;
        out += c;
        i += 2;
    }
    path = out;
    return true;
}

// Backslashes and NULs refused; "//" merged; a trailing "/." or "/.."
// resolved as if a '/' followed, that '/' dropped again; "/./" removed;
// "/../" takes the segment before it, and above the root is refused.
bool normalize(std::string &p) {
    if (p.empty() || p[0] != '/') return false;
    for (char c : p)
        if (c == '\\' || c == '\0') return false;
    for (size_t at; (at = p.find("//")) != std::string::npos;) p.erase(at, 1);
    bool appended = false;
    size_t n = p.size();
    if (n >= 2 && p[n - 1] == '.' && (p[n - 2] == '/' || (n >= 3 && p[n - 2] == '.' && p[n - 3] == '/'))) {
        p += '/';
        appended = true;
    }
    for (size_t at; (at = p.find("/./")) != std::string::npos;) p.erase(at, 2);
    for (size_t at; (at = p.find("/../")) != std::string::npos;) {
        if (at == 0) return false;
        size_t parent = p.rfind('/', at - 1);
        p.erase(parent, at + 3 - parent);
    }
    if (appended && p.size() > 1 && p.back() == '/') p.pop_back();
    return true;
}

mapping container_maps(const std::string &uri) {
    mapping m;
    std::string path = strip_parameters(uri, m.session);
    if (!decode(path) || !normalize(path)) return m;
    m.mapped = true;
    m.path = path;
    return m;
}

// The payload of the first 'o' packet in the stream's write buffer.
std::string sent_path(const srun_stream &stream) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(stream.write_buffer);
    int at = 0;
    while (at + 4 <= stream.write_length) {
        size_t length = (size_t)b[at + 1] << 16 | (size_t)b[at + 2] << 8 | b[at + 3];
        if (at + 4 + (long)length > stream.write_length) abort();
        if (b[at] == 'o') return std::string(stream.write_buffer + at + 4, length);
        at += 4 + (int)length;
    }
    abort(); // no path went out
}

struct fixture {
    pool *root;
    server_rec *server;
    int client; /**< where responses would go: nothing is written */
};

fixture &setup() {
    static fixture f = [] {
        fixture made;
        made.root = host_test_pool();
        made.server = host_test_server(made.root, &tessil_module);
        made.client = open("/dev/null", O_RDWR);
        if (made.client < 0) abort();
        return made;
    }();
    return f;
}

bool fits_a_request_line(const std::string &target) {
    if (target.empty()) return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// What the module sends for a request of view r, and the container's
// reading of it, against the path r is routed on.
void check_sent(request_view *r) {
    auto stream = std::make_unique<srun_stream>();
    stream->socket = -1;
    write_request_path(stream.get(), r);
    mapping m = container_maps(sent_path(*stream));
    if (!m.mapped || m.path != r->uri) __builtin_trap();
    auto decided = std::make_unique<decided_path>();
    if (decide_target(r->unparsed_uri, decided.get()) != 1) __builtin_trap();
    std::string session = decided->session ? std::string(decided->session, decided->session_length) : "";
    if (m.session != session) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > LONGEST_INPUT) return 0;
    std::string target(reinterpret_cast<const char *>(data), size);
    if (target.find('\0') != std::string::npos) return 0; // no target carries one
    auto decided = std::make_unique<decided_path>();
    int verdict = decide_target(target.c_str(), decided.get());
    if (verdict < 0 && decided->status != 400 && decided->status != 414) __builtin_trap();
    if (verdict > 0) {
        if (decided->path[0] != '/' || strlen(decided->path) != decided->length) __builtin_trap();
        // Had the raw path gone out, the container would map it to the same.
        size_t length = 0;
        const char *raw = target_path(target.c_str(), &length);
        mapping m = container_maps(std::string(raw, length));
        if (length > 0 && (!m.mapped || m.path != decided->path)) __builtin_trap();
    }
    if (!fits_a_request_line(target)) {
        // No server reads such a target; what would go out still maps back.
        if (verdict > 0) {
            request_view view = {};
            view.uri = decided->path;
            view.unparsed_uri = target.c_str();
            check_sent(&view);
        }
        return 0;
    }

    fixture &f = setup();
    pool *p = ap_make_sub_pool(f.root);
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    request_rec *r = host_test_request(p, f.server, f.client, head.c_str());
    if (r) {
        int translated = decide_translate(r);
        if (translated != DECLINED) {
            if (verdict >= 0 || translated != decided->status) __builtin_trap();
        } else if (verdict < 0) {
            __builtin_trap(); // a refused path went on
        } else if (verdict > 0) {
            if (strcmp(r->uri, decided->path) != 0) __builtin_trap();
            select_handler(r);
            check_sent(view_of(r));
        }
    }
    ap_destroy_pool(p);
    return 0;
}
