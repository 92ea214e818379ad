/*
 * srun_side.cpp: the runner side.  Request packets are read and discarded;
 * each body block is acknowledged with 'A' so the next one may come, and
 * the end of the request ('Z') is answered with the fixed answer.  The
 * connection stays for the next request until 'X' or the peer closes it.
 */
#include "backend.h"

namespace {

const char acknowledge[4] = {CODE_ACK, 0, 0, 0};

/* Acts on a packet whose payload has been read; -1 for quit. */
int packet_done(connection &c, const answers &a) {
    switch (c.packet[0]) {
    case CODE_DATA: queue_output(c, acknowledge, sizeof acknowledge); return 0;
    case CODE_END: queue_output(c, a.srun.bytes.data(), a.srun.bytes.size()); return 0;
    case CODE_QUIT: return -1;
    default: return 0;
    }
}

} // namespace

/* Consumes n received bytes, queueing acknowledgements and answers.
 * 0 to go on, -1 when the client said quit. */
int feed_srun(connection &c, const answers &a, const char *data, size_t n) {
    size_t at = 0;
    while (at < n) {
        if (c.payload_left > 0) {
            size_t k = c.payload_left < n - at ? c.payload_left : n - at;
            at += k;
            c.payload_left -= static_cast<uint32_t>(k);
            if (c.payload_left == 0 && packet_done(c, a) < 0) return -1;
            continue;
        }
        c.packet[c.packet_have++] = static_cast<unsigned char>(data[at++]);
        if (c.packet_have < 4) continue;
        c.packet_have = 0;
        c.payload_left =
            static_cast<uint32_t>(c.packet[1]) << 16 | static_cast<uint32_t>(c.packet[2]) << 8 | c.packet[3];
        if (c.payload_left == 0 && packet_done(c, a) < 0) return -1;
    }
    return 0;
}
