/*
 * request.cpp: srun-demo gathers a request from the module's packets.
 */
#include "demo/answer.h"

/* Echo names of the single-valued request packets. */
static const char *item_name(int code) {
    switch (code) {
    case 'c': return "protocol";
    case 'd': return "method";
    case 'o': return "path";
    case 'e': return "query";
    case 'f': return "server-name";
    case 'g': return "server-port";
    case 'h': return "remote-host";
    case 'i': return "remote-addr";
    case 'j': return "remote-port";
    case 'm': return "remote-user";
    case 'n': return "auth-type";
    case 's': return "runner-index";
    case 'q': return "content-type";
    case 'p': return "content-length";
    case 'r': return "secure";
    // Null makes request_add_packet ignore the packet.
    default: return nullptr;
    }
}

// A header comes as two packets: its name is held until the value arrives. A second name replaces
// a waiting one, and a value with no name waiting is dropped.
void request_add_packet(demo_request &request, int code, const std::string &payload) {
    if (code == CODE_HEADER) {
        request.pending_name = payload;
        request.has_pending = 1;
        return;
    }
    if (code == CODE_VALUE) {
        if (request.has_pending) request.headers.emplace_back(request.pending_name, payload);
        request.has_pending = 0;
        return;
    }
    const char *name = item_name(code);
    if (name == nullptr) return; /* codes this runner does not know are passed over */
    // These three are also kept in fields of their own, besides their entry in items.
    if (code == 's')
        request.index = payload;
    else if (code == 'o')
        request.path = payload;
    else if (code == 'e')
        request.query = payload;
    // For 'r' the payload is ignored: the packet's arrival alone is recorded as "1".
    request.items.emplace_back(name, code == 'r' ? std::string("1") : payload);
}

void request_add_body(demo_request &request, const char *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        // FNV-1a, xor before multiply. The digest carries over between calls, so it doesn't depend
        // on how the body was split into packets. The cast stops bytes above 127 from being
        // sign-extended into the upper bits.
        request.digest ^= (unsigned char)bytes[i];
        request.digest *= 0x100000001b3ULL;
    }
    request.body_length += length;
}
